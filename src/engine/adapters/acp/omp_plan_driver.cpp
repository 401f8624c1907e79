// The OMP plan run task: a fresh ACP session in plan mode whose plan proposal waits for the user's
// decision. Each refusal below protects that wait: without it OMP would carry on by itself.

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/omp_plan.h"
#include "engine/adapters/acp/run_support.h"
#include "engine/stream/dispatcher.h"

namespace quilm::engine::acp {

namespace {

// Walks a new session into plan mode and sends a single prompt, where any step can end the run by
// returning a failure. The setup requests run strictly in order and share the run's cancel flag;
// the prompt goes out only after the mode request has succeeded. What the turn gathers sits in one
// struct owned by the outermost coroutine, because the message handler writes to it during the
// turn and the usage is read from it after the steps have returned.
struct OmpTurn : TurnBase {
  using TurnBase::TurnBase;
  omp_acp::OmpSessionState session;
  std::string session_id;
};

runtime::Task<RpcResult<void>> omp_steps(const launch::SessionRun& run, reader::StreamState& state,
                                         AcpSession& session, OmpTurn& turn) {
  const RunContext& ctx = run.ctx;
  const std::atomic<bool>& cancelled = *run.cancelled;

  Json init_params = kimi_acp::initialize_params();
  // Checked on our own parameters before they are moved into the request, so a refusal here
  // happens before anything is sent.
  if (!omp_acp::declares_elicitation_form(init_params))
    co_return fail(
        "OMP ACP 握手缺少 clientCapabilities.elicitation.form 声明：OMP "
        "未收到声明时会静默自动批准计划（acp-agent.ts:2006-"
        "2007），按失败关闭拒绝启动");
  QCO_RETURN_IF_ERROR(co_await setup_request(session, "initialize", std::move(init_params), cancelled));

  QCO_ASSIGN_OR_RETURN(Json reply, co_await new_session(run, session));
  std::optional<std::string> sid = omp_acp::session_id_of(reply);
  if (!sid) co_return fail("OMP session/new 未返回 sessionId");
  if (!omp_acp::offers_plan_mode(reply))
    co_return fail("OMP 会话未提供 plan 模式（plan.enabled 被关闭），无法进入人工计划审批");
  const std::string session_id = *sid;
  // The handler below reads the id from turn, so it has to be set before the prompt starts.
  turn.session_id = session_id;
  reader::dispatch_run_event(ctx, state, timeline::SessionId{session_id});

  // A missing or blank model sends no request; one that OMP rejects ends the run instead of
  // prompting with a different model.
  if (run.spec.model && !text::trim(*run.spec.model).empty()) {
    RpcResult<Json> set =
        co_await set_config_option(session, session_id, "model", *run.spec.model, cancelled);
    if (!set)
      co_return fail(
          fmt::format("OMP 应用选定模型 `{}` 失败: {}", *run.spec.model, acp::rpc_failure_text(set.error())));
  }
  if (run.spec.effort && !text::trim(*run.spec.effort).empty()) {
    RpcResult<Json> set =
        co_await set_config_option(session, session_id, "thinking", *run.spec.effort, cancelled);
    if (!set)
      co_return fail(fmt::format("OMP 应用推理强度 `{}` 失败: {}", *run.spec.effort,
                                 acp::rpc_failure_text(set.error())));
  }
  RpcResult<Json> moded = co_await set_session_mode(
      session, session_id, engine_traits("omp").session_mode(run.spec.permission), cancelled);
  if (!moded) co_return fail(fmt::format("OMP 进入 plan 模式失败: {}", acp::rpc_failure_text(moded.error())));

  QCO_ASSIGN_OR_RETURN(Json blocks, co_await runtime::on_blocking(acp::prompt_blocks, run.spec.prompt,
                                                                  run.spec.image_paths, run.workspace_path));
  // Captures turn by reference, which holds because run_omp_session owns it and awaits these steps
  // to their end.
  const acp::AgentMessageHandler handler = [&turn](const acp::AcpIncoming& message) {
    return omp_acp::handle_agent_request(turn.ctx, *turn.state, turn.session, turn.workspace, turn.session_id,
                                         message);
  };
  // The context window goes in by reference: a usage update during the turn can still fill it, and
  // it is read only once the result is in.
  co_return co_await prompt_and_report(run, state, session, session_id, std::move(blocks), handler,
                                       engine_traits("omp"), turn.session.context_window,
                                       turn.session.last_usage);
}

}  // namespace

runtime::Task<void> run_omp_session(launch::SessionRun run) {
  reader::StreamState state(run.spec.session_id);
  OmpTurn turn(run, state);
  if (run.spec.session_id) {
    // OMP keeps its approval point in memory only: a loaded session has nothing to wait on.
    std::optional<AcpSession> none;
    std::string refusal =
        "OMP ACP 计划会话必须从全新会话开始：审批点（planModeState 与 proposal "
        "handler）是纯内存状态，session/load "
        "不会重新注册（acp-agent.ts:670-736 vs "
        "1844-1866），恢复的会话没有可核验的人工等待点。请开新会话发起计划请求。";
    const RunEnd how;
    const std::optional<Json> no_usage;
    // No process was started, so finish_run gets an empty session and skips the shutdown, yet
    // still reports the refusal and removes the run from the registry.
    co_await finish_run(run, state, none, std::move(refusal), no_usage, how);
    co_return;
  }
  const RunEnd how;
  const SessionSteps steps = [&](AcpSession& session) { return omp_steps(run, state, session, turn); };
  // The usage is passed as a reference into turn, so finish_run sees what the steps stored there
  // and not the empty value of this moment.
  co_await drive_started_session(run, state, steps, turn.session.last_usage, how);
}

}  // namespace quilm::engine::acp
