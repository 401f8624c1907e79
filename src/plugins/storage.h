// Where a plugin's documents live and the path rules that keep removals inside that folder. (Only
// what uninstalling with data removal needs; the document commands themselves are not in this
// build.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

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

// <base>/plugin-data/<pluginId>
std::filesystem::path plugin_data_root(const std::filesystem::path& base, std::string_view plugin_id);

// ".<id>.documents.lock" in the canonical <base>/plugin-data (created when missing).
Result<std::filesystem::path> documents_lock_path(const std::filesystem::path& base, std::string_view plugin_id);
Result<StateFileLock> lock_documents(const std::filesystem::path& base, std::string_view plugin_id);

// Refuses a tree holding any symbolic link: a removal must never reach outside the folder. A folder
// that does not exist passes.
Result<void> ensure_no_reparse_points(const std::filesystem::path& folder);

}  // namespace quilm::plugins::storage
