/*
 * Tests PoisonLock: a guard destroyed by an exception poisons the lock for every later guard while
 * the written value stays, but a guard taken and dropped during unwinding for another exception
 * does not.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "tavlin_shell/poison_lock.hpp"

using tavlin_shell::PoisonLock;

TEST(PoisonLock, AnExceptionWhileHeldPoisonsForGoodButTheValueStaysReachable) {
  PoisonLock<int> lock(1);
  { EXPECT_FALSE(lock.lock().poisoned()); }
  try {
    auto guard = lock.lock();
    *guard = 2;
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto guard = lock.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

TEST(PoisonLock, AGuardTakenWhileAnotherExceptionUnwindsDoesNotPoison) {
  PoisonLock<int> lock;
  struct TakesLockInDestructor {
    PoisonLock<int>& lock;
    // Runs while the unrelated exception unwinds.
    ~TakesLockInDestructor() { *lock.lock() = 5; }
  };
  try {
    TakesLockInDestructor taker{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto guard = lock.lock();
  EXPECT_FALSE(guard.poisoned());
  EXPECT_EQ(*guard, 5);
}
