// The engines "claude" and "codebuddy": one print-mode run of the agent program per message, the
// prompt written to its standard input as a stream-json user message, its stream-json output read
// line by line.
//
// Both programs speak the same stream-json dialect, so both adapters read their output with the
// one reader below, each on a `ClaudeStreamState` of its own. A Claude run is pointed at the model
// gateway with the signed-in account's key (in the child's environment only); a CodeBuddy run uses
// the program's own account.
//
// The MCP servers a run asks for itself (the computer-use driver, the memory server of a bot) are
// handed to the program in a private staged file, never as JSON on its command line: the
// computer-use entry carries a per-run token, and command lines are readable by every local user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapter.h"
#include "engine/mcp_servers.h"

namespace quilm::engine {

// What the stream-json reader carries from one output line to the next. The run's single output
// reader is its only user, so it needs no lock.
struct ClaudeStreamState {
  struct Block {
    std::string name;
    std::string partial_input;
    std::optional<std::string> id;
  };
  std::map<std::uint64_t, Block> blocks;                    // tool-use blocks being streamed, by index
  std::unordered_map<std::string, std::string> tool_names;  // tool id -> tool name
  std::unordered_map<std::string, std::string> tool_keys;   // tool id -> the path its input names
  std::optional<std::int64_t> pending_compact_tokens;       // context size after the last compaction
  bool background_task_stopped = false;                     // since the last result
};

namespace claude {

// The total tokens of a model usage entry and its context window.
using ContextWindow = std::pair<std::int64_t, std::int64_t>;

// Among the entries of a "modelUsage" object from `from` on, the one with the largest total of
// those that name a context window (`codebuddy::context_window_field`), starting from `start`; on
// equal totals the later entry wins.
ContextWindow largest_context_window(Json::const_iterator from, Json::const_iterator end,
                                     ContextWindow start);

// One output line (already parsed; null when it is not JSON) into timeline events.
void read_stream_line(ClaudeStreamState& state, const Json* value, std::vector<TimelineEvent>& events);

// MAX_THINKING_TOKENS of an effort: "medium" 16384, "high" 65536, "xhigh" 131072, "max" and
// "ultra" 262144; none for any other.
std::optional<std::string_view> thinking_tokens(std::string_view effort);

// "--add-dir" for each granted folder that is not blank, not the workspace and not given before.
void add_extra_dirs(const RunSpec& spec, EngineCommand& c);

// The command with the run's prompt (and its images) as the first stream-json user message on
// standard input, kept open for more messages or closed after it; a message that cannot be built
// removes the command's staged files and fails with its error.
Result<EngineCommand> with_first_message(const RunSpec& spec, EngineCommand c, bool keep_stdin_open);

// {"command", "args", "env"}: "env" only when the server has variables.
Json mcp_server_json(const McpServerSpec& spec);

// The run's own MCP servers from the application's services: computer use first, then the memory
// server bound to the run's bot ("--bot-id" in its arguments); the first error of a
// description; an empty list when the run asks for neither.
Result<std::vector<McpServerSpec>> run_mcp_servers(const RunSpec& spec, const EngineServices& services);

// Writes {"mcpServers": servers} as compact JSON into a new owner-only file "mcp-<uuid>.json" of
// `dir` (created owner-only when missing); a write that fails removes it again. The written file
// joins `command.staging_paths`, so that it goes with the run whatever happens next, and
// "--mcp-config" and its path are appended to the arguments.
Result<void> stage_mcp_config(const std::filesystem::path& dir, const Json& servers, EngineCommand& command);
// The on-demand servers of a run as a 0600 "--mcp-config" file under <app home>/<staging folder>,
// each wrapped in our lazy proxy.
Result<void> attach_on_demand(EngineCommand& command, const std::vector<McpMount>& servers,
                              std::string_view staging_folder);

}  // namespace claude

namespace codebuddy {

// (total tokens, context window) of a model usage entry whose "contextWindow" is an integer
// above 0; the total adds "inputTokens", "outputTokens", "cacheReadInputTokens" and
// "cacheCreationInputTokens" (a missing one counts 0).
std::optional<claude::ContextWindow> context_window_field(const Json& entry);

}  // namespace codebuddy

// What both engines share: the stream-json reader on a state of the run's own.
class ClaudeStreamEngine : public JsonLineAdapter {
 public:
  using JsonLineAdapter::JsonLineAdapter;
  void parse_parsed_line(std::string_view line, const Json* value, std::vector<TimelineEvent>& events) final;

  const ClaudeStreamState& stream_state() const { return state_; }

 private:
  ClaudeStreamState state_;
};

class ClaudeEngine final : public ClaudeStreamEngine {
 public:
  ClaudeEngine();

  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  // The servers into another private file under claude-staging, with a second "--mcp-config".
  Result<void> attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                 const std::filesystem::path& workspace) override;
};

class CodebuddyEngine final : public ClaudeStreamEngine {
 public:
  CodebuddyEngine();

  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  // The servers into a private file under codebuddy-staging, with "--mcp-config".
  Result<void> attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                 const std::filesystem::path& workspace) override;
};

}  // namespace quilm::engine
