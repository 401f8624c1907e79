// Launch preparation: one run request becomes everything the run needs to start its agent.
//
// It refuses what the engine cannot serve (with the texts the user sees as the error of the
// message), fills the model, effort and service tier in from the settings, applies the chosen
// provider's environment, stages the private channel configuration of the engines that need one,
// and for "claude" works out the model the run will report. It starts no process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapter.h"
#include "engine/engine_command.h"
#include "engine/fwd.h"
#include "engine/launch/hooks.h"
#include "engine/prompt_contributions.h"
#include "settings/fwd.h"

namespace quilm::engine {

// What launch preparation is given, from the run request and the run's transport.
struct PrepareInput {
  std::string engine;
  std::string workspace;
  std::optional<std::string> session_id;
  std::string prompt;
  std::vector<PromptContribution> contributions;
  bool native_compact = false;
  std::optional<std::vector<std::string>> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::vector<std::string> granted_roots;
  std::optional<std::string> provider_id;
  bool computer_use = false;
  std::optional<std::string> memory_bot;
  std::optional<std::vector<std::string>> tool_constraints;
  bool remote = false;
  // The application's services (hooks, MCP servers, workspace injector); none: every one is empty.
  const EngineServices* services = nullptr;
};

// The result: the checked run, the program, the command, the model the run reports (only
// "claude" has one) and the engine's adapter, owned by the run from here on.
struct PreparedLaunch {
  RunSpec spec;
  std::string program;
  EngineCommand command;
  std::optional<std::string> launch_model;
  std::unique_ptr<EngineAdapter> adapter;
};

// Blocking (settings, provider store, staging writes). On a staging failure everything already
// staged is removed and the command's injections are released before the error is returned.
Result<PreparedLaunch> prepare_launch(PrepareInput input);

// The granted roots a run may also reach: trimmed, absolute only, at most 32, in their order.
std::vector<std::filesystem::path> granted_extra_dirs(const std::vector<std::string>& roots);

// The checks and completions of the run description (plan, remote memory, tool constraints, model,
// effort, session, prompt, service tier, permission, granted folders, computer use, memory bot)
// for an engine's adapter, the settings and the chosen provider with its launch environment.
Result<RunSpec> check_run_spec(const PrepareInput& input, const EngineAdapter& adapter,
                               const settings::AppSettings& settings, const std::optional<Json>& provider,
                               const launch::EnvMap& env);

// The tool constraints of an isolated read-only plugin run: none when not read-only and for
// "codex"; ["read", "grep", "find", "ls"] for "pi"; an error for any other engine.
Result<std::optional<std::vector<std::string>>> plugin_read_only_tools(std::string_view engine,
                                                                       bool read_only);

}  // namespace quilm::engine
