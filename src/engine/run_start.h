// The entry of every engine run: the arguments of `send_message`, the shared run request of chat,
// mission and plugin runs, the answer, and the services of the application that runs reach.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/answers.h"
#include "engine/engine_adapters.h"
#include "engine/launch/hooks.h"
#include "engine/mcp_servers.h"
#include "engine/memory_services.h"
#include "engine/prompt_contributions.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "settings/fwd.h"

namespace quilm::engine {

// The arguments of `send_message`, in declaration order (which the array form follows).
struct SendMessageArgs {
  std::optional<std::string> run_id;
  std::string engine;
  std::string workspace_path;
  std::optional<std::string> session_id;
  std::string prompt;
  std::vector<PromptContribution> prompt_contributions;
  std::optional<bool> native_compact;
  std::optional<std::vector<std::string>> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::optional<std::string> provider_id;
  std::optional<bool> computer_use;
  std::optional<std::string> memory_bot;
};
QUILM_JSON_RECORD(SendMessageArgs);

// The answer of a run start: the run that carries the message and the session, when known.
struct SendResult {
  std::string run_id;
  std::optional<std::string> session_id;
  friend bool operator==(const SendResult&, const SendResult&) = default;
};
QUILM_JSON_RECORD(SendResult);

class Launcher;
namespace launch {
struct SessionDrivers;  // engine/launch/session_driver.h
struct OutputReader;    // engine/launch/run_launch.h
}  // namespace launch

// Everything the engine reaches of the application, and everything it calls out through: the run
// registry, the three run sinks, the app database, and the services of the parts of the
// application that live above the engine core. The application fills one value at start-up (in
// src/app/engine_services.cpp, the one place where the engine is wired) and keeps it until exit;
// tests build their own. An empty slot makes the step that needs it answer an honest "… is not
// available in this build".
struct EngineServices {
  std::shared_ptr<RunRegistry> runs = RunRegistry::create();
  std::shared_ptr<RunSink> engine_events;         // "engine://event": chat runs of the front end
  std::shared_ptr<RunSink> plugin_agent_events;   // "plugin-agent://event"
  std::shared_ptr<RunSink> mission_agent_events;  // "mission-agent://event"
  std::shared_ptr<db::Db> db;
  // The step that turns a reserved run into a running agent; null means engine::launch_run.
  std::shared_ptr<Launcher> launcher;
  // The drivers of the engines that drive their own transport, by engine id.
  std::shared_ptr<const launch::SessionDrivers> session_drivers;
  // The reader of a command-line run's output; null means the stream reader.
  std::shared_ptr<const launch::OutputReader> output_reader;
  // Providers, channel configuration, the Claude model table, the release of workspace MCP entries.
  launch::LaunchHooks hooks;
  // The frame builders of parked questions, by route key ("kimiAcp", "codexApp", "extui", ...).
  AnswerBuilders answer_builders;
  // The task list a tool call's input expresses (the transcript extraction's reader).
  tool::InputTodosReader input_todos = nullptr;
  // The user profile of the memory store, for the api engine's memory tools.
  MemoryServices memory;
  // Puts MCP server entries into a workspace's .omp/mcp.json.
  WorkspaceInjector workspace_injector;
  // The application's own MCP servers, as launchers hand them to agents.
  McpServerDescription computer_use_server;
  McpServerDescription memory_server;
  // Installs one skill of the skill store by its slug (the api engine's install_skill tool); runs
  // blocking work, so callers run it on the blocking pool.
  std::function<Result<Json>(const std::string& slug)> install_skill;
  // What the core reaches of the engine adapters (the adapter of an engine id, engine-specific
  // launch steps, answer routes): engine/engine_adapters.h.
  EngineAdapters adapters;
};

// The input of engine::start_run, shared by send_message, mission runs and plugin runs. Its sink
// decides the run's event name.
struct RunRequest {
  std::string engine;
  std::string workspace_path;
  std::string prompt;
  std::vector<PromptContribution> prompt_contributions;
  std::optional<std::string> session_id;
  std::optional<std::vector<std::string>> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::optional<std::string> provider_id;
  std::optional<std::string> run_id;
  std::optional<std::string> memory_bot;
  // The per-call tool constraints (mission runs set them; never send_message).
  std::optional<std::vector<std::string>> allowed_tools;
  EngineServices* services = nullptr;
  std::shared_ptr<RunSink> sink;
  bool native_compact = false;
  bool computer_use = false;

  // The launch key of the request as sent (computer use off: reuse never happens with it on).
  LaunchKey launch_key() const;
};

// Whether the text can be a run id: 1 to 128 ASCII letters, digits, "-" and "_".
bool is_valid_run_id(std::string_view id);

}  // namespace quilm::engine
