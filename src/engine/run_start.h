// The entry of every engine run: the arguments of `send_message`, the shared run request of chat,
// mission and plugin runs, the answer, and the services of the application that runs reach.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/prompt_contributions.h"
#include "engine/registry.h"
#include "engine/run_events.h"

namespace quilm::db {
class Db;
}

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

// What the engine core uses of the application: the run registry, the three run sinks and the app
// database. Built once by the application's setup and alive until exit.
struct EngineServices {
  std::shared_ptr<RunRegistry> runs = RunRegistry::create();
  std::shared_ptr<RunSink> engine_events;         // "engine://event": chat runs of the front end
  std::shared_ptr<RunSink> plugin_agent_events;   // "plugin-agent://event"
  std::shared_ptr<RunSink> mission_agent_events;  // "mission-agent://event"
  std::shared_ptr<db::Db> db;
  // The step that turns a reserved run into a running agent; null means engine::launch_run.
  std::shared_ptr<Launcher> launcher;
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
