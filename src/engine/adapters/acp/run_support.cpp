// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/acp/run_support.h"

#include <set>

#include "core/runtime_asio.h"
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/stream/dispatcher.h"

namespace quilm::engine::acp {

namespace {
// Carries the engine-independent parts of an ACP run: spawning the agent, the setup requests, the
// prompt turn with its usage reports, and the end of the run. drive_started_session strings them
// together around a caller's steps, while a caller with its own flow can use the pieces directly.
// Setup requests pass through one helper that fixes the message handler and takes the time limit.
// Both flows are meant to end in finish_run, which stops the agent, settles what is still open and
// closes the event stream.
Result<acp::AcpAgentProcess> spawn_blocking(EngineCommand command, std::string name, std::string cwd) {
  return acp::spawn_acp_agent(command, name, cwd);
}
}  // namespace

// The agent's input is attached to the registry under the run id only once the process exists, so
// a failed spawn leaves the registry untouched.
runtime::Task<Result<acp::AcpSession>> start_session(const launch::SessionRun& run,
                                                     const EngineCommand& command,
                                                     const std::string& program_name) {
  Result<acp::AcpAgentProcess> process =
      co_await runtime::on_blocking(spawn_blocking, command, program_name, run.workspace_path);
  if (!process) co_return fail(std::move(process).error());
  acp::AcpSession session;
  session.process = std::move(*process);
  if (run.ctx.registry) run.ctx.registry->attach_input(run.ctx.run_id, session.process.input);
  co_return session;
}

namespace {
Json session_base(const launch::SessionRun& run) {
  return Json{{"cwd", run.workspace_path}, {"mcpServers", Json::array()}};
}

// Messages that arrive while a setup request waits go to the ignoring handler. No session id is
// passed, because the requests that open a session run before one is known.
runtime::Task<RpcResult<Json>> open_request(acp::AcpSession& session, std::string method, Json params,
                                            std::chrono::seconds limit, const std::atomic<bool>& cancelled) {
  const acp::AgentMessageHandler ignore = acp::ignore_all_handler();
  const std::optional<std::string> no_session;
  co_return co_await acp::request_and_wait(session, std::move(method), std::move(params), limit, cancelled,
                                           ignore, no_session);
}

}  // namespace

// Fixes the limit at 15 seconds. Loading and creating a session bypass this function to get longer
// ones, 30 and 90 seconds.
runtime::Task<RpcResult<Json>> setup_request(acp::AcpSession& session, std::string method, Json params,
                                             const std::atomic<bool>& cancelled) {
  co_return co_await open_request(session, std::move(method), std::move(params), std::chrono::seconds(15),
                                  cancelled);
}

// Requires run.spec.session_id to be set; the caller has to test it first.
runtime::Task<RpcResult<Json>> load_session(const launch::SessionRun& run, acp::AcpSession& session) {
  Json params = session_base(run);
  params["sessionId"] = *run.spec.session_id;
  co_return co_await open_request(session, "session/load", std::move(params), std::chrono::seconds(30),
                                  *run.cancelled);
}

runtime::Task<RpcResult<Json>> new_session(const launch::SessionRun& run, acp::AcpSession& session,
                                           Json extra) {
  Json params = session_base(run);
  // Keys in extra replace the base ones of the same name, so an extra "mcpServers" takes the place
  // of the empty list. A null or empty extra adds nothing.
  for (auto& [key, value] : extra.items()) params[key] = std::move(value);
  co_return co_await open_request(session, "session/new", std::move(params), std::chrono::seconds(90),
                                  *run.cancelled);
}

runtime::Task<RpcResult<Json>> set_config_option(acp::AcpSession& session, const std::string& session_id,
                                                 const std::string& config_id, const std::string& value,
                                                 const std::atomic<bool>& cancelled) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["configId"] = config_id;
  params["value"] = value;
  co_return co_await setup_request(session, "session/set_config_option", std::move(params), cancelled);
}

runtime::Task<RpcResult<Json>> set_session_mode(acp::AcpSession& session, const std::string& session_id,
                                                const std::string& mode_id,
                                                const std::atomic<bool>& cancelled) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["modeId"] = mode_id;
  co_return co_await setup_request(session, "session/set_mode", std::move(params), cancelled);
}

// The usage of the result is reported only when the turn succeeds; a failed turn returns before
// that and leaves last_usage as it was. context_window is a reference because the handler may fill
// it while the turn is running.
runtime::Task<RpcResult<void>> prompt_and_report(const launch::SessionRun& run, reader::StreamState& state,
                                                 acp::AcpSession& session, const std::string& session_id,
                                                 Json blocks, const acp::AgentMessageHandler& handler,
                                                 const EngineTraits& traits,
                                                 const std::optional<std::int64_t>& context_window,
                                                 std::optional<Json>& last_usage) {
  Json prompt = Json::object();
  prompt["sessionId"] = session_id;
  prompt["prompt"] = std::move(blocks);
  QCO_ASSIGN_OR_RETURN(Json result, co_await acp::run_prompt_turn(session, std::move(prompt), *run.cancelled,
                                                                  handler, session_id));
  report_result_usage(traits, run.ctx, state, result, context_window, last_usage);
  co_return RpcResult<void>{};
}

namespace {
// Without a usage the previous last_usage is kept; otherwise the newer one replaces it, as the
// figures are not added up.
void report_usage(const RunContext& ctx, reader::StreamState& state, std::optional<Json> usage,
                  std::optional<Json>& last_usage) {
  if (!usage) return;
  // Copied before the event below moves the value away.
  last_usage = *usage;
  reader::dispatch_run_event(ctx, state, timeline::Usage{std::move(*usage)});
}
}  // namespace

// An engine whose traits have no usage_of_result function reports nothing here.
void report_result_usage(const EngineTraits& traits, const RunContext& ctx, reader::StreamState& state,
                         const Json& result, std::optional<std::int64_t> context_window,
                         std::optional<Json>& last_usage) {
  if (traits.usage_of_result)
    report_usage(ctx, state, traits.usage_of_result(result, context_window), last_usage);
}

void report_update_usage(const EngineTraits& traits, const RunContext& ctx, reader::StreamState& state,
                         const Json& params, std::optional<Json>& last_usage) {
  if (traits.usage_of_update) report_usage(ctx, state, traits.usage_of_update(params), last_usage);
}

// Meant to be called after terminate_child. It polls up to 50 times at 10 ms, so a stream that
// does not finish costs about half a second, and the text collected by then is returned. Without a
// tail the result is empty.
runtime::Task<std::string> stderr_text(const acp::AcpSession& session) {
  const SharedTail& tail = session.process.stderr_tail;
  if (!tail) co_return std::string();
  // Once the agent is gone its standard error closes; give the reader a moment to take the rest.
  for (int i = 0; i < 50 && !tail->finished(); ++i)
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  co_return tail->text();
}

// Ends a run whether it succeeded, failed, was cancelled or never had a process. The order
// matters: the agent is stopped first, open questions are settled next, then come the closing
// events, and the registry entries go last.
runtime::Task<void> finish_run(const launch::SessionRun& run, reader::StreamState& state,
                               std::optional<acp::AcpSession>& session, std::optional<RpcFailure> failed,
                               const std::optional<Json>& last_usage, RunEnd how) {
  const RunContext& ctx = run.ctx;
  std::string stderr_tail;
  if (session) {
    // Must come before reading the tail, which otherwise would wait for a stream that the living
    // agent keeps open.
    co_await acp::terminate_child(session->process);
    stderr_tail = co_await stderr_text(*session);
    session.reset();  // closes the job
  }
  std::optional<std::string> failure;
  if (failed)
    failure = how.refine_with_stderr ? minimax_acp::rpc_error_message(*failed, stderr_tail)
                                     : acp::rpc_failure_text(*failed);

  std::vector<std::string> keys;
  // Collects the distinct, non-empty names of the run. For a resumed session "s1" in run "r1", the
  // stream and the spec both give "s1", so the keys are "s1" and "r1" and neither is handled
  // twice.
  auto add_key = [&](const std::optional<std::string>& k) {
    if (!k || k->empty()) return;
    for (const auto& seen : keys)
      if (seen == *k) return;
    keys.push_back(*k);
  };
  add_key(state.session_id);
  add_key(ctx.run_id);
  add_key(run.spec.session_id);
  if (how.settle_questions && ctx.registry) {
    // Pending requests are taken out under each key, and each one taken gets its own settled event
    // before the stream is closed.
    for (const std::string& key : keys)
      for (auto& [request_id, value] : ctx.registry->take_pending_requests(key))
        reader::dispatch_run_event(ctx, state, timeline::QuestionSettled{request_id});
    if (how.expire_plan_reviews) expire_run_plan_reviews(ctx, state, ctx.run_id);
  }
  // Read once so that both decisions below agree even if the flag changes in between.
  const bool cancelled = run.cancelled && run.cancelled->load();
  // A failure during a cancelled run is taken as a result of the cancelling and not shown; such a
  // run ends with a Done event that carries no usage.
  if (failure && !cancelled) reader::dispatch_run_event(ctx, state, timeline::Error{*failure});
  // Checked after the error dispatch, so a stream already marked as errored or closed gets no Done
  // on top.
  if (!state.closed && !state.errored) {
    timeline::Done done;
    done.session_id = state.session_id;
    if (!cancelled) done.usage = last_usage;
    reader::dispatch_run_event(ctx, state, std::move(done));
  }
  // The generation goes along so that the removal depends on the entry belonging to this run and
  // not just on the key.
  if (ctx.registry)
    for (const std::string& key : keys) ctx.registry->remove_run_if_generation(key, run.generation);
  // The stream state is flushed before the sink, so that output it still holds can reach the sink
  // first.
  state.flush(ctx);
  if (ctx.sink) ctx.sink->flush();
}

// The steps may write to the object behind last_usage while they run; it is a reference so that
// finish_run reads the final value.
runtime::Task<void> drive_started_session(const launch::SessionRun& run, reader::StreamState& state,
                                          const SessionSteps& steps, const std::optional<Json>& last_usage,
                                          RunEnd how) {
  // Stays empty when the spawn fails, which tells finish_run that there is no process to stop.
  std::optional<RpcFailure> failure;
  std::optional<acp::AcpSession> session;
  Result<acp::AcpSession> started = co_await start_session(run, run.command, run.ctx.engine);
  if (!started) {
    failure = std::move(started).error();
  } else {
    session.emplace(std::move(*started));
    RpcResult<void> done = co_await steps(*session);
    if (!done) failure = std::move(done).error();
  }
  co_await finish_run(run, state, session, std::move(failure), last_usage, how);
}

}  // namespace quilm::engine::acp
