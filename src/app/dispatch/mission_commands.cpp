#include "app/dispatch/mission_commands.h"

#include <fmt/format.h>

#include "core/ids.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/registry.h"
#include "engine/tasks.h"

namespace quilm::mission {

bool is_mission_run_id(std::string_view id) { return id.starts_with("mission-"); }

}  // namespace quilm::mission

namespace quilm::app::dispatch::mission_commands {

namespace {

// The id as a JSON string: quotes, backslashes and control characters escaped, so a line feed in
// an id cannot forge a second line of the message.
std::string json_quoted(std::string_view id) {
  std::string out;
  json::append_quoted(out, id);
  return out;
}

}  // namespace

runtime::Task<Result<engine::SendResult>> mission_agent_start(
    engine::EngineServices& services, std::string engine, std::string prompt, std::string workspace_path,
    std::optional<std::string> model, std::optional<std::string> effort,
    std::optional<std::string> provider_id, std::optional<std::string> session_id,
    std::optional<std::string> run_id, std::optional<std::vector<std::string>> allowed_tools) {
  if (!run_id) {
    run_id = "mission-" + ids::uuid_v4();
  } else if (!mission::is_mission_run_id(*run_id)) {
    co_return fail(fmt::format("run id {} is not a mission run id", json_quoted(*run_id)));
  }
  engine::RunRequest request;
  request.engine = std::move(engine);
  request.workspace_path = std::move(workspace_path);
  request.prompt = std::move(prompt);
  request.session_id = std::move(session_id);
  request.model = std::move(model);
  request.effort = std::move(effort);
  request.provider_id = std::move(provider_id);
  request.run_id = std::move(run_id);
  request.allowed_tools = std::move(allowed_tools);
  request.services = &services;
  request.sink = services.mission_agent_events;
  // A named request, not a temporary inside the co_await (g++ 12 would destroy it twice).
  co_return co_await engine::start_run(std::move(request));
}

runtime::Task<Result<bool>> mission_agent_interrupt(engine::EngineServices& services, std::string run_id) {
  if (!mission::is_mission_run_id(run_id))
    co_return fail(fmt::format("run id {} not owned by the mission workbench", json_quoted(run_id)));
  // Only the run whose run id is this one: a chat session filed under a key that looks like a
  // mission id must not be stopped through here.
  auto work = [registry = services.runs, id = std::move(run_id)]() -> Result<bool> {
    try {
      return registry->interrupt_run(id);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  co_return co_await runtime::on_blocking(std::move(work));
}

}  // namespace quilm::app::dispatch::mission_commands
