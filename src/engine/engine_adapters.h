// What the engine core reaches of its adapters (src/engine/adapters/, a library built on top of the
// core). The core never includes an adapter: where a step of the core needs one engine's own code
// (the adapter of an engine id, the Hermes remote command, the pi family's models file, the answer
// routes that are not a frame on standard input, the DSH host), it calls through this value. The
// adapters library fills one (adapters::engine_adapters, engine/adapters/wiring.h), the application
// puts it into its engine services at start-up, and tests do the same. An empty slot makes the
// step that needs it answer an honest "… is not available in this build".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/answers.h"
#include "engine/engine_command.h"
#include "engine/fwd.h"

namespace quilm::engine {

struct EngineAdapters {
  // The adapter of an engine id (exact match), or none for an unknown id.
  std::function<std::unique_ptr<EngineAdapter>(std::string_view engine_id)> engine_for;
  // The engine list of `list_engines` (blocking: settings, the provider store, program search).
  std::function<Result<Json>()> engine_list;
  // The Hermes command of a remote run, whose prompt travels on standard input.
  std::function<Result<EngineCommand>(const RunSpec& spec, const std::string& program)> hermes_remote_command;
  // The pi family's models file of an engine (none when the engine has none).
  std::function<std::optional<std::filesystem::path>(std::string_view engine)> pi_models_file;
  // The variables the providers of that models file read their keys from.
  std::function<std::vector<std::string>(std::string_view engine, std::string_view text)> pi_models_variables;
  // The served-models file of a pi-family run that loads the ask bridge (none otherwise or when it
  // cannot be made).
  std::function<std::optional<std::filesystem::path>(std::string_view engine, const RunSpec& spec,
                                                     std::string_view run_id)>
      pi_served_models_file;
  // One RPC to the engine host at an origin (the DSH host): the plan decisions' "http" route.
  std::function<runtime::Task<Result<void>>(std::string origin, std::string path, Json payload)> host_request;
  // The answer routes that the engine's own code delivers.
  AnswerDeliverers answer_deliverers;
};

}  // namespace quilm::engine
