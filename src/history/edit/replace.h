// Writing an edited transcript back: the path must name a plain file reached without links, reads
// are checked against the file changing underneath, what a save replaces is kept in a backup beside
// the file, and the new content is swapped in so that the file is always wholly old or wholly new.
// Every refusal that means "the file is no longer what was read" begins with SESSION_EDIT_CONFLICT.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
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

Result<void> check_backup_destination(const std::filesystem::path& backup);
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
// refreshes the backup when asked, and swaps. Refuses to replace a file another process holds open.
Result<void> replace_with_backup(const std::filesystem::path& path, std::string_view bytes,
                                 const SourceSnapshot& expected,
                                 const std::optional<std::string>& backup_content,
                                 const StageHook& hook = {});
Result<void> replace_without_backup(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quilm::history::edit
