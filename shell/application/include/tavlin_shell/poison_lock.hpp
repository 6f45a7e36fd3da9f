#pragma once
// A mutex-guarded value that remembers whether an operation failed while holding it.
//
// A guard whose scope is left by an exception poisons the lock; the flag stays set for the life
// of the object. Later acquisitions still get the value but see the flag, and each caller decides
// what a poisoned value means for it. Thread-safe; hold a guard only for a swap or a copy.
#include <exception>
#include <mutex>
#include <utility>

namespace tavlin_shell {

template <class T>
class PoisonLock {
 public:
  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  class Guard {
   public:
    explicit Guard(PoisonLock& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    bool poisoned() const { return owner_.poisoned_; }
    // Marks the value as left in an unknown state by a failed operation.
    void poison() { owner_.poisoned_ = true; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    PoisonLock& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // guarded by mutex_
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace tavlin_shell
