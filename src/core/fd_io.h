// Reads and whole writes on a file descriptor, interrupted calls retried.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace quilm::fd_io {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes: 0, or the errno of the
// write that failed.
int write_all(int fd, std::string_view bytes);

// ::read, retried while it is interrupted: the bytes read, 0 at the end, -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t size);

}  // namespace quilm::fd_io
