/*
 * Wraps write and read so that a signal's interruption is retried and not reported to the caller.
 */
#include "core/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quilm::fd_io {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write, say 3 of 10 bytes, the next pass sends the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ssize_t read_some(int fd, void* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace quilm::fd_io
