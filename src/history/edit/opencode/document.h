// An OpenCode session as one editable JSON document: every row (database) that makes up the session,
// gathered, sorted, pretty-printed and versioned by its SHA-256; and the save that writes an edited
// document back, changing contents only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace quilm::history::edit::opencode {

Result<void> check_session_id(std::string_view id);
bool is_safe_name(std::string_view name);
Result<std::string> record_id(const Json& row);
Result<void> check_database_address(const std::filesystem::path& db, std::string_view compound_id,
                                    std::string_view session_id);
// Never creates the file and never reads the path as a URI; 5 s busy timeout; foreign keys on
// when writable.
Result<sqlite::Connection> open_database(const std::filesystem::path& db, bool writable);
std::filesystem::path sqlite_document_path(const std::filesystem::path& db, std::string_view session_id);

struct Budget {
  std::uint64_t used = 0;
};
inline constexpr std::uint64_t kBudget = std::uint64_t{64} << 20;
Result<void> charge_budget(Budget& b, std::uint64_t amount);

// The database-form document, read through the caller's connection and transaction.
Result<Json> render_document(sqlite::Connection& conn, std::string_view session_id);
void sort_document(Json& document);
// (pretty text, version)
Result<std::pair<std::string, std::string>> document_text(const Json& document);

Result<void> check_row_ownership(const Json& row, std::string_view session_id,
                                 const std::optional<std::string>& message_id);

// Whether JSON text holds an integer that does not fit 64 bits (which the value reader can only
// keep as a rounded double).
bool has_oversized_integer(std::string_view json_text);

// The storage tree of one session: the canonical storage folder, the session record's path under it,
// the document, and every file read with its exact bytes.
using ReadFiles = std::map<std::filesystem::path, std::string>;
struct StorageTree {
  std::filesystem::path root;
  std::filesystem::path session_file;
  Json document;
  ReadFiles read;
};
Result<StorageTree> read_storage_tree(const std::filesystem::path& session_file, std::string_view session_id);
// Whether the path exists, after checking that it stays under the storage folder without links and
// has the expected kind.
Result<bool> check_native_path(const std::filesystem::path& root, const std::filesystem::path& path,
                               bool want_file);
Result<std::vector<std::filesystem::path>> list_native_json(const std::filesystem::path& root,
                                                            const std::filesystem::path& folder);
Result<Json> read_native_json(const std::filesystem::path& root, const std::filesystem::path& file,
                              Budget& budget, ReadFiles& read);
Result<bool> file_still_matches(const std::filesystem::path& path, std::string_view expected);

// The save; answers (text, version) of the saved document.
Result<std::pair<std::string, std::string>> save_session(const std::string& file_path,
                                                         std::string_view session_id, std::string_view edited,
                                                         std::string_view expected_version);

}  // namespace quilm::history::edit::opencode
