// File helpers of the plugin host whose failures carry only the system's text, so that callers can
// give it the verb and the path their messages name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/result.h"

namespace quilm::plugins::fsutil {

// The whole file, at most `cap` bytes ("file larger than {cap} bytes" beyond). With `nofollow` a
// symbolic link in the last component is refused.
Result<std::string> read_bytes(const std::filesystem::path& path, std::size_t cap, bool nofollow = false);

std::string error_text(const std::error_code& ec);

// The same answer as std::filesystem::canonical for an existing path, asked of the kernel in three
// calls (an O_PATH open, the readlink of its /proc/self/fd entry, the close) instead of one readlink
// per component; falls back to std::filesystem::canonical where /proc does not answer.
std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec);

// Opens `relative` (no "..", no leading "/") below the open folder `dir`, following no symbolic
// link on the way or at the end (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where the
// kernel has no openat2, one O_NOFOLLOW openat per component). The descriptor, or -errno: ELOOP
// when a link was met, EXDEV when the path would leave `dir`.
int open_beneath(int dir, const std::string& relative, int flags);

// A value echoed back in a message: double-quoted with backslash escapes.
std::string quoted(std::string_view text);

}  // namespace quilm::plugins::fsutil
