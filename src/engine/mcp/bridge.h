// The MCP bridge of the api engine: before a turn it reads the MCP servers the user configured for
// Claude-style clients (the workspace's .mcp.json, then ~/.claude.json), connects to each as an MCP
// client (a child process on its standard streams, or streamable HTTP), offers their tools to the
// model as "mcp_<server>__<tool>", runs the model's calls with "tools/call", and closes everything
// when the turn is over.
//
// Servers of the workspace's own .mcp.json start only once the user has approved that exact
// definition (workspace, name and a fingerprint of command, args, env, url and headers): a cloned
// repository must never run a command, or make us call a URL, because it was opened. Anything else
// from that file is left out with a note saying so. The user's own ~/.claude.json is trusted.
//
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/mcp/server_source.h"
#include "settings/fwd.h"

namespace quilm::engine::mcp_bridge {

// One configured server.
struct BridgeServerSpec {
  std::string name;
  std::optional<std::string> command;  // trimmed, non-empty when present
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;                            // trimmed, non-empty when present
  std::vector<std::pair<std::string, std::string>> headers;  // in file order
  SpecOrigin origin = SpecOrigin::user;
};

// The environment variable that carries the gateway token to a command server of the user's own
// file; the command line only names it ("X-Norv-Token: ${QUILM_NORV_TOKEN}"), so the token never
// shows in a process listing.
inline constexpr std::string_view kTokenEnv = "QUILM_NORV_TOKEN";

// The hex SHA-256 of the definition (command, args, env, url, headers, as read from the file): what
// an approval of a workspace server is bound to. A changed definition needs a new approval.
std::string spec_fingerprint(const BridgeServerSpec& spec);

// ---- approvals of workspace servers (table mcp_workspace_approvals of the app database) ----
Result<void> approve_workspace_server(db::Db& db, std::string_view workspace, const BridgeServerSpec& spec,
                                      std::int64_t now_ms);
Result<void> revoke_workspace_server(db::Db& db, std::string_view workspace, std::string_view name);
// Whether this exact definition is approved for the workspace.
Result<bool> is_workspace_server_approved(db::Db& db, std::string_view workspace,
                                          const BridgeServerSpec& spec);

struct LoadedServers {
  std::vector<BridgeServerSpec> servers;
  std::vector<std::string> notes;  // workspace servers left out for want of an approval
};

// What load_servers reads.
struct LoadOptions {
  // The configured entries; none: no servers.
  ServerSource source;
  // The gateway account: a positive user id and a non-blank token give the hosted entries of the
  // user's file their credential. None: no credential.
  std::optional<std::pair<std::int64_t, std::string>> account;
  // The approvals of workspace servers; none: every workspace server is left out.
  db::Db* db = nullptr;
};

// The account from the application's settings, with the given source and database.
LoadOptions default_load_options(db::Db* db, ServerSource source);

// The servers of `workspace` in the source's order (.mcp.json there first, then the user's file);
// a name already taken is skipped, as are disabled entries and entries with neither command nor
// url.
LoadedServers load_servers(const std::filesystem::path& workspace, const LoadOptions& options);

// Time limits of the bridge.
struct Limits {
  std::chrono::milliseconds setup{std::chrono::seconds(20)};       // "initialize", "tools/list" each
  std::chrono::milliseconds request{std::chrono::seconds(120)};    // one stdio read, one HTTP request
  std::chrono::milliseconds close_grace{std::chrono::seconds(2)};  // a stdio child's exit after EOF
};

struct Transport;  // stdio child or HTTP session (bridge.cpp)

class BridgeConnection {
 public:
  BridgeConnection(std::string name, std::unique_ptr<Transport> transport, Limits limits);
  BridgeConnection(BridgeConnection&&) noexcept;
  BridgeConnection& operator=(BridgeConnection&&) noexcept;
  ~BridgeConnection();

  const std::string& name() const { return name_; }
  std::int64_t next_id() const { return next_id_; }
  // The session id an HTTP server assigned (none for stdio, or before the first response).
  std::optional<std::string> session_id() const;
  // The pid of a stdio server's child (0 for HTTP).
  int pid() const;

 private:
  friend struct ConnectionAccess;
  std::string name_;
  std::int64_t next_id_ = 1;
  std::unique_ptr<Transport> transport_;
  Limits limits_;
};

struct BridgeTool {
  std::string name;  // the tool's own name on its server
  std::size_t connection = 0;
};

struct McpBridge {
  std::vector<BridgeConnection> connections;
  std::vector<BridgeTool> tools;
  std::vector<std::string> notes;
};

// One request on the connection: the response's "result" (null when absent), or the failure text.
// `deadline` bounds the whole request on top of the per-read/per-request limit.
runtime::Task<Result<Json>> send_request(BridgeConnection& connection, std::string method, Json params,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = {});

// Connects to every server in order; a server that cannot be used becomes a note. Never fails.
struct ConnectOptions {
  Limits limits;
  std::string client_version;  // clientInfo.version of "initialize"
};
runtime::Task<McpBridge> connect_servers(std::vector<BridgeServerSpec> servers, ConnectOptions options);

// Stops the stdio children and ends the HTTP sessions (DELETE). Never fails.
runtime::Task<void> close_bridge(McpBridge& bridge);

bool is_bridged_tool_name(std::string_view name);
std::string exposed_tool_name(const McpBridge& bridge, std::size_t tool);
std::optional<std::size_t> find_tool(const McpBridge& bridge, std::string_view exposed);
// One function tool per bridged tool, in order.
std::vector<Json> tools_as_functions(const McpBridge& bridge);

// {"ok", "output", "truncated"}: the text blocks of the result, other blocks as a placeholder line,
// cut at 8000 bytes on a character boundary.
runtime::Task<Result<Json>> call_tool_task(McpBridge& bridge, std::string exposed, Json arguments);

// The text of a "tools/call" result as the model sees it (exposed for the call path above).
Json tool_call_output(const Json& result);

}  // namespace quilm::engine::mcp_bridge
