// Opening a path the guard has just admitted, checked against what was actually opened.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::files {

// Opens the canonical path `real` with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC added and checks that
// the open descriptor's real path is still `real`: a folder or file replaced by a link between the
// guard and the open is refused ("path changed while opening it") instead of followed, and a FIFO
// never makes the open wait. The error is the bare reason, for the caller's own prefix.
Result<UniqueFd> open_verified(const std::filesystem::path& real, int flags, mode_t mode = 0644);

// The real path of an open descriptor, from /proc/self/fd.
Result<std::filesystem::path> descriptor_path(int fd);

}  // namespace quilm::files
