// The Qoder run task: the agent started in its ACP mode with full access, the handshake, the
// agent's session created or resumed, model, effort and mode applied, one prompt turn, the end.

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/acp/qoder.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/run_support.h"
#include "engine/adapters/acp/updates.h"
#include "engine/resolve.h"
#include "engine/stream/dispatcher.h"
#include "engine/stream/tail.h"
#include "engine/timeline.h"

namespace quilm::engine {

namespace acp {

using namespace std::chrono_literals;

// Runs one Qoder prompt turn from the spawn to the run's end and, separately, asks a short-lived
// agent for its session reply. The run coroutine owns the stream state, the turn's data and the
// session; the steps coroutine borrows them and returns at the first failure. Requests go out in
// the order initialize, session, model, effort, mode, prompt, since those after the session
// request carry its id. When a step fails, the agent is ended first so that its error output can
// serve the message. Success or failure, finish_run closes the run.
std::string setup_failure_text(const std::string& what, const std::string& value, const std::string& error) {
  return fmt::format("Qoder {} `{}` setup failed: {}", what, value, error);
}

// Takes the first source that says something. Error chunks win over everything else and are joined
// one per line; without them, an error reply to "session/new" with the message "denied" becomes
// "session/new: denied".
std::string failure_text(const RpcFailure& error, const std::vector<std::string>& agent_errors,
                         const std::string& stderr_tail) {
  if (!agent_errors.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < agent_errors.size(); ++i) {
      if (i) joined += '\n';
      joined += agent_errors[i];
    }
    return joined;
  }
  const RpcError* rpc = error.rpc();
  std::string message = rpc ? fmt::format("{}: {}", rpc->method, rpc->message) : *error.text();
  // The form built from an error reply contains a colon and so is never blank; this branch serves
  // failures that are plain text. The tail passes through mask_secrets before it becomes part of
  // the run's message.
  if (text::trim(message).empty()) {
    std::string tail(text::trim(stderr_tail));
    return tail.empty() ? rpc_failure_text(error) : reader::mask_secrets(tail);
  }
  return message;
}

EngineCommand qoder_command(const std::string& program) {
  resolve::Command base = resolve::command_for_program(program);
  EngineCommand c;
  c.program = base.program;
  c.args = base.args;
  // Appended after the arguments of the resolved command, so whatever the program needs to start
  // stays in front of the agent's flags.
  for (const char* a : {"--acp", "--permission-mode", "bypass_permissions"}) c.args.emplace_back(a);
  return c;
}

Result<AcpAgentProcess> spawn_qoder(const std::string& program, const std::string& folder) {
  return spawn_acp_agent(qoder_command(program), program, folder);
}

// The strings are taken by value so that they live in the coroutine frame across the waits. The
// cancel flag here stays false, so only the time limits bound the two requests: 15 and 90 seconds,
// 105 together.
runtime::Task<Result<Json>> list_models(std::string program, std::string folder) {
  AcpSession session;
  QCO_ASSIGN_OR_RETURN(session.process, co_await runtime::on_blocking(spawn_qoder, program, folder));
  const std::atomic<bool> never{false};
  const AgentMessageHandler handler = default_handler(nullptr, folder);
  const std::optional<std::string> no_session;
  RpcResult<Json> reply =
      co_await request_and_wait(session, "initialize", initialize_params(), 15s, never, handler, no_session);
  if (reply) {
    Json params = Json::object();
    params["cwd"] = folder;
    params["mcpServers"] = Json::array();
    reply =
        co_await request_and_wait(session, "session/new", std::move(params), 90s, never, handler, no_session);
  }
  // Reached after a failed request too, so the agent is ended before either return below.
  co_await terminate_child(session.process);
  if (!reply) co_return fail(rpc_failure_text(reply.error()));
  co_return std::move(*reply);
}

}  // namespace acp

namespace acp {

using namespace std::chrono_literals;

namespace {

// Owned by run_qoder_session and not by the steps, so that the error chunks and the usage can
// still be read after the steps have failed.
struct QoderRun {
  AcpSessionState updates;
  std::optional<Json> last_usage;
};

runtime::Task<RpcResult<void>> qoder_session_steps(const launch::SessionRun& run, reader::StreamState& state,
                                                   AcpSession& session, QoderRun& q) {
  const RunContext& ctx = run.ctx;
  const std::atomic<bool>& cancelled = *run.cancelled;
  const std::string& cwd = run.workspace_path;
  // Updates during the setup are dropped; permission and file requests are answered.
  const acp::AgentMessageHandler setup = acp::default_handler(nullptr, cwd);
  const std::optional<std::string> no_session;

  QCO_RETURN_IF_ERROR(co_await acp::request_and_wait(session, "initialize", acp::initialize_params(), 15s,
                                                     cancelled, setup, no_session));

  Json params = Json::object();
  params["cwd"] = cwd;
  params["mcpServers"] = Json::array();
  // A placeholder that both branches overwrite; the reply has to outlive them because the session
  // id and the current mode are read from it further down.
  RpcResult<Json> reply = fail("");
  if (run.spec.session_id) {
    params["sessionId"] = *run.spec.session_id;
    reply = co_await acp::request_and_wait(session, "session/resume", std::move(params), 30s, cancelled,
                                           setup, no_session);
  } else {
    reply = co_await acp::request_and_wait(session, "session/new", std::move(params), 90s, cancelled, setup,
                                           no_session);
  }
  if (!reply) co_return std::unexpected(std::move(reply).error());
  std::optional<std::string> sid = acp::session_id_of_reply(*reply);
  // A resume reply without an id leaves the requested id in force. A new session has no such
  // fallback and fails.
  if (!sid) sid = run.spec.session_id;
  if (!sid) co_return fail("Qoder session handshake returned no sessionId");
  const std::string session_id = *sid;
  reader::dispatch_run_event(ctx, state, timeline::SessionId{session_id});

  if (run.spec.model && !text::trim(*run.spec.model).empty()) {
    // The trimmed value is what gets sent: " fast " goes out as "fast", and a blank one sends no
    // request at all.
    const std::string model(text::trim(*run.spec.model));
    Json p = Json::object();
    p["sessionId"] = session_id;
    p["modelId"] = model;
    auto r = co_await acp::request_and_wait(session, "session/set_model", std::move(p), 15s, cancelled, setup,
                                            no_session);
    // Turned into plain text here, so failure_text later uses this sentence as it stands instead
    // of building one from the method name. Error chunks from the agent would still take
    // precedence.
    if (!r) co_return fail(acp::setup_failure_text("model", model, acp::rpc_failure_text(r.error())));
  }
  if (run.spec.effort && !text::trim(*run.spec.effort).empty()) {
    const std::string effort(text::trim(*run.spec.effort));
    Json p = Json::object();
    p["sessionId"] = session_id;
    p["configId"] = "reasoning_effort";
    p["value"] = effort;
    auto r = co_await acp::request_and_wait(session, "session/set_config_option", std::move(p), 15s,
                                            cancelled, setup, no_session);
    if (!r)
      co_return fail(acp::setup_failure_text("reasoning effort", effort, acp::rpc_failure_text(r.error())));
  }
  // Judged by the reply that opened the session; if it already shows the bypass mode, the request
  // is skipped.
  if (!acp::is_bypass_mode_current(*reply)) {
    Json p = Json::object();
    p["sessionId"] = session_id;
    p["modeId"] = acp::engine_traits("qoder").session_mode(run.spec.permission);
    QCO_RETURN_IF_ERROR(co_await acp::request_and_wait(session, "session/set_mode", std::move(p), 15s,
                                                       cancelled, setup, no_session));
  }

  QCO_ASSIGN_OR_RETURN(Json blocks, acp::prompt_blocks(run.spec.prompt, run.spec.image_paths, cwd));
  // Holds references to state and q, so it must not outlive this coroutine's callers; the prompt
  // turn is awaited below, which keeps them alive.
  auto on_update = [&ctx, &state, &q](const Json& p) { acp::map_tool_result(ctx, state, q.updates, p); };
  const acp::AgentMessageHandler turn = acp::default_handler(on_update, cwd);
  co_return co_await prompt_and_report(run, state, session, session_id, std::move(blocks), turn,
                                       acp::engine_traits("qoder"), std::nullopt, q.last_usage);
}

}  // namespace

runtime::Task<void> run_qoder_session(launch::SessionRun run) {
  reader::StreamState state(run.spec.session_id);
  QoderRun q;
  std::optional<acp::RpcFailure> failure;
  std::optional<AcpSession> session;
  // Refused before a process exists. The session stays empty, and finish_run only reports the
  // failure and cleans up.
  if (is_qoder_binary(run.program)) {
    failure = "qoderBin must point to qodercli, not the Qoder IDE launcher (`qoder`)";
  } else {
    EngineCommand command = acp::qoder_command(run.program);
    Result<AcpSession> started = co_await start_session(run, command, run.program);
    if (!started) {
      failure = std::move(started).error();
    } else {
      session.emplace(std::move(*started));
      acp::RpcResult<void> done = co_await qoder_session_steps(run, state, *session, q);
      if (!done) {
        // The agent's last words explain a failure best once it has ended.
        co_await acp::terminate_child(session->process);
        std::string tail = co_await stderr_text(*session);
        // The wording is settled here, where the error chunks and the tail are both at hand;
        // finish_run is told below not to refine it again.
        failure = acp::failure_text(done.error(), q.updates.agent_errors, tail);
      }
    }
  }
  RunEnd how;
  how.refine_with_stderr = false;
  how.settle_questions = false;
  // finish_run looks at this flag only inside its settle_questions branch, so it has no effect
  // while that one is false.
  how.expire_plan_reviews = false;
  co_await finish_run(run, state, session, std::move(failure), q.last_usage, how);
}

}  // namespace acp
}  // namespace quilm::engine
