// The run task of the engine "api": one turn against the model gateway wrapped with the MCP bridge,
// the final run events and the removal of the run's registry entries.
//
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/task.h"
#include "engine/mcp/bridge.h"
#include "engine/memory_services.h"
#include "engine/run_events.h"

namespace quilm::engine::openai_api {

// One run of the engine "api" as its run task receives it.
struct ApiRun {
  RunContext ctx;  // engine, run id, sink, registry, db
  std::string workspace_path;
  std::string prompt;
  std::optional<std::string> session_id;  // the session the run started with
  std::uint32_t generation = 0;           // the run's process id value in the registry
  std::vector<std::string> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::shared_ptr<std::atomic<bool>> cancelled;  // the run's interrupt flag
  MemoryServices memory;                         // the engine services' memory store
  // The engine services' skill store install (the install_skill tool); empty: not available.
  std::function<Result<Json>(const std::string& slug)> install_skill;
};

// What a turn runner gets: the run, its event stream state and the bridge of this turn.
struct ApiTurn {
  const ApiRun& run;
  reader::StreamState& state;
  mcp_bridge::McpBridge& bridge;
};
using TurnRunner = std::function<runtime::Task<Result<void>>(ApiTurn&)>;

// The gateway turn of the engine "api" (engine/adapters/api/turn.h) with the default options.
runtime::Task<Result<void>> run_api_turn(ApiTurn& turn);

struct ApiTaskOptions {
  mcp_bridge::LoadOptions load;
  mcp_bridge::ConnectOptions connect;
  TurnRunner turn;  // empty: run_api_turn
};

// Loads and connects the MCP servers, runs the turn, closes the bridge, emits "error" (for a failed
// turn) and "done" (unless the stream already ended or failed), and removes the run's registry
// entries under the run id, the current and the starting session id, by generation.
runtime::Task<void> run_api_task(ApiRun run, ApiTaskOptions options);

}  // namespace quilm::engine::openai_api
