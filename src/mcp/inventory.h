// The MCP inventory: every engine's sources, entries, read errors and runtime state, read afresh on
// every call; and the lookup of one entry's full definition for the probe and the launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "mcp/records.h"
#include "settings/fwd.h"

namespace quilm::mcp {

// Everything of the sources gathered once, then split per engine id in the order given.
// `detection` is the engine list (objects with "id" and "available").
McpInventory build_inventory(const std::vector<std::string>& engine_ids, const Json& detection,
                             const std::optional<std::string>& workspace);

// The command: resolves the workspace, runs engine detection and builds the inventory over every
// engine the adapter factory knows (engine::registry::FACTORY_ENGINE_IDS), in its order. Blocking; the
// dispatcher runs it on the blocking pool. A refusal is the McpError record, which the caller receives as a
// JSON object.
McpResult<Json> mcp_inventory(db::Db& db, std::optional<std::string> workspace);

McpResult<McpServerDefinition> find_config_entry(std::string_view id,
                                                 const std::optional<std::string>& workspace);

}  // namespace quilm::mcp
