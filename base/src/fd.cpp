/*
 * Descriptor helpers: Fd::reset and Fd::close end the held descriptor, make_pipe fills two Fd
 * objects, and read_all and write_all loop over partial transfers, retrying on EINTR and answering
 * errno or 0.
 */
#include "tavlin_base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavlin_base {

void Fd::reset(int fd) {
  // Resetting to the descriptor already held keeps it open.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // release() empties the Fd first, so it holds nothing even when close fails.
  return ::close(release()) == 0 || errno == EINTR ? 0 : errno;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return true;
}

int read_all(int fd, std::string& into) {
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    into.append(chunk, static_cast<std::size_t>(got));
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace tavlin_base
