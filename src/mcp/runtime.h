// The runtime part of the inventory: what the last Claude session of a workspace reported of its
// MCP servers, read from the engine's runtime maps (engine/mcp_runtime.h).
#pragma once

#include <optional>
#include <string>

#include "mcp/records.h"

namespace quilm::mcp {

// "no_session" without a workspace or without a report for it, else "ready", or "session_ended"
// once the session's run has ended.
McpRuntimeSection runtime_section(const std::optional<std::string>& workspace);

}  // namespace quilm::mcp
