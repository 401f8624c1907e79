// Pieces every ACP run task shares: starting the agent off the runtime threads, and the end of a
// run (ending the agent, wording the failure, settling what is still parked, the terminal event,
// the registry entries).
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/session.h"
#include "engine/launch/session_driver.h"
#include "engine/run_events.h"

namespace quilm::engine::acp {

using jsonrpc::RpcError;
using jsonrpc::RpcFailure;
using jsonrpc::RpcResult;

// spawn_acp_agent on the blocking pool, then the input filed on the run's entries so that the
// user's answers reach this agent.
runtime::Task<Result<acp::AcpSession>> start_session(const launch::SessionRun& run,
                                                     const EngineCommand& command,
                                                     const std::string& program_name);

// What the handlers of a run's prompt turn work on: the run's context, its stream state and the
// workspace the agent's requests are answered in.
struct TurnBase {
  TurnBase(const launch::SessionRun& run, reader::StreamState& stream)
      : ctx(run.ctx), state(&stream), workspace(run.workspace_path) {}
  RunContext ctx;
  reader::StreamState* state;
  std::string workspace;
};

struct RunEnd {
  bool refine_with_stderr = true;   // the error reply shortened, else the agent's standard error
  bool settle_questions = true;     // parked questions settled
  bool expire_plan_reviews = true;  // pending plan reviews expired
};

// The end of an ACP run, after its session's work ended with `failure` or without one.
runtime::Task<void> finish_run(const launch::SessionRun& run, reader::StreamState& state,
                               std::optional<acp::AcpSession>& session, std::optional<RpcFailure> failure,
                               const std::optional<Json>& last_usage, RunEnd how);

// The whole of a run that needs a started agent: start it with the run's command, run `steps` on
// its session, then end the run with what `steps` failed with and the usage `last_usage` holds
// by then.
using SessionSteps = std::function<runtime::Task<RpcResult<void>>(acp::AcpSession&)>;
runtime::Task<void> drive_started_session(const launch::SessionRun& run, reader::StreamState& state,
                                          const SessionSteps& steps, const std::optional<Json>& last_usage,
                                          RunEnd how);

// A request of the session's setup ("initialize", a setting): nothing the agent sends meanwhile
// is answered, 15 s at most; the reply's result.
runtime::Task<RpcResult<Json>> setup_request(acp::AcpSession& session, std::string method, Json params,
                                             const std::atomic<bool>& cancelled);

// "session/set_config_option" {sessionId, configId, value} with the setup handler (nothing
// answered) and the setup time limit; the reply's result.
runtime::Task<RpcResult<Json>> set_config_option(acp::AcpSession& session, const std::string& session_id,
                                                 const std::string& config_id, const std::string& value,
                                                 const std::atomic<bool>& cancelled);

// "session/load" of the session the run names, {cwd, mcpServers: [], sessionId}, with the setup
// handler (nothing answered) and 30 s.
runtime::Task<RpcResult<Json>> load_session(const launch::SessionRun& run, acp::AcpSession& session);
// "session/new" {cwd, mcpServers: []} and `extra` (members added after those), the same way with 90 s.
runtime::Task<RpcResult<Json>> new_session(const launch::SessionRun& run, acp::AcpSession& session,
                                           Json extra = Json::object());

// "session/set_mode" {sessionId, modeId} the same way.
runtime::Task<RpcResult<Json>> set_session_mode(acp::AcpSession& session, const std::string& session_id,
                                                const std::string& mode_id,
                                                const std::atomic<bool>& cancelled);

// The run's prompt turn: "session/prompt" {sessionId, prompt: blocks}, `handler` answering what the
// agent sends meanwhile, then the usage of its result reported as report_result_usage does, with
// `context_window` as the updates of the turn have left it.
runtime::Task<RpcResult<void>> prompt_and_report(const launch::SessionRun& run, reader::StreamState& state,
                                                 acp::AcpSession& session, const std::string& session_id,
                                                 Json blocks, const acp::AgentMessageHandler& handler,
                                                 const EngineTraits& traits,
                                                 const std::optional<std::int64_t>& context_window,
                                                 std::optional<Json>& last_usage);

// The usage the engine's agent reports in the prompt turn's result (`traits`' reading), shown as the
// run's usage and kept as its last. `context_window` is what the run's updates reported.
void report_result_usage(const EngineTraits& traits, const RunContext& ctx, reader::StreamState& state,
                         const Json& result, std::optional<std::int64_t> context_window,
                         std::optional<Json>& last_usage);
// The same for the params of a "session/update" notification, for engines whose updates carry usage.
void report_update_usage(const EngineTraits& traits, const RunContext& ctx, reader::StreamState& state,
                         const Json& params, std::optional<Json>& last_usage);

// The agent's standard error so far, trimmed of nothing (callers trim); waits briefly for the
// stderr reader to catch up with an agent that has ended.
runtime::Task<std::string> stderr_text(const acp::AcpSession& session);

}  // namespace quilm::engine::acp
