// MCP servers that a run's agent starts itself, as its launcher describes them, and the services of
// the application that describe and inject them. Every launcher of the engine uses these; the
// application fills the services once at start-up (see engine::EngineServices).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "engine/engine_command.h"

namespace quilm::engine {

// One MCP server as an agent's configuration file describes it.
struct McpServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  friend bool operator==(const McpServerSpec&, const McpServerSpec&) = default;
};

// The description of one of the application's own MCP servers (the computer-use driver, the
// memory server). Empty: the build does not carry that server.
using McpServerDescription = std::function<Result<McpServerSpec>()>;

// Writes server entries into <workspace>/.omp/mcp.json under the application-wide injection lock
// and counts them, answering one record per entry written.
using WorkspaceInjector = std::function<Result<std::vector<WorkspaceInjection>>(
    const std::filesystem::path& workspace, const std::vector<McpServerSpec>& specs)>;

inline constexpr std::string_view kComputerUseServerNotInBuild =
    "the computer-use MCP server is not available in this build";
inline constexpr std::string_view kMemoryServerNotInBuild =
    "the memory MCP server is not available in this build";
inline constexpr std::string_view kWorkspaceInjectionNotInBuild =
    "workspace MCP injection is not available in this build";

// The server a description gives, or the text that the build lacks it.
inline Result<McpServerSpec> describe_server(const McpServerDescription& description,
                                             std::string_view missing) {
  if (!description) return fail(std::string(missing));
  return description();
}

}  // namespace quilm::engine
