/*
 * Turns the engine's stored record for a workspace into the inventory's runtime section, starting
 * from "no_session" and changing the status once a record turns up.
 */
#include "mcp/runtime.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/mcp_runtime.h"

namespace quilm::mcp {

McpRuntimeSection runtime_section(const std::optional<std::string>& workspace) {
  McpRuntimeSection s{.status = "no_session"};
  if (!workspace) return s;
  s.workspace = *workspace;
  auto record = engine::mcp_runtime::entry(*workspace);
  if (!record) return s;
  s.status = record->seen ? "session_ended" : "ready";
  s.session_id = record->session_id;
  // A negative time becomes 0, since the unsigned cast would turn -1 into a huge number.
  s.collected_at = static_cast<std::uint64_t>(std::max<std::int64_t>(record->updated_at, 0));
  for (const auto& server : record->servers) {
    McpRuntimeEntry e;
    e.name = server.name;
    if (server.reported.is_object()) {
      auto it = server.reported.find("status");
      if (it != server.reported.end() && it->is_string()) e.status = it->get<std::string>();
    }
    e.builtin = server.computer_use;
    e.tool_names = server.tools;
    // std::unique drops only neighbouring duplicates, so the names must be sorted first.
    std::sort(e.tool_names.begin(), e.tool_names.end());
    e.tool_names.erase(std::unique(e.tool_names.begin(), e.tool_names.end()), e.tool_names.end());
    s.entries.push_back(std::move(e));
  }
  return s;
}

}  // namespace quilm::mcp
