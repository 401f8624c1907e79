// The memory MCP server: the application's own executable started by an agent with
// "--memory-mcp" serves one tool, "memory", over its standard streams. It writes bot memory for
// the bound bot (and the shared user profile) through the approval queue.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/mcp_servers.h"
#include "settings/fwd.h"

namespace quilm::memory::mcp {

inline constexpr std::string_view kServerName = "quilm-memory";
inline constexpr std::string_view kServerVersion = "1.3.23";
inline constexpr std::string_view kBotVariable = "QUILM_MEMORY_BOT";

struct MemoryServer {
  std::string botId;  // empty: unbound
  std::shared_ptr<db::Db> db;
  bool writeApproval = false;
};

struct ProtocolError {
  int code = 0;
  std::string message;
};

// The bot a server process is bound to: the first non-blank "--bot-id" value (separate argument),
// else the trimmed QUILM_MEMORY_BOT (`env_value`, none when unset), else empty.
std::string resolve_bot_id(const std::vector<std::string>& args, const std::optional<std::string>& env_value);

Json server_info();
Json memory_tool();
// A CallToolResult, or a protocol error when the arguments cannot be read.
std::expected<Json, ProtocolError> handle_memory_tool(const MemoryServer& server, const Json& arguments);

// Serves MCP on the standard streams until the peer closes its input.
Result<void> serve_stdio(const MemoryServer& server);
// The whole mode: bot, database, runtime, serving. `args` are the process's arguments.
Result<void> run_memory_server(const std::vector<std::string>& args);

// The entries the engine launchers put into an agent's MCP configuration.
Result<engine::McpServerSpec> memory_server_spec(std::vector<std::string> args);
Result<engine::McpServerSpec> bot_memory_server_spec(const std::string& bot_id);
Result<engine::McpServerSpec> unbound_memory_server_spec();

}  // namespace quilm::memory::mcp
