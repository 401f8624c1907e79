// The Codex session driver: one local run is one conversation with a freshly started app-server
// (handshake, optional read-only preflight, thread, one turn), and the end of the run.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <filesystem>

#include "core/log.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/codex_app/app_server.h"
#include "engine/adapters/codex_app/plans.h"
#include "engine/adapters/codex_app/provider_env.h"
#include "engine/adapters/codex_app/read_only.h"
#include "engine/adapters/codex_app/register.h"
#include "engine/adapters/image_refs.h"
#include "engine/json_util.h"
#include "engine/launch/run_launch.h"
#include "engine/launch/session_driver.h"
#include "engine/shell_env.h"
#include "engine/stream/dispatcher.h"
#include "settings/settings.h"

namespace quilm::engine::codex_app {

namespace {

using json_util::member;
using json_util::text_at;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Exact match; an absent permission counts as not read-only. The result decides about the isolated
// home, the preflight, the thread and turn parameters and the sandbox check, so these have to
// agree on it.
bool is_plugin_read_only(const std::optional<std::string>& permission) {
  return permission && *permission == "plugin-read-only";
}

// Blankness is judged on the trimmed text, but the value comes back untrimmed: "  " gives nullopt,
// while " m1 " stays " m1 ".
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return s;
}

// One request and the wait for its reply.
struct Call {
  // Server and handler are held by reference, so both must outlive every call made through this
  // object; the session coroutine keeps the handler in its own frame for that.
  CodexAppServer& server;
  const IncomingHandler& handler;
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Empty until the thread's reply is read; the calls made after that carry the id into their
  // wait.
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
};

// Writes the request, then waits for the reply carrying the id the write returned. A failed write
// is turned into a Failed outcome, so callers check a single kind for both write and wait
// failures. Without a timeout the wait has no deadline.
runtime::Task<AwaitOutcome> call(Call& c, std::string method, Json params,
                                 std::optional<milliseconds> timeout) {
  // The deadline is fixed before the write, so time spent writing counts against the timeout: with
  // 15 s allowed and 2 s spent writing, 13 s remain for the reply.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  Result<std::string> id = co_await write_request(c.server, method, std::move(params));
  if (!id) co_return AwaitOutcome{AwaitOutcome::Kind::Failed, Json(), std::move(id).error()};
  AwaitArgs args;
  args.deadline = deadline;
  // The name is moved only here because the write above still had to read it.
  args.method = std::move(method);
  args.cancelled = c.cancelled;
  args.awaited_id = std::move(*id);
  args.thread_id = c.thread_id;
  args.turn_id = c.turn_id;
  co_return co_await await_reply(c.server, std::move(args), c.handler);
}

}  // namespace

// Maps a permission to the sandbox name sent with the thread. Anything not named here, "plan"
// included, ends as "workspace-write", the same as no permission at all.
std::string sandbox_for_permission(const std::optional<std::string>& permission) {
  if (!permission) return "workspace-write";
  if (*permission == "bypass") return "danger-full-access";
  if (*permission == "manual" || *permission == "plugin-read-only") return "read-only";
  return "workspace-write";
}

// Returns the method together with its first parameters; fill_thread_params adds the rest to the
// same object, and the method name is used again in the error texts.
std::pair<std::string, Json> start_thread(const std::optional<std::string>& resume_id) {
  Json params = Json::object();
  if (resume_id) {
    params["threadId"] = *resume_id;
    // Past turns are not read from this reply; a plan decision fetches them with its own
    // thread/turns/list request.
    params["excludeTurns"] = true;
    return {"thread/resume", std::move(params)};
  }
  return {"thread/start", std::move(params)};
}

// The prompt comes first, then the images in their given order. A reference that does not resolve
// is skipped without an error: a prompt with two references, one of them unresolvable, gives an
// array of two items.
Json turn_input(const CodexLaunch& launch) {
  Json input = Json::array();
  input.push_back(Json::object({{"type", "text"}, {"text", launch.prompt}}));
  for (const auto& ref : launch.image_paths)
    if (auto path = images::resolve_image_path(ref, launch.workspace_path))
      input.push_back(Json::object({{"type", "localImage"}, {"path", path->string()}}));
  return input;
}

// A blank effort is left out and any other is trimmed, so " high " is sent as "high" and "  " adds
// no key. The model is copied as it stands, so callers must rule out a blank one first.
Json collaboration_mode(std::string_view mode, std::string_view model,
                        const std::optional<std::string>& effort) {
  Json settings = Json::object();
  settings["model"] = std::string(model);
  if (effort && !text::trim(*effort).empty()) settings["reasoning_effort"] = std::string(text::trim(*effort));
  Json out = Json::object();
  out["mode"] = std::string(mode);
  out["settings"] = std::move(settings);
  return out;
}

// The requested model wins and the thread's is the fallback, blank counting as absent: requested "
// " with thread model "m1" gives "m1". With neither, this fails before a turn is sent, since the
// plan settings must name a model.
Result<Json> plan_collaboration_model(const std::optional<std::string>& requested_model,
                                      const std::optional<std::string>& thread_model,
                                      const std::optional<std::string>& effort) {
  std::optional<std::string> model = non_blank(requested_model);
  if (!model) model = non_blank(thread_model);
  if (!model)
    return fail(
        "codex plan mode needs a model for collaborationMode.settings, but neither the request nor the "
        "thread "
        "reported one");
  return collaboration_mode("plan", *model, effort);
}

// Unlike the plan variant, this takes the model only from the thread's reply: the turn restates
// what the thread already runs with, so a model in the launch is not considered.
Result<Json> model_from_resume(std::string_view mode, const std::optional<std::string>& thread_model,
                               const std::optional<std::string>& effort) {
  std::optional<std::string> model = non_blank(thread_model);
  if (!model) return fail("thread/resume reported no model; cannot restate collaborationMode settings");
  return collaboration_mode(mode, *model, effort);
}

namespace {

// Checks, before a read-only run starts a thread, that the server is an audited version with no
// managed requirements, and prepares the isolated home from the configuration it reads.
runtime::Task<jsonrpc::RpcResult<void>> read_only_preflight(Call& c, const Json& initialized,
                                                            const CodexLaunch& launch, CodexRunState& run) {
  // Judged from the initialize reply alone, so an unsuitable server is turned away before another
  // request is sent.
  if (auto checked = codex_read_only::check_audited_version(initialized); !checked)
    co_return fail(std::move(checked).error());
  AwaitOutcome req = co_await call(c, "configRequirements/read", Json::object(), seconds(15));
  if (req.kind == AwaitOutcome::Kind::Failed) co_return std::unexpected(std::move(req.error));
  if (req.kind == AwaitOutcome::Kind::Finished)
    co_return fail("Codex isolation preflight ended without a response");
  // The key must be present and null. A reply lacking "requirements" is refused just like one that
  // has some, so an unexpected reply shape cannot pass as "none".
  const Json* requirements = member(req.result, "requirements");
  if (!requirements || !requirements->is_null())
    co_return fail("Codex read-only planning does not support managed requirements");
  Json read_params = Json::object({{"cwd", launch.workspace_path}, {"includeLayers", true}});
  AwaitOutcome config = co_await call(c, "config/read", std::move(read_params), seconds(15));
  if (config.kind == AwaitOutcome::Kind::Failed) co_return std::unexpected(std::move(config.error));
  if (config.kind == AwaitOutcome::Kind::Finished)
    co_return fail("Codex isolation preflight ended without a response");
  // run_codex_task fills this in before the server is spawned; the check keeps the dereference
  // below valid for a caller that did not.
  if (!run.isolated_home) co_return fail("Missing isolated Codex planning home");
  if (auto checked = codex_read_only::prepare_isolated_home(config.result, *run.isolated_home); !checked)
    co_return fail(std::move(checked).error());
  co_return jsonrpc::RpcResult<void>{};
}

// The thread start's (or resume's) parameters: the workspace, the sandbox the permission maps to,
// and the model and effort asked for; a read-only run's thread is ephemeral and has no tools.
void fill_thread_params(Json& params, const CodexLaunch& launch, bool read_only) {
  // The object may already hold the threadId of a resume, so keys are added to it and it is never
  // replaced.
  params["cwd"] = launch.workspace_path;
  params["sandbox"] = sandbox_for_permission(launch.permission);
  params["approvalPolicy"] = "never";
  if (read_only) {
    params["ephemeral"] = true;
    params["dynamicTools"] = Json::array();
    params["selectedCapabilityRoots"] = Json::array();
    params["environments"] =
        Json::array({Json::object({{"environmentId", "local"}, {"cwd", launch.workspace_path}})});
  }
  if (launch.model) params["model"] = *launch.model;
  // A read-only run gets no config override on its thread; its effort is sent with the turn
  // instead.
  if (launch.effort && !read_only) {
    // An existing config object keeps its other keys; only a missing one, or one that is not an
    // object, is replaced before the effort is set.
    if (!params.contains("config") || !params["config"].is_object()) params["config"] = Json::object();
    params["config"]["model_reasoning_effort"] = *launch.effort;
  }
}

// What the thread's reply told: its id, and the model and effort the server reports.
struct ThreadReply {
  std::string thread_id;
  // What the server says it runs, which can differ from the request. It is the only model source
  // for a plan decision's turn and the fallback for a plan run.
  std::optional<std::string> served_model;
  std::optional<std::string> reply_effort;
};

// Reads the thread's reply (a read-only run's sandbox must be the one asked for) and reports the
// session id, the launch, the model and the effort on the run's timeline.
Result<ThreadReply> take_thread_reply(const RunContext& ctx, reader::StreamState& state,
                                      const CodexLaunch& launch, const Json& reply, std::string_view method,
                                      bool read_only) {
  // Checked before anything is dispatched, so a thread with the wrong sandbox leaves no session id
  // on the timeline.
  if (read_only) {
    if (auto checked = codex_read_only::verify_sandbox(reply); !checked)
      return fail(std::move(checked).error());
  }
  ThreadReply out;
  // The id in the reply wins; a resume may fall back to the id it asked for. A new thread has no
  // such fallback and fails, because the later requests need the id.
  if (const std::string* id = text_at(reply, "thread", "id"))
    out.thread_id = *id;
  else if (launch.session_id)
    out.thread_id = *launch.session_id;
  else
    return fail(fmt::format("{} returned no thread id", method));
  reader::dispatch_run_event(ctx, state, timeline::SessionId{out.thread_id});
  if (launch.model || launch.effort)
    reader::dispatch_run_event(ctx, state, timeline::Launch{launch.model, launch.effort, std::nullopt, true});
  if (const std::string* m = text_at(reply, "model")) out.served_model = *m;
  if (out.served_model) reader::dispatch_run_event(ctx, state, timeline::Model{*out.served_model});
  // The effort is looked for at the top level of the reply first, then inside "thread".
  if (const std::string* e = text_at(reply, "reasoningEffort"))
    out.reply_effort = *e;
  else if (const std::string* e2 = text_at(reply, "thread", "reasoningEffort"))
    out.reply_effort = *e2;
  // The Effort event prefers the requested value, while Served below carries only what the server
  // reported: "high" requested and "medium" reported gives Effort "high" and Served "medium".
  std::optional<std::string> effort = launch.effort ? launch.effort : out.reply_effort;
  if (effort) reader::dispatch_run_event(ctx, state, timeline::Effort{*effort});
  if (out.served_model || out.reply_effort)
    reader::dispatch_run_event(ctx, state, timeline::Served{out.served_model, out.reply_effort});
  return out;
}

// The turn's parameters: a plan decision's turn restates the thread's collaboration mode, a plan
// run asks for plan mode, any other turn names its model and effort.
Result<Json> turn_params(const CodexLaunch& launch, const ThreadReply& thread, bool read_only, bool plan,
                         const std::optional<PlanFollowUp>& follow_up) {
  Json turn = Json::object();
  turn["threadId"] = thread.thread_id;
  turn["input"] = turn_input(launch);
  if (read_only) {
    turn["approvalPolicy"] = "never";
    turn["sandboxPolicy"] = Json::object({{"type", "readOnly"}, {"networkAccess", false}});
  }
  // Tested before plan, so a decision's turn takes the mode of the follow-up even when the launch
  // permission is "plan".
  if (follow_up) {
    turn["collaborationMode"] =
        QTRY(model_from_resume(follow_up->mode, thread.served_model, thread.reply_effort));
  } else if (plan) {
    turn["collaborationMode"] =
        QTRY(plan_collaboration_model(launch.model, thread.served_model, launch.effort));
  } else {
    // Sent directly only in this branch; the other two carry model and effort inside
    // collaborationMode.
    if (launch.effort) turn["effort"] = *launch.effort;
    if (launch.model) turn["model"] = *launch.model;
  }
  return turn;
}

}  // namespace

// Runs the requests strictly in order, each after the reply to the one before: initialize,
// preflight, thread, plan check, turn/start. It returns once the turn has started, not when it
// ends. Waiting for the end and stopping the server are left to conclude_session, on failure as
// well.
runtime::Task<jsonrpc::RpcResult<DriveOutcome>> drive_app_server_session(
    std::optional<milliseconds> turn_start_timeout, CodexAppServer& server, const RunContext& ctx,
    reader::StreamState& state, CodexRunState& run, const CodexLaunch& launch,
    std::shared_ptr<std::atomic<bool>> cancelled, std::optional<PlanFollowUp> follow_up) {
  // Messages the server sends while a reply is awaited go through this handler. It captures by
  // reference, so context, state and run must stay alive until the coroutine finishes.
  const IncomingHandler handler = [&](const Json& message) {
    return handle_server_request(ctx, state, run, message);
  };
  Call c{server, handler, cancelled, std::nullopt, std::nullopt};
  const bool read_only = is_plugin_read_only(launch.permission);
  const bool plan = launch.permission && *launch.permission == "plan";

  // The handshake; experimental features are asked for where a resume, a read-only run or a plan
  // needs them.
  const bool experimental = launch.session_id || read_only || follow_up || plan;
  Json init = Json::object();
  init["clientInfo"] = Json::object({{"name", "quilm"}, {"version", std::string(settings::kAppVersion)}});
  init["capabilities"] = Json::object({{"experimentalApi", experimental}});
  AwaitOutcome initialized = co_await call(c, "initialize", std::move(init), seconds(15));
  if (initialized.kind == AwaitOutcome::Kind::Failed) co_return std::unexpected(std::move(initialized.error));
  if (initialized.kind == AwaitOutcome::Kind::Finished)
    co_return fail("the codex app-server ended before initialize was answered");

  if (read_only) {
    // Has to come before the thread is started: it prepares the isolated home, and a refusal here
    // means no thread is created.
    jsonrpc::RpcResult<void> checked = co_await read_only_preflight(c, initialized.result, launch, run);
    if (!checked) co_return std::unexpected(std::move(checked).error());
  }

  // The thread: started, or resumed when the run continues a session.
  auto [method, params] = start_thread(launch.session_id);
  fill_thread_params(params, launch, read_only);
  // A resume is given 30 s and a new thread 90 s.
  const milliseconds thread_timeout =
      launch.session_id ? milliseconds(seconds(30)) : milliseconds(seconds(90));
  AwaitOutcome thread = co_await call(c, method, std::move(params), thread_timeout);
  if (thread.kind == AwaitOutcome::Kind::Failed) co_return std::unexpected(std::move(thread.error));
  if (thread.kind == AwaitOutcome::Kind::Finished)
    co_return fail(fmt::format("the codex app-server ended before {} was answered", method));
  Result<ThreadReply> reply = take_thread_reply(ctx, state, launch, thread.result, method, read_only);
  if (!reply) co_return fail(std::move(reply).error());
  // A reference into the reply, which therefore must not be moved from while the id is still in
  // use below.
  const std::string& thread_id = reply->thread_id;
  // From here on the waits are tied to this thread; the earlier calls ran without a thread id
  // because none was known.
  c.thread_id = thread_id;

  // A plan decision's turn: the reviewed plan must still be the thread's.
  if (follow_up) {
    // Newest first and limited to 16, so the check below sees at most the 16 latest turns of the
    // thread.
    Json list = Json::object(
        {{"threadId", thread_id}, {"itemsView", "full"}, {"limit", 16}, {"sortDirection", "desc"}});
    AwaitOutcome turns = co_await call(c, "thread/turns/list", std::move(list), seconds(30));
    if (turns.kind == AwaitOutcome::Kind::Failed) co_return std::unexpected(std::move(turns.error));
    if (turns.kind == AwaitOutcome::Kind::Finished)
      co_return fail("the codex app-server ended before thread/turns/list was answered");
    // Compares both the plan's id and its content hash. It runs before turn/start, so a plan that
    // fails the check leads to no turn.
    if (auto checked = check_reviewed_plan(turns.result, follow_up->native_plan_id, follow_up->content_hash);
        !checked)
      co_return fail(std::move(checked).error());
  }

  // The turn.
  Result<Json> turn = turn_params(launch, *reply, read_only, plan, follow_up);
  if (!turn) co_return fail(std::move(turn).error());
  AwaitOutcome started = co_await call(c, "turn/start", std::move(*turn), turn_start_timeout);
  if (started.kind == AwaitOutcome::Kind::Failed) co_return std::unexpected(std::move(started.error));
  DriveOutcome out;
  out.thread_id = thread_id;
  // Not an error here, unlike for the earlier requests: the turn was over before its start was
  // answered. The flag makes conclude_session skip await_turn_end, which would otherwise wait for
  // an end already consumed.
  if (started.kind == AwaitOutcome::Kind::Finished) {
    out.finished_early = true;
    co_return out;
  }
  // A reply without a turn id is accepted; the id then stays empty and the wait for the end goes
  // by thread id alone.
  if (const std::string* id = text_at(started.result, "turn", "id")) out.turn_id = *id;
  co_return out;
}

// Sends nothing and waits for the end of a turn already started. No awaited request id and no
// deadline are set, so a long turn is not cut off by a timeout here; the cancel flag is passed
// along. Only a Failed outcome is an error.
runtime::Task<jsonrpc::RpcResult<void>> await_turn_end(CodexAppServer& server, const RunContext& ctx,
                                                       reader::StreamState& state, CodexRunState& run,
                                                       std::string thread_id,
                                                       std::optional<std::string> turn_id,
                                                       std::shared_ptr<std::atomic<bool>> cancelled) {
  // Stored before the wait starts, so the handler finds the current turn in the run state when a
  // server message arrives.
  run.turn_id = turn_id;
  const IncomingHandler handler = [&](const Json& message) {
    return handle_server_request(ctx, state, run, message);
  };
  AwaitArgs args;
  args.method = "turn";
  args.cancelled = std::move(cancelled);
  args.thread_id = std::move(thread_id);
  args.turn_id = std::move(turn_id);
  AwaitOutcome ended = co_await await_reply(server, std::move(args), handler);
  if (ended.kind == AwaitOutcome::Kind::Failed) co_return std::unexpected(std::move(ended.error));
  co_return jsonrpc::RpcResult<void>{};
}

// The common end of a run, reached with or without a server. The order matters: open questions and
// reviews are closed first, then come the error and Done, then the registry entries go, and the
// flushes are last so that they carry everything dispatched before.
void finish_run(const std::optional<std::string>& failure,
                const std::optional<std::string>& requested_session, const RunContext& ctx,
                reader::StreamState& state, CodexRunState& run, bool cancelled, std::uint32_t generation) {
  // A run can be registered under several names, and each must be handled once. With session "s1",
  // run id "r1" and requested session "s1" the keys are "s1" and "r1".
  std::vector<std::string> keys;
  auto add_key = [&](const std::optional<std::string>& k) {
    if (k && std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
  };
  add_key(state.session_id);
  add_key(ctx.run_id);
  add_key(requested_session);
  // Parked questions are settled, pending reviews expire, unacknowledged answers fail.
  if (ctx.registry) {
    for (const auto& key : keys) {
      for (auto& [request_id, value] : ctx.registry->take_pending_requests(key))
        reader::dispatch_run_event(ctx, state, timeline::QuestionSettled{request_id});
      expire_run_plan_reviews(ctx, state, key);
    }
    for (const auto& key : keys) ctx.registry->fail_pending_replies(key);
  }
  // The failure, unless the user interrupted the run, then the end.
  if (failure && !cancelled) reader::dispatch_run_event(ctx, state, timeline::Error{*failure});
  // Skipped if the stream has already closed or errored, so no second ending is added. A cancelled
  // run still gets its Done, but without usage figures.
  if (!state.closed && !state.errored)
    reader::dispatch_run_event(ctx, state,
                               timeline::Done{state.session_id, cancelled ? std::nullopt : run.last_usage});
  // The registry entries of this run's generation go.
  if (ctx.registry)
    for (const auto& key : keys) ctx.registry->remove_run_if_generation(key, generation);
  // Held terminal events go out whether or not the app-server's exit was seen: a run whose
  // final event never left would keep its waiter forever.
  state.flush(ctx);
  // Comes after the state's flush so that events held back until then also leave the sink.
  if (ctx.sink) ctx.sink->flush();
}

// Waits for the turn's end if one is still running, stops the server, then closes the run. Every
// path reaches finish_run, and the failure text is also returned to the caller.
runtime::Task<std::optional<std::string>> conclude_session(CodexAppServer& server, const RunContext& ctx,
                                                           reader::StreamState& state, CodexRunState& run,
                                                           jsonrpc::RpcResult<DriveOutcome> drove,
                                                           std::optional<std::string> requested_session,
                                                           std::shared_ptr<std::atomic<bool>> cancelled,
                                                           std::uint32_t generation) {
  std::optional<jsonrpc::RpcFailure> failed;
  // If driving failed there is no turn to wait for, so the server is stopped straight away.
  if (!drove) {
    failed = std::move(drove).error();
  } else if (!drove->finished_early) {
    jsonrpc::RpcResult<void> ended =
        co_await await_turn_end(server, ctx, state, run, drove->thread_id, drove->turn_id, cancelled);
    if (!ended) failed = std::move(ended).error();
  }
  // The flag is cleared only when termination reports success; otherwise the run state keeps the
  // server marked as alive.
  if (co_await terminate_app_server(server)) run.app_server_alive = false;
  std::optional<std::string> failure;
  // Built after termination, so the stderr tail used is the one left once the server was told to
  // stop.
  if (failed) failure = failure_text_with_stderr(*failed, server.stderr_tail);
  finish_run(failure, requested_session, ctx, state, run, cancelled && cancelled->load(), generation);
  co_return failure;
}

namespace {

// The spec's own working directory wins over the workspace path, which is used only when that
// directory is empty.
CodexLaunch launch_of(const launch::SessionRun& run) {
  CodexLaunch l;
  l.workspace_path = run.spec.cwd.empty() ? run.workspace_path : run.spec.cwd.string();
  l.prompt = run.spec.prompt;
  l.image_paths = run.spec.image_paths;
  l.session_id = run.spec.session_id;
  l.model = run.spec.model;
  l.effort = run.spec.effort;
  l.permission = run.spec.permission;
  return l;
}

// canonical resolves symbolic links and needs an existing path, so a missing home becomes an error
// here, before any process is started. The error_code form reports this without throwing.
Result<std::string> resolved_isolated_home(const EngineCommand& command) {
  std::string home = QTRY(codex_read_only::isolated_home(command));
  std::error_code ec;
  std::filesystem::path full = std::filesystem::canonical(home, ec);
  if (ec) return fail("Cannot verify isolated Codex home");
  return full.string();
}

}  // namespace

// Fills in missing provider keys from the user's login shell, so it must run before the spawn. It
// is best effort: with nothing missing, no shell or a failed capture it returns with the command
// unchanged, and the run goes on.
runtime::Task<void> prepare_codex_env(EngineCommand& command) {
  std::vector<std::string> (*find)(const EngineCommand&) = &codex_provider_env::missing_provider_keys;
  // The command is passed by reference, which is sound because this coroutine waits for the
  // blocking call before it touches the command again.
  std::vector<std::string> missing = co_await runtime::on_blocking(find, std::cref(command));
  if (missing.empty()) co_return;
  std::optional<shell_env::ShellEnvProbe> shell = shell_env::login_shell();
  if (!shell) co_return;
  auto found = co_await shell_env::capture_login_env(std::move(*shell), std::move(missing));
  if (!found) co_return;
  for (auto& [name, value] : *found) command.set_env(name, std::move(value));
}

// Takes the run by value so the coroutine frame owns it; the context reference and the command
// used below point into it across every suspension.
runtime::Task<void> run_codex_task(launch::SessionRun run) {
  // The staging files and injections of the run stay until its end.
  std::shared_ptr<launch::RunCleanupGuard> cleanup = run.cleanup;
  const RunContext& ctx = run.ctx;
  const CodexLaunch launch = launch_of(run);
  // Seeded with the resumed session id, so finish_run knows that key even if the run fails before
  // the thread replies.
  reader::StreamState state(launch.session_id);
  CodexRunState rs;
  rs.workspace_path = launch.workspace_path;
  rs.plan_mode = launch.permission && *launch.permission == "plan";
  std::optional<std::string> failure;

  if (is_plugin_read_only(launch.permission)) {
    Result<std::string> home = resolved_isolated_home(run.command);
    if (home)
      rs.isolated_home = std::move(*home);
    else
      failure = std::move(home).error();
  }
  // Stays empty if any step up to the spawn fails, which makes it the single test below for
  // whether there is a session to drive.
  std::optional<CodexAppServer> server;
  if (!failure) co_await prepare_codex_env(run.command);
  if (!failure) {
    Result<CodexAppServer> spawned = co_await spawn_app_server(run.command, launch.workspace_path);
    if (spawned)
      server = std::move(*spawned);
    else
      failure = std::move(spawned).error();
  }
  // There is no process to stop, but the run must still be closed, or its error and final event
  // would not be sent.
  if (!server) {
    finish_run(failure, launch.session_id, ctx, state, rs, run.cancelled && run.cancelled->load(),
               run.generation);
    co_return;
  }
  rs.app_server_alive = true;
  // Attached before the first request is written, so the input channel is registered under the run
  // id for the whole conversation.
  if (ctx.registry) ctx.registry->attach_input(ctx.run_id, server->stdin_channel);
  // The first nullopt leaves turn/start without a deadline, the last says that this run does not
  // follow a plan decision.
  jsonrpc::RpcResult<DriveOutcome> drove = co_await drive_app_server_session(
      std::nullopt, *server, ctx, state, rs, launch, run.cancelled, std::nullopt);
  (void)co_await conclude_session(*server, ctx, state, rs, std::move(drove), launch.session_id, run.cancelled,
                                  run.generation);
}

// Registers the answer builders along with the driver under the name "codex"; the run is moved
// into the task, which then owns it.
void add_codex_session_driver(launch::SessionDrivers& drivers, AnswerBuilders& builders) {
  add_codex_answer_builders(builders);
  drivers.add("codex", [](launch::SessionRun run) { return run_codex_task(std::move(run)); });
}

}  // namespace quilm::engine::codex_app
