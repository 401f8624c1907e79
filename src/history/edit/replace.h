// Writing an edited transcript back: the path must name a plain file reached without links, reads
// are checked against the file changing underneath, what a save replaces is kept in a backup beside
// the file, and the new content is swapped in so that the file is always wholly old or wholly new.
// Every refusal that means "the file is no longer what was read" begins with SESSION_EDIT_CONFLICT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/file_replace.h"

namespace quilm::history::edit {

inline constexpr std::size_t COMPLETE_DOCUMENT_LIMIT = std::size_t{64} << 20;
inline constexpr std::string_view kConflict = "SESSION_EDIT_CONFLICT";

// "native session document exceeds the complete-document limit (64 MiB); …" above 64 MiB.
Result<void> check_document_limit(std::size_t length);

struct SourceSnapshot {
  platform::file_replace::Snapshot file;
  bool read_only = false;
};
bool same_snapshot(const SourceSnapshot& a, const SourceSnapshot& b);

Result<SourceSnapshot> check_native_source(const std::filesystem::path& path);

struct SourceRead {
  std::string bytes;
  SourceSnapshot snapshot;
};
Result<SourceRead> read_native_source(const std::filesystem::path& path);
// The same read with the same checks and texts, handing the bytes to `sink` a piece at a time
// through one reused buffer instead of keeping them; gives the snapshot taken before the read.
Result<SourceSnapshot> read_native_source_in_pieces(const std::filesystem::path& path,
                                                    const std::function<void(std::string_view)>& sink);

// At most `limit` + 1 bytes of an open file, read into a buffer sized from `expected_size` (one
// byte more, so finding the end needs no growth) that is not cleared first; large pages asked for.
Result<std::string> read_up_to(int fd, std::uint64_t expected_size, std::uint64_t limit);

Result<void> check_backup_destination(const std::filesystem::path& backup);
// Gives back the cached pages of the backup beside `source` (plain name), a regular file reached
// without links; nothing else happens to it, and nothing at all when there is none.
void drop_cached_backup(const std::filesystem::path& source);
// The backup beside the source with the source's mode, owner, group and access ACL.
Result<std::filesystem::path> write_backup(const std::filesystem::path& source, std::string_view content,
                                           bool hidden);
// The same, readable and writable by us alone (0600).
Result<std::filesystem::path> write_private_backup(const std::filesystem::path& source,
                                                   std::string_view content, bool hidden);

// Test seams between the steps of a save: called with the stage's name ("staged", "checked",
// "backed-up", "swapped") so a test can change the file exactly there.
using StageHook = std::function<void(std::string_view stage)>;

// The save: re-checks the source against the expected snapshot, stages the new bytes beside it,
// and swaps. Refuses to replace a file another process holds open. With `keep_backup` the replaced
// file (the content of the expected snapshot) becomes the backup beside it, plain name; a save that
// fails leaves an earlier backup as it was.
Result<void> replace_with_backup(const std::filesystem::path& path, std::string_view bytes,
                                 const SourceSnapshot& expected, bool keep_backup,
                                 const StageHook& hook = {});
// Bytes that new content shares with the source it replaces, at the start and at the end of both.
struct SharedEnds {
  std::size_t prefix = 0, suffix = 0;
};

// The same save in two steps, so the new bytes can be staged while the caller still checks them:
// `stage` makes the checks before staging and writes and flushes the staging file; `commit` runs
// the rest. A staged save that is dropped removes its staging file.
class StagedSave {
 public:
  // `shared`: how many bytes at the start and at the end of `bytes` the source was read to hold
  // at its own start and end.
  static Result<StagedSave> stage(const std::filesystem::path& path, std::string_view bytes,
                                  const SourceSnapshot& expected, SharedEnds shared = {});
  // `replaced`: the content the caller read, as consecutive pieces; the swapped-out file must hold
  // exactly it.
  Result<void> commit(bool keep_backup, const StageHook& hook = {},
                      std::optional<std::span<const std::string_view>> replaced = std::nullopt) &&;

  StagedSave(StagedSave&& o) noexcept
      : path_(std::move(o.path_)),
        expected_(o.expected_),
        size_(o.size_),
        name_(std::move(o.name_)),
        staged_(std::exchange(o.staged_, std::string())),
        dir_(std::move(o.dir_)) {}
  StagedSave& operator=(StagedSave&&) = delete;
  ~StagedSave();

 private:
  StagedSave() = default;
  std::filesystem::path path_;
  SourceSnapshot expected_;
  std::size_t size_ = 0;
  std::string name_;    // the source's name in its folder
  std::string staged_;  // the staging file's name, empty once consumed
  UniqueFd dir_;
};

Result<void> replace_without_backup(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quilm::history::edit
