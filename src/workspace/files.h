// The file commands of the file tree, the editor and the search panel. Every path a client names
// passes the workspace guard (settings/workspace_guard.h) before anything touches the disk, and the
// guard's canonical path is what the work uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::files {

// ---- granted roots: how the guard's list of folders changes ----

// The folder the path names or would live in, as text. Writes nothing.
Result<std::string> grant_scope(const std::string& path);
// Grants the folder of `path`, creating it with its missing parents ("mkdir {}: {}").
Result<void> grant_root(db::Db& db, const std::string& path);
// Removes the stored root equal to the trimmed text (not canonicalised); a root not stored is fine.
Result<void> revoke_granted_root(db::Db& db, const std::string& path);
Result<std::vector<std::string>> list_granted_roots(db::Db& db);

// ---- listing and reading ----

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a folder, not a link to one
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // 0 when unknown or before 1970
  bool ignored = false;  // written only when true
};
QUILM_JSON_RECORD(DirEntry);

// The entries of one folder, folders first, then by name as UTF-8 bytes. With `git_ignore_root`
// (guarded too) the entries the repository's ignore rules exclude would be marked; this build has
// no repository layer yet, so the root is checked and nothing is marked.
Result<std::vector<DirEntry>> list_dir(db::Db& db, const std::string& path,
                                       const std::optional<std::string>& git_ignore_root);

inline constexpr uint64_t kMaxTextBytes = 1 << 20;
inline constexpr uint64_t kMaxImageBytes = 5 << 20;
inline constexpr size_t kBinaryProbeBytes = 8192;

struct FileContent {
  std::string kind;  // "text", "image" or "binary"
  std::optional<std::string> text;
  std::optional<std::string> data_url;
  bool truncated = false;
};
QUILM_JSON_RECORD(FileContent);

// The MIME type of an image file name by its extension (after the last "."), or none.
std::optional<std::string> image_mime_type(const std::filesystem::path& name);

// A file for the editor or the image viewer: an image as a data URL (at most 5 MiB), else the first
// 1 MiB as text, or only the verdict "binary" when a zero byte is among its first 8,192 bytes.
// Only regular files are read; a FIFO or device is refused without waiting on it.
Result<FileContent> read_file(db::Db& db, const std::string& path);

}  // namespace quilm::files
