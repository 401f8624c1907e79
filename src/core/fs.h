// File helpers: atomic replacement, opening without following links, bounded reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::fs {

// The folder whose content this process keeps private to the user (the application home): what is
// created under it is 0600 (0700 when the owner may execute it) and every folder 0700, whatever the
// umask. Set once at start; until then (and after it is set to an empty path) nothing is private.
void set_private_root(const std::filesystem::path& root);
// Whether `path` (made absolute, compared component-wise without following links) lies under the
// private root.
bool is_private_path(const std::filesystem::path& path);
// The mode to create `path` with: `mode` outside the private root; under it 0700 when `mode` lets
// the owner execute, else 0600.
mode_t creation_mode(const std::filesystem::path& path, mode_t mode);
// std::filesystem::create_directories, except that each folder made under the private root is
// 0700. True when a folder was made.
bool create_dirs(const std::filesystem::path& dir, std::error_code& ec);

struct WriteOptions {
  // Mode of the new file. Unset: the mode of the file being replaced, or 0644 for a new file
  // (the umask applies); under the private root the file is 0600 (0700 when executable) either
  // way. Files that hold a secret pass 0600.
  std::optional<mode_t> mode;
  // fsync the data and then the folder, so a crash leaves the old or the new content, never none.
  bool durable = true;
  // Give the new file the owner and group of the file it replaces. Only a privileged process can
  // give a file away; elsewhere the attempt fails quietly and the file is ours, as it was.
  bool keep_owner = false;
  // Never replace: the rename fails with EEXIST when something is at the path already, so two
  // writers creating one file cannot both succeed.
  bool no_replace = false;
};

// Replaces `path` with `bytes` through ".<name>.<32 hex>.tmp" beside the target and a rename. A
// symbolic link is followed: its target is replaced and the link stays. The folder is never
// created here. Errors: "read link {}: {}", "write {}: {}" (temp path), "rename {}: {}" (target).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const WriteOptions& options = {});

// open(2) with O_NOFOLLOW | O_CLOEXEC added: a symbolic link in the last component is refused. A
// file it creates under the private root gets creation_mode.
Result<UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// Reads a whole regular file; fails with "{path}: file larger than {max} bytes" past `max_bytes`
// and with "{path}: not a regular file" for a FIFO, socket or device (opened without blocking, so
// a FIFO with no writer cannot hold the caller).
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = size_t(1) << 30);
// The same read for callers that name the file in their own words: the error is the reason alone
// ("not a regular file", "file larger than {max} bytes", errno_text), without "{path}: " in front.
Result<std::string> read_file_reason(const std::filesystem::path& path, size_t max_bytes = size_t(1) << 30);
// The same read where a missing file is no error: none when `path` does not exist (ENOENT), so that
// callers to whom a missing file means an empty one need no read loop of their own.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        size_t max_bytes = size_t(1) << 30);

// The text of an errno value ("No such file or directory (os error 2)").
std::string errno_text(int err);

// Lexical containment, component by component: "/a/bc" is not inside "/a/b".
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// Why a file operation under a root failed, for callers that answer each case differently.
struct PathError {
  enum class Kind {
    escapes,      // the file (or the path given) lies outside the root
    not_found,    // the file or a folder on the way is missing
    not_regular,  // a FIFO, socket, device or folder where a regular file was wanted
    other,        // any other failure; the text carries errno_text
  };
  Kind kind = Kind::other;
  std::string text;
  int error_number = 0;  // the errno behind the failure, when there is one
};
template <class T = void>
using PathResult = std::expected<T, PathError>;

// write_file_atomic for callers that act on the cause: the error carries the errno beside the same
// text (Kind::not_found for ENOENT, else Kind::other).
PathResult<void> write_file_atomic_detailed(const std::filesystem::path& path, std::string_view bytes,
                                            const WriteOptions& options = {});

// Opens `path` (relative paths are taken from `root`) with O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK
// added, then checks that the real path of the open descriptor lies inside the canonical `root`.
// The check is made on what was opened, so a link swapped in after any earlier check is caught;
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
PathResult<UniqueFd> open_within(const std::filesystem::path& root, const std::filesystem::path& path,
                                 int flags, mode_t mode = 0644);

// How open_placed treats a symbolic link in the last component.
struct PlacedOptions {
  // false: O_NOFOLLOW, so a link where the file should be is refused as "a symbolic link".
  bool follow_links = true;
  // Where given, receives the status of the file opened (the fstat the open takes anyway).
  struct ::stat* status = nullptr;
};

// Opens for reading a file that an agent, a tool or the user may have placed (transcripts, the
// agents' config files, skills, imports). The open is O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
// so a FIFO without a writer or a terminal cannot hold or adopt the caller; fstat then refuses
// anything but a regular file with Kind::not_regular and "{path}: not a regular file ({type})"
// (type: "a FIFO", "a socket", "a character device", "a block device", "a folder", "a symbolic
// link"), never reading from it. O_NONBLOCK is cleared on the descriptor returned. A missing file
// is Kind::not_found with errno_text.
PathResult<UniqueFd> open_placed(const std::filesystem::path& path, const PlacedOptions& options = {});
// The same relative to an open folder (openat); `shown` names the file in errors.
PathResult<UniqueFd> open_placed_at(int dir_fd, const std::filesystem::path& name,
                                    const std::filesystem::path& shown, const PlacedOptions& options = {});
// For callers whose message gives only the cause: errno_text of the failure, or for a refused
// file the refusal with its path.
std::string cause_text(const PathError& error);
// open_placed as a Result<UniqueFd> whose error is the PathError's text, for callers that only
// report it.
Result<UniqueFd> open_placed_text(const std::filesystem::path& path, const PlacedOptions& options = {});

struct RegularRead {
  std::string bytes;  // at most the `max_bytes` asked for
  uint64_t size = 0;  // the size fstat reported when the read began
};

// Reads at most `max_bytes` from an open regular file, from its current offset. fstat decides
// first: anything but a regular file fails with "not a regular file" (Kind::not_regular) without
// reading. A caller that must see growth past its limit asks for one byte more.
PathResult<RegularRead> read_regular(int fd, size_t max_bytes);

// Replaces `path` (relative to `root`, or absolute inside it) with `bytes`. Working from the
// descriptor of the canonical root: each missing folder is made with mkdirat, every folder on the
// way is opened with O_NOFOLLOW (a link there is refused), a temporary file is created beside the
// target with O_CREAT | O_EXCL | O_NOFOLLOW, written, fsynced and renamed over the target. A link
// at the target is replaced as a link, never written through. The mode is that of the regular
// file replaced, else `mode`. On failure the old file stays whole and the temporary file is gone.
PathResult<void> replace_within(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::string_view bytes, mode_t mode = 0644);

// Removes `path` and everything under it by walking descriptors (openat O_DIRECTORY | O_NOFOLLOW,
// unlinkat): a link is removed as a link and never entered, also one swapped in during the walk.
// A missing path is success. The folders leading to `path` are taken as given.
PathResult<void> remove_tree(const std::filesystem::path& path);

// What copy_tree did.
struct CopyStats {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;  // links, FIFOs, sockets and devices left out
};

struct CopyLimits {
  uint64_t max_files = UINT64_MAX;
  uint64_t max_bytes = UINT64_MAX;
};

// Copies the folder `from` into `to` (created with its parents when missing; files already there
// are overwritten). `from` itself may be reached through a link; below it no link is followed or
// copied, nor anything but regular files and folders, so a link loop or a link to a private
// folder costs nothing. The walk is descriptor-relative on both sides (O_NOFOLLOW), file modes
// keep their permission bits. Passing a limit fails with "{path}: more than {n} files" or
// "{path}: more than {n} bytes" before the file that would pass it is written.
PathResult<CopyStats> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                const CopyLimits& limits = {});

// Puts the folder `staged` in the place of `target`: swapped in one step (renameat2 with
// RENAME_EXCHANGE) where the file system allows it, else the old folder is renamed aside and the
// staged one moved in, the old one put back when that fails. The old content is removed with
// remove_tree afterwards. `staged` and `target` must be on one file system. A missing target is
// a plain rename. Errors name the path that could not be moved.
PathResult<void> replace_dir(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace quilm::fs
