// Changes to files in the workspaces: create, write, rename, trash, duplicate and paste. Every path
// passes the workspace guard first; a failed change leaves the user's files as they were. Copies
// never overwrite: they go to a staging entry in the target folder and are moved to their final
// name by a move that refuses an existing name.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::files {

struct FileOpResult {
  std::string path;  // the new entry's canonical path
  bool is_dir = false;
};
QUILM_JSON_RECORD(FileOpResult);

Result<void> create_dir(db::Db& db, const std::string& path);
// A new empty file; anything already at the path is left alone ("create {}: {}").
Result<void> create_file(db::Db& db, const std::string& path);
// Replaces the file's text through a temporary file beside it, so a failed write keeps the old
// content; the mode (and, running as root, the owner) is kept. A file with several hard links, or
// one in a folder we may not write, is written in place instead. The folder must exist.
Result<void> write_file(db::Db& db, const std::string& path, const std::string& content);
// Both paths are guarded before anything moves; an existing file at `to` is replaced.
Result<void> rename_item(db::Db& db, const std::string& from, const std::string& to);
// Into the desktop's trash; never deleted instead ("trash {}: {}").
Result<void> trash_item(db::Db& db, const std::string& path);
Result<FileOpResult> duplicate_item(db::Db& db, const std::string& path);
Result<FileOpResult> paste_item(db::Db& db, const std::string& source, const std::string& target_dir);

inline constexpr int kCopyNameCandidates = 1000;

// Candidate `n` (0..999) of the copy names of a source named `name`: "notes copy.txt",
// "notes copy 1.txt", a folder "my.lib" gives "my copy", ".env" gives ".env copy".
Result<std::string> duplicate_name(const std::filesystem::path& source, bool is_dir, int n);

// Copies `source` (canonical; a folder when `is_dir`) into the folder `target` under its own name
// when `prefer_own_name` and that is free, else under the first free copy name. The copy is made
// under ".quilm-copying-{uuid}" and moved into place without replacing anything; on failure the
// staging entry is removed (or named in the error when it cannot be). Links, FIFOs, devices and
// sockets are never copied.
Result<std::filesystem::path> paste_into_dir(const std::filesystem::path& source, bool is_dir,
                                             const std::filesystem::path& target, bool prefer_own_name);

}  // namespace quilm::files
