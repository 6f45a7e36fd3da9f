/*
 * Checks that Fd closes its descriptor when the last owner is destroyed but not after release,
 * that reset and close end the held descriptor, and that a pipe carries a whole payload through
 * write_all and read_all.
 */
#include "tavlin_base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

using tavlin_base::Fd;

// F_GETFD fails on a closed descriptor, so success means open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, OwnsOneDescriptorThroughMovesUntilReleased) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    Fd first(raw);
    Fd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    Fd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  // Leaving the scope destroys third, the only owner, which closes raw; the moved-from first and
  // second hold nothing.
  EXPECT_FALSE(is_open(raw));

  raw = open_null();
  Fd released(raw);
  EXPECT_EQ(released.release(), raw);
  EXPECT_FALSE(released.valid());
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(Fd, ResetAndCloseEndTheHeldDescriptor) {
  const int a = open_null();
  const int b = open_null();
  Fd fd(a);
  fd.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(fd.get(), b);
  fd.reset(b);  // the one it holds: kept open
  EXPECT_TRUE(is_open(b));
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(is_open(b));
  EXPECT_EQ(fd.close(), 0);  // nothing held
  // A descriptor number that was never opened: close answers EBADF.
  EXPECT_EQ(Fd(1000000).close(), EBADF);
}

TEST(Fd, APipeWrittenAndReadWholeOrErrno) {
  Fd read_end, write_end;
  ASSERT_TRUE(tavlin_base::make_pipe(read_end, write_end));
  EXPECT_EQ(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const std::string sent(64 * 1024 - 1, 'x');  // more than one read takes, less than the pipe holds
  EXPECT_EQ(tavlin_base::write_all(write_end.get(), sent), 0);
  EXPECT_EQ(write_end.close(), 0);
  std::string got = "kept ";
  // read_all appends to what the string already holds.
  EXPECT_EQ(tavlin_base::read_all(read_end.get(), got), 0);
  EXPECT_EQ(got, "kept " + sent);
  EXPECT_EQ(tavlin_base::write_all(read_end.get(), "x"), EBADF);
  EXPECT_EQ(tavlin_base::read_all(-1, got), EBADF);
}

}  // namespace
