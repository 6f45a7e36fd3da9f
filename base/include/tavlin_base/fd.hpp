#pragma once
// An owning file descriptor: closed when its owner ends, moved but never copied. Not shared
// between threads without a lock of the owner's.
#include <string>
#include <string_view>
#include <utility>

namespace tavlin_base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now: 0, or errno of a failed close. Linux frees the descriptor even when close is
  // interrupted, so EINTR counts as closed.
  int close();

 private:
  int fd_ = -1;
};

// A close-on-exec pipe into the two ends; false (errno set) when none could be made.
bool make_pipe(Fd& read_end, Fd& write_end);

// Appends what `fd` holds up to its end to `into`, resuming after interruptions: 0, or errno of
// the failed read.
int read_all(int fd, std::string& into);

// Writes all of `bytes`, resuming after interruptions: 0, or errno of the failed write.
int write_all(int fd, std::string_view bytes);

}  // namespace tavlin_base
