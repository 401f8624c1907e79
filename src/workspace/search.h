// Whole-tree services of the file panel: the text search and the quick-open file index. Both stop
// at fixed limits so that a huge tree cannot stall them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::files {

inline constexpr size_t kMaxSearchHits = 200;
inline constexpr uint64_t kMaxSearchFileBytes = 4u << 20;
inline constexpr size_t kMaxHitChars = 200;
inline constexpr size_t kMaxIndexEntries = 20000;

struct SearchHit {
  std::string path;
  uint64_t line = 0;  // from 1
  std::string text;   // trimmed, at most 200 characters
};
QUILM_JSON_RECORD(SearchHit);

// The lines below the folder that contain `query` (trimmed) ignoring case, depth first. Names that
// begin with "." and "node_modules" and "target" are skipped; links are never followed and only
// regular files up to 4 MiB are read, so a link to a file outside the workspace or a FIFO is never
// opened. A file is read up to its first line that is not UTF-8.
Result<std::vector<SearchHit>> search_text(db::Db& db, const std::string& path, const std::string& query);
// The same walk below an already guarded canonical folder.
std::vector<SearchHit> search_tree(const std::filesystem::path& dir, std::string_view query);

struct FileIndexEntry {
  std::string rel;  // relative to the indexed folder, "/" separators
  bool is_dir = false;
};
QUILM_JSON_RECORD(FileIndexEntry);

// Every file and folder below the folder in walk order (a folder before its contents), at most
// 20,000. Names that begin with "." are skipped, links are listed but not followed, "node_modules"
// and "target" folders are left out. Unless `include_ignored`, the ignore files git would honour
// (".gitignore" here, below and above, ".ignore", the repository's info/exclude and the user's
// excludes file) leave their entries out, with or without a repository; with it, "__pycache__"
// folders are left out instead.
Result<std::vector<FileIndexEntry>> list_file_index(db::Db& db, const std::string& path,
                                                    bool include_ignored);
std::vector<FileIndexEntry> index_tree(const std::filesystem::path& dir, bool include_ignored);

}  // namespace quilm::files
