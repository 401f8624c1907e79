// Where a plugin's documents live, the path rules that keep every document operation inside that
// folder, and the document operations themselves (read, atomic write under an expected version,
// remove, list).
//
// Every document operation takes the registry lock, then the plugin's documents lock, and holds
// both to its end: two operations of one plugin never overlap, and no registry writer (an
// uninstall, a move of the location) runs under one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "plugins/registry.h"

namespace quilm::plugins::storage {

// The location bases of "data" (the application home) and "program" (the executable's folder).
struct StorageRoots {
  std::filesystem::path data;
  std::filesystem::path program;
};
Result<StorageRoots> storage_roots();

// The plugin's chosen location kind and its base, from the registry (read without the lock).
Result<std::pair<std::string, std::filesystem::path>> resolve_location(const std::filesystem::path& registry,
                                                                       const StorageRoots& roots,
                                                                       std::string_view plugin_id);

// The same from a registry already read.
Result<std::pair<std::string, std::filesystem::path>> location_in(const PluginsState& state,
                                                                  const StorageRoots& roots,
                                                                  std::string_view plugin_id);

// <base>/plugin-data/<pluginId>
std::filesystem::path plugin_data_root(const std::filesystem::path& base, std::string_view plugin_id);

// ".<id>.documents.lock" in the canonical <base>/plugin-data (created when missing).
Result<std::filesystem::path> documents_lock_path(const std::filesystem::path& base,
                                                  std::string_view plugin_id);
Result<StateFileLock> lock_documents(const std::filesystem::path& base, std::string_view plugin_id);

// Refuses a tree holding any symbolic link: a removal must never reach outside the folder. A folder
// that does not exist passes.
Result<void> ensure_no_reparse_points(const std::filesystem::path& folder);

// ---- locations ----

enum class StorageLocationKind { data, program, custom };
// "data", "program" or "custom": "unknown storage location: {}" otherwise.
Result<StorageLocationKind> parse_location_kind(std::string_view text);
std::string_view location_kind_name(StorageLocationKind kind);

// A valid id of an installed, enabled, unquarantined plugin holding "plugin.storage".
Result<void> require_storage_plugin(const std::filesystem::path& registry, std::string_view plugin_id);

// <base>/plugin-data/<id> of the plugin's chosen location, without any lock and without looking at
// the plugin's state (callers do). The folder need not exist.
Result<std::filesystem::path> document_folder(const std::filesystem::path& registry,
                                              std::string_view plugin_id,
                                              const std::optional<StorageRoots>& roots = std::nullopt);

struct ResolvedStorageLocation {
  std::string kind;
  std::string display_path;
  bool writable = false;
};
QUILM_JSON_RECORD(ResolvedStorageLocation);

// The location and whether a file can be created in its document folder (a missing folder is not
// writable; nothing is created).
Result<ResolvedStorageLocation> get_location(const std::filesystem::path& registry, const StorageRoots& roots,
                                             std::string_view plugin_id);

// ---- path safety ----

// Non-empty, "/"-separated, no "\\", "//", ":", NUL, "." or ".." segment, no name ending in "." or
// a space, no reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 by their stem), so that a
// plugin's documents stay portable: "unsafe relative path: {quoted}".
Result<std::string> validate_relative_path(std::string_view text);

// A symbolic link (read without following it). A missing path is none; "stat {}: {}" otherwise.
Result<bool> is_reparse_point(const std::filesystem::path& path);

// `path` begins with `base`, no component of either (from the root folder on) is a link, the base
// exists and every existing component below it lies inside its canonical form. A missing tail
// passes (it is yet to be created).
Result<void> ensure_inside_storage(const std::filesystem::path& base, const std::filesystem::path& path);

// The full path of a document, checked; with `create` its folders are made.
Result<std::filesystem::path> document_path(const std::filesystem::path& folder, std::string_view relative,
                                            bool create);

// ---- documents ----

// The whole file, or nothing when it does not exist: "read {}: {}".
Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);
// SHA-256 hex of the file, or nothing when it does not exist.
Result<std::optional<std::string>> current_version(const std::filesystem::path& path);
// "<name>.bak" beside the document.
std::filesystem::path backup_path(const std::filesystem::path& document);

struct StoredText {
  std::string content;
  std::string version;
};
QUILM_JSON_RECORD(StoredText);

// {"status":"written","version":…} or {"status":"conflict","currentVersion":… or null}.
struct WriteResult {
  bool written = false;
  std::optional<std::string> version;  // the new one when written, else the current one
};
Json to_json(const WriteResult& r);
// {"status":"removed"} or {"status":"conflict","currentVersion":…}.
struct RemoveResult {
  bool removed = false;
  std::optional<std::string> current_version;
};
Json to_json(const RemoveResult& r);

Result<std::optional<StoredText>> read_text(const std::filesystem::path& registry, const StorageRoots& roots,
                                            std::string_view plugin_id, std::string_view relative);
// Replaces the document only when its version equals `expected` (both absent: only a new document):
// the new content is written and flushed to a temporary file beside it, the old document becomes
// the backup, and the temporary file takes its place by a rename, so the document is never absent.
Result<WriteResult> write_text_atomic(const std::filesystem::path& registry, const StorageRoots& roots,
                                      std::string_view plugin_id, std::string_view relative,
                                      std::string_view content, const std::optional<std::string>& expected);
Result<RemoveResult> remove_document(const std::filesystem::path& registry, const StorageRoots& roots,
                                     std::string_view plugin_id, std::string_view relative,
                                     const std::optional<std::string>& expected);
// The documents below the prefix, relative to the folder, sorted; temporary files left out.
Result<std::vector<std::string>> list_documents(const std::filesystem::path& registry,
                                                const StorageRoots& roots, std::string_view plugin_id,
                                                const std::optional<std::string>& prefix);

// ---- moving the location ----

// The plugin's documents moved to another location: copied under a temporary name beside the new
// folder, the old tree hidden until the registry records the choice, and every name put back when
// a step fails. An identical tree already at the target is adopted; a different one is a conflict.
// `fail_step`, for tests, makes the named step ("hide", "stage", "install", "registry") fail.
Result<ResolvedStorageLocation> select_location(
    const std::filesystem::path& registry, const StorageRoots& roots, std::string_view plugin_id,
    StorageLocationKind kind, const std::optional<std::string>& custom_path,
    const std::function<bool(std::string_view step)>& fail_step = {});
Result<bool> trees_equal(const std::filesystem::path& a, const std::filesystem::path& b);
Result<bool> files_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// Removes a file or a whole folder (links removed as links); every error is ignored.
void remove_quietly(const std::filesystem::path& path);

// The commands, on the registry and roots of this installation. Blocking: the dispatcher runs them
// on the blocking pool.
Result<ResolvedStorageLocation> plugin_document_storage_get_location(std::string plugin_id);
Result<std::optional<StoredText>> plugin_document_storage_read_text(std::string plugin_id,
                                                                    std::string relative_path);
Result<Json> plugin_document_storage_write_text_atomic(std::string plugin_id, std::string relative_path,
                                                       std::string content,
                                                       std::optional<std::string> expected);
Result<Json> plugin_document_storage_remove(std::string plugin_id, std::string relative_path,
                                            std::optional<std::string> expected);
Result<std::vector<std::string>> plugin_document_storage_list(std::string plugin_id,
                                                              std::optional<std::string> prefix);
// The kind is parsed first, before anything is locked or read.
Result<ResolvedStorageLocation> plugin_document_storage_select_location(
    std::string plugin_id, std::string kind, std::optional<std::string> custom_path);

}  // namespace quilm::plugins::storage
