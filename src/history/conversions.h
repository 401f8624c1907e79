// Conversions shared by the index, the search and the transcript readers: SQL patterns of search
// terms, the row mappings of their queries, the clean-up filters over (session id, path) rows and a
// few readers of transcript JSON pieces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/todos.h"

namespace quilm::history {

// "%term%" with "%", "_" and "\" escaped by "\", for LIKE … ESCAPE '\'.
std::string like_pattern(std::string_view term);
// "m2.text LIKE ?{i+1} ESCAPE '\'" for each term number i in [start, count), joined with " AND ".
std::string like_clauses(std::size_t start, std::size_t count);
// A double-quoted FTS5 phrase (inner quotes doubled); the phrases of all terms joined with blanks.
std::string fts5_phrase(std::string_view term);
std::string fts5_match(const std::vector<std::string>& terms);

// The nine columns of a message-search result row.
struct SearchHitRow {
  std::string engine;
  std::string session_id;
  std::string role;
  std::string snippet;
  std::string workspace_path;
  std::optional<std::string> workspace_name;
  std::string title;
  std::optional<std::string> custom_title;
  std::optional<std::int64_t> updated_at;
};
Result<SearchHitRow> search_hit_from_row(const sqlite::Row& row);

// The six columns of a session the search index may need to (re)read.
struct IndexCandidateRow {
  std::string engine;
  std::string session_id;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::int64_t message_count = 0;
};
Result<IndexCandidateRow> index_candidate_from_row(const sqlite::Row& row);

// One (session id, file path) row of the clean-up passes.
struct SessionPathRow {
  std::string session_id;
  std::string file_path;
  friend bool operator==(const SessionPathRow&, const SessionPathRow&) = default;
};
// Keeps the rows whose path the predicate accepts, in their order.
void retain_paths(std::vector<SessionPathRow>& rows, const std::function<bool(std::string_view)>& keep);
// Keeps the rows whose path names neither reference file (same text, or the same canonical path).
void retain_not_same_file(std::vector<SessionPathRow>& rows, const std::filesystem::path& a,
                          const std::filesystem::path& b);
// Keeps the rows whose session id is not among the known ones.
void retain_unknown(std::vector<SessionPathRow>& rows, const std::set<std::string>& known);
// Whether two paths name the same file: equal texts, or equal canonical forms of two resolvable paths.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The todos of an "items" array of bare strings: each string a pending item, others skipped.
std::vector<engine::TodoItem> todos_from_strings(const Json& items);
// The "image_url" of an {"type":"input_image"} part.
std::optional<std::string> input_image(const Json& part);
// The "id" of an entry when it is a string.
std::optional<std::string> entry_id(const Json& entry);
// Where OpenCode keeps the parts of one message: <storage>/part/<message id>.
std::filesystem::path opencode_part_folder(const std::filesystem::path& storage_root, const Json& message);

}  // namespace quilm::history
