// Switching MCP entries on and off and removing them, each in its agent's own file and in the form
// that agent reads (a list of switched-off names, "enabled" keys, the project toggles).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "mcp/records.h"
#include "mcp/writer.h"
#include "settings/fwd.h"

namespace quilm::mcp {

struct McpSetEnabledRequest {
  std::string entryId;
  bool enabled = false;
  std::string version;
  std::optional<std::string> workspace;
};
QUILM_JSON_RECORD(McpSetEnabledRequest);

struct McpRemoveTarget {
  std::string source;
  std::string name;
  std::string file;
  // The workspace whose record a "claude_local" removal edits; absent: the first record that
  // holds the name.
  std::optional<std::string> workspace;
};
QUILM_JSON_RECORD(McpRemoveTarget);

// The commands. Errors: the McpError record, received by the caller as a JSON object
// (mcp_set_enabled), a plain text (mcp_remove).
McpResult<Json> mcp_set_enabled(db::Db& db, McpSetEnabledRequest request);
Result<void> mcp_remove(db::Db& db, McpRemoveTarget target);

namespace config {

McpResult<McpConfigEntry> set_enabled(std::string_view id, bool on, std::string_view expected_version,
                                      const std::optional<std::string>& workspace);
McpResult<void> set_toml_enabled(const std::filesystem::path& file, const std::string& name, bool on,
                                 std::string_view expected_version,
                                 const std::optional<std::filesystem::path>& ws);
McpResult<McpConfigEntry> reload_entry(const std::filesystem::path& file, std::string_view kind,
                                       const std::string& name, const std::optional<std::string>& workspace);

// The text items of object[key]: missing is empty; not an array: format "{key} 不是数组，未做修改".
McpResult<std::vector<std::string>> read_string_list(const Json& object, std::string_view key);
// Sets object[key] to the list, or removes the member when the list is empty.
void write_string_list(Json& object, std::string_view key, const std::vector<std::string>& items);
// Every occurrence of the name removed, then appended once when `add`.
std::vector<std::string> toggle_name(std::vector<std::string> items, const std::string& name, bool add);

}  // namespace config

namespace templates {

// The built-in hosted servers' names (trimmed): they can be switched on, never off or removed.
bool is_builtin_name(std::string_view name);

// Removes one server from a Claude or Codex file (daily backup first).
Result<void> remove_server(const McpRemoveTarget& target, db::Db* db);

}  // namespace templates

}  // namespace quilm::mcp
