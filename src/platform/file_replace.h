// Replacing a file that another program owns and may append to: every step is taken relative to an
// open folder reached without links, the new content is staged beside the file and swapped in with
// one atomic exchange, and the swapped-out file is checked afterwards so that a write that raced
// with the swap is noticed and undone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::platform::file_replace {

enum class Kind { regular, directory, link, other };

// What identifies one state of a file: kind, size, modification time in ns, birth time when the
// file system gives one, device and inode.
struct Snapshot {
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<std::int64_t> birth_ns;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
};

// Size, times and identity are the same.
bool same(const Snapshot& a, const Snapshot& b);

// The entry `name` of the folder, the link itself when it is one.
Result<Snapshot> snapshot_at(int dir_fd, const std::string& name);
Result<Snapshot> snapshot_fd(int fd);

// Whether we may not write the entry: no write access for us, or the immutable flag set.
bool read_only_at(int dir_fd, const std::string& name);

// Opens a folder one component at a time with O_NOFOLLOW, so a link anywhere on the way fails
// (ELOOP/ENOTDIR). The error names the first component that could not be opened.
struct DirError {
  std::filesystem::path at;
  int err = 0;
  bool is_link = false;
};
std::expected<UniqueFd, DirError> open_dir_nofollow(const std::filesystem::path& dir);

// Creates `name` in the folder exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), mode 0600.
Result<UniqueFd> create_exclusive(int dir_fd, const std::string& name);
// Writes everything, then flushes the file.
Result<void> write_all_and_sync(int fd, std::string_view bytes);
Result<void> sync_dir(int dir_fd);

// Gives the target the source's mode, owner and group, and its POSIX access ACL when it has one.
Result<void> copy_access(int source_fd, int target_fd);

// Swaps two entries of one folder atomically: 0, or the errno (ENOSYS/EINVAL when the system or
// file system cannot).
int exchange(int dir_fd, const std::string& a, const std::string& b);
// Whether the exchange failed because the system or file system lacks it.
bool exchange_unsupported(int err);

// The first other process that holds the file (device, inode) open, from /proc/*/fd.
std::optional<pid_t> open_holder(dev_t dev, ino_t ino);

}  // namespace quilm::platform::file_replace
