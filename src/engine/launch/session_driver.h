// Session drivers: the engines that drive their own transport (an app server, an ACP agent, a
// local server, the engine host or the HTTP gateway) run each run in a task of their own instead of
// handing an agent's output to the stream reader.
//
// Each engine's module adds its driver under its engine ids to the table that the application puts
// into the engine services at start-up; the run launch looks the driver up by engine id once the
// run is registered. An engine without a driver answers "the {engine} session driver is not
// available in this build" before anything is registered.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "engine/adapter.h"
#include "engine/engine_command.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "engine/run_start.h"

namespace quilm::engine::launch {

class RunCleanupGuard;

// Everything a session driver receives. The driver owns the run from here on: it emits the run's
// events through the run-event dispatcher (ctx), ends them with a terminal event, and at its end
// removes its registry entries with `RunRegistry::remove_run_if_generation(run id, generation)`.
// `cleanup` does the same when the driver's task is dropped for any reason (it ends, fails or is
// aborted), after removing the prepared command's staging files and giving its workspace MCP
// injections back; a driver that needs them until its end keeps `cleanup` alive until then.
struct SessionRun {
  RunContext ctx;  // engine, run id, event sink, registry, Db
  RunSpec spec;
  std::string program;    // the resolved agent program
  EngineCommand command;  // the prepared command (environment, staging paths, injections)
  std::optional<std::string> launch_model;
  std::unique_ptr<EngineAdapter> adapter;
  EngineServices* services = nullptr;  // outlives every run
  std::string workspace_path;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<TaskSlot> task;
  std::uint32_t generation = 0;  // stands in for the process id in the run's registry entries
  std::shared_ptr<RunCleanupGuard> cleanup;
};

// A driver runs the whole run. It is spawned detached on the runtime; its abort handle goes into
// the run's task slot.
using SessionDriver = std::function<runtime::Task<void>(SessionRun)>;

// The drivers by engine id. Filled before the services are shared, read-only afterwards.
struct SessionDrivers {
  std::map<std::string, SessionDriver, std::less<>> by_engine;
  void add(std::string engine, SessionDriver driver) {
    by_engine.insert_or_assign(std::move(engine), std::move(driver));
  }
};
// The driver of an engine id in the services, if any.
std::optional<SessionDriver> session_driver(const EngineServices& services, std::string_view engine);

}  // namespace quilm::engine::launch
