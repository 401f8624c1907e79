// Whole writes on a file descriptor.
#pragma once

#include <string_view>

namespace quilm::fd_io {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes: 0, or the errno of the
// write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace quilm::fd_io
