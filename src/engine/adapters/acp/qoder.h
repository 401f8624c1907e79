// The Qoder engines (qoder and qoder-cn): the wording of a failed run and the short-lived session
// that lists the models the agent offers.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/acp/session.h"
#include "engine/engine_command.h"

namespace quilm::engine::acp {

// "Qoder {what} `{value}` setup failed: {error}"
std::string setup_failure_text(const std::string& what, const std::string& value, const std::string& error);
// The agent's own error chunks when there are any; else "{method}: {message}" of the agent's error
// reply, or our own text; a blank text falls back on the agent's standard error, then on the text
// as it came.
std::string failure_text(const RpcFailure& error, const std::vector<std::string>& agent_errors,
                         const std::string& stderr_tail);

// The agent command: the program with "--acp", "--permission-mode", "bypass_permissions".
EngineCommand qoder_command(const std::string& program);
// The Qoder program with "--acp", "--permission-mode", "bypass_permissions".
Result<AcpAgentProcess> spawn_qoder(const std::string& program, const std::string& folder);

// Starts the agent in `folder`, "initialize", "session/new", ends the agent; the "session/new" reply.
runtime::Task<Result<Json>> list_models(std::string program, std::string folder);

}  // namespace quilm::engine::acp
