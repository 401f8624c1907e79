// The mission workbench's runs: ordinary engine runs whose ids start with "mission-" and whose
// events go to "mission-agent://event".
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/task.h"
#include "engine/run_start.h"

namespace quilm::mission {

// The byte prefix "mission-", nothing else.
bool is_mission_run_id(std::string_view id);

}  // namespace quilm::mission

namespace quilm::app::dispatch::mission_commands {

// `mission_agent_start`: a new "mission-<uuid>" run id unless one is given (a given one must
// carry the prefix); no permission mode, so the engine's default applies.
runtime::Task<Result<engine::SendResult>> mission_agent_start(
    engine::EngineServices& services, std::string engine, std::string prompt, std::string workspace_path,
    std::optional<std::string> model, std::optional<std::string> effort,
    std::optional<std::string> provider_id, std::optional<std::string> session_id,
    std::optional<std::string> run_id, std::optional<std::vector<std::string>> allowed_tools);

// `mission_agent_interrupt`: only a mission run id; true when a live run of that id was stopped.
runtime::Task<Result<bool>> mission_agent_interrupt(engine::EngineServices& services, std::string run_id);

}  // namespace quilm::app::dispatch::mission_commands
