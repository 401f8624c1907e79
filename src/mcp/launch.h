// Launch modes of MCP entries: "eager" (the agent starts the server itself) or "onDemand" (the run
// starts our lazy proxy in its place). The choice lives in the settings ("mcpLaunchModes"), never
// in the agents' files; this module decides which entries can run on demand, lists them for a run,
// and answers the inventory's launchMode fields.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapter.h"
#include "mcp/records.h"
#include "platform/fwd.h"
#include "settings/fwd.h"

namespace quilm::mcp {

struct McpSetLaunchModeRequest {
  std::string entryId;
  std::string mode;
  std::optional<std::string> workspace;
};
QUILM_JSON_RECORD(McpSetLaunchModeRequest);

// `changed` runs once the new mode is saved.
McpResult<Json> mcp_set_launch_mode(db::Db& db, McpSetLaunchModeRequest request,
                                    const std::function<void()>& changed = {});
// The command's form: the change is announced as "settings://changed" through the host.
McpResult<Json> mcp_set_launch_mode_command(host::Host& app, db::Db& db, McpSetLaunchModeRequest request);

namespace config {
// 0 for "claude"/"codebuddy" local sources, 1 for project sources, 2 for the rest.
int scope_of_source(std::string_view engine, std::string_view kind);
}  // namespace config

namespace launch {

bool engine_supports_on_demand(std::string_view engine);
bool is_name_token(std::string_view name);
std::optional<std::string> on_demand_unsupported_reason(const McpConfigEntry& e);
std::optional<std::string> launch_mode_unsupported(const McpConfigEntry& e,
                                                   const std::set<std::string>& shadowed);
std::set<std::string> shadowed_entries(const std::vector<McpConfigEntry>& entries);
std::optional<std::string> launch_mode_key(std::string_view id, std::string_view scope,
                                           const std::optional<std::string>& workspace);

// Fills launchMode and launchModeUnsupported of every entry (settings read without the lock; a
// failure counts as no choices).
void apply_launch_modes(std::vector<McpConfigEntry>& entries, const std::optional<std::string>& workspace);
void apply_launch_modes(std::vector<McpConfigEntry>& entries, const std::optional<std::string>& workspace,
                        const std::map<std::string, std::string>& modes);

McpResult<void> set_launch_mode(const McpConfigEntry& entry, const std::vector<McpConfigEntry>& all,
                                std::string_view mode, const std::optional<std::string>& workspace);

// The servers of an engine that a run in the workspace mounts on demand: per name the entry of the
// lowest scope level, enabled, supported, stored as "onDemand"; each with its whole definition.
Result<std::vector<engine::McpMount>> on_demand_servers(std::string_view engine,
                                                        const std::string& workspace);

// "stdio", "http" or "unknown" by the declared transport, else by command or URL.
std::string transport_of(const McpServerDefinition& d);
// The text with environment placeholders expanded, unless the definition comes from a workspace
// file (those stay raw: a cloned repository must not read our environment into its requests).
std::string expand_field(const McpServerDefinition& d, std::string_view text);

}  // namespace launch

namespace probe {
// "${NAME}" and "${NAME:-default}" replaced from the environment; never fails.
std::string expand_env(std::string_view text);
}  // namespace probe

}  // namespace quilm::mcp
