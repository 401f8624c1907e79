// On-demand MCP servers of a run: the agent starts our own executable in its lazy-proxy mode
// ("--mcp-lazy", "--", the real command and its arguments) in place of the server, and the real
// server starts only when it is used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "engine/adapter.h"

namespace quilm::engine::launch {

// One server to mount on demand, as its source defines it.
struct McpLaunchServer {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

struct WrappedCommand {
  std::string command;  // our own executable
  std::vector<std::string> args;
};

// "stdio entry without command" without a command; "resolve own exe for MCP proxy: {error}" when
// /proc/self/exe cannot be read. `self` replaces our own path (tests).
Result<WrappedCommand> lazy_wrapper_entry(const McpLaunchServer& server,
                                          const std::optional<std::string>& self = std::nullopt);

// Writes {"mcpServers": {...}} with each server wrapped, as compact JSON, to
// <app home>/<staging folder>/mcp-on-demand-<uuid>.json (0600: it holds the servers' environment
// values) and answers its path. The caller lists it in the command's staging paths, so it goes on
// every exit path of the run.
Result<std::filesystem::path> on_demand_config_json(const std::vector<McpLaunchServer>& servers,
                                                    std::string_view staging_folder,
                                                    const std::optional<std::string>& self = std::nullopt);

// The mount form the adapters take: {"command", "args", "env"?, "cwd"?}.
McpMount to_mount(const McpLaunchServer& server);
McpLaunchServer from_mount(const McpMount& mount);

}  // namespace quilm::engine::launch
