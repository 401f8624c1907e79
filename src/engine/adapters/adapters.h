// The engine adapters whose code lives in the engine core: agy, the Codex exec mode, the kimi and
// minimax print modes, the grok print-mode parser and the pi family's MCP attachment.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/adapter.h"
#include "engine/adapters/pi/pi_family.h"

namespace quilm::engine {

// ---- agy ----

class AgyEngine final : public JsonLineAdapter {
 public:
  AgyEngine();
  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override;
};

// The effort to pass: the trimmed effort (none when blank); none as well when the model's name
// already fixes the effort (it ends in "-high", "-medium" or "-low", any case).
std::optional<std::string> agy_effort(const std::optional<std::string>& effort,
                                      const std::optional<std::string>& model);

// ---- codex ----

// The Codex adapter's exec mode ("codex exec --json"), used where the app server cannot run (a
// WSL-over-SSH workspace), and the MCP servers of a run as configuration overrides.
class CodexEngine final : public JsonLineAdapter {
 public:
  // `self_program`: our own executable, through which MCP servers are started lazily
  // ("--mcp-lazy -- <command> <args>"); none means the running executable.
  explicit CodexEngine(std::optional<std::string> self_program = std::nullopt);
  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  Result<EngineCommand> build_session_command(const RunSpec& spec, const std::string& program) override;
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override;
  // The session start and the completed items (nearly every line of a turn) are read in place;
  // the rest go to parse_parsed_line.
  bool parse_line_view(std::string_view line, const json::FastValue& value,
                       std::vector<TimelineEvent>& events) override;
  // Each server whose name is a name token and that has a command becomes "-c" overrides of its
  // command and arguments (run through our lazy launcher). Its environment values go into the
  // agent's own environment, named by mcp_servers.<name>.env_vars so that Codex forwards exactly
  // those: a per-run token on a command line would be readable by every local user. A server
  // whose variables would change a value the agent already gets is skipped. Never fails.
  Result<void> attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                 const std::filesystem::path& workspace) override;
  PlanApproval plan_approval() const override;

 private:
  std::optional<std::string> self_program_;
};

// The text of a failed turn: "error.message", or "error" when it is a text, else "message", else
// "codex turn failed".
std::string codex_error_message(const Json& line);

// The text as a JSON (and TOML basic) string literal.
std::string json_quote(std::string_view text);

// Letters, digits, "-" and "_" only (and not empty).
bool is_name_token(std::string_view text);

// ---- kimi, minimax ----

class KimiEngine final : public JsonLineAdapter {
 public:
  KimiEngine();
  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  Result<EngineCommand> build_session_command(const RunSpec& spec, const std::string& program) override;
  // The print-mode command; `with_model` false for runs on a provider channel, whose model the
  // channel's environment names.
  Result<EngineCommand> build_print_command(const RunSpec& spec, const std::string& program, bool with_model);
  Result<EngineCommand> build_channel_cli_command(const RunSpec& spec, const std::string& program) override {
    return build_print_command(spec, program, false);
  }
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override;
};

class MinimaxEngine final : public JsonLineAdapter {
 public:
  MinimaxEngine();
  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  Result<EngineCommand> build_session_command(const RunSpec& spec, const std::string& program) override;
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override;
};

// ---- grok ----

class GrokEngine final : public JsonLineAdapter {
 public:
  GrokEngine();
  // The print mode of remote runs; a new run's session id is chosen here (`EngineCommand::session_id`),
  // a prompt with images goes into a private file in the grok staging folder.
  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  Result<EngineCommand> build_session_command(const RunSpec& spec, const std::string& program) override;
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override;
  PlanApproval plan_approval() const override;
};

}  // namespace quilm::engine
