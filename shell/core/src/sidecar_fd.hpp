/*
 * Fd closes its descriptor when destroyed unless release() hands it on; make_pipe opens a pipe
 * with both ends close-on-exec.
 */
#pragma once
// Owned descriptors and close-on-exec pipes for the sidecar.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tavlin_shell::detail {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

inline bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // On failure errno holds the reason and neither Fd is changed.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

}  // namespace tavlin_shell::detail
