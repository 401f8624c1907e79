// File helpers: atomic replacement, opening without following links, bounded reads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::fs {

struct WriteOptions {
  // Mode of the new file. Unset: the mode of the file being replaced, or 0644 for a new file
  // (the umask applies). Files that hold a secret pass 0600.
  std::optional<mode_t> mode;
  // fsync the data and then the folder, so a crash leaves the old or the new content, never none.
  bool durable = true;
};

// Replaces `path` with `bytes` through ".<name>.<32 hex>.tmp" beside the target and a rename. A
// symbolic link is followed: its target is replaced and the link stays. The folder is never
// created here. Errors: "read link {}: {}", "write {}: {}" (temp path), "rename {}: {}" (target).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const WriteOptions& options = {});

// open(2) with O_NOFOLLOW | O_CLOEXEC added: a symbolic link in the last component is refused.
Result<UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// Reads a whole regular file; fails with "{path}: file larger than {max} bytes" past `max_bytes`
// and with "{path}: not a regular file" for a FIFO, socket or device (opened without blocking, so
// a FIFO with no writer cannot hold the caller).
Result<std::string> read_file(const std::filesystem::path& path,
                              size_t max_bytes = size_t(1) << 30);

// The text of an errno value ("No such file or directory (os error 2)").
std::string errno_text(int err);

// Lexical containment, component by component: "/a/bc" is not inside "/a/b".
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace quilm::fs
