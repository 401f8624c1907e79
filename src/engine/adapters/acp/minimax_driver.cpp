// The MiniMax run task in a local workspace: one ACP session whose permission requests wait for
// the user, with the workbench's permission and model mapped onto what the agent advertises.

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/adapters/acp/run_support.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"

namespace quilm::engine::acp {

namespace stdfs = std::filesystem;

namespace {

// State of one turn that both the message handler and the setup steps reach by reference, so it
// has to outlive the whole session run.
struct MinimaxTurn : TurnBase {
  using TurnBase::TurnBase;
  AcpSessionState updates;
  // Handed to report_update_usage with each session update, then to prompt_and_report and to
  // drive_started_session, so the turn and its end work on one and the same reading.
  std::optional<Json> last_usage;
};

// The handler keeps a reference to the turn, not a copy. A returned value is the JSON-RPC reply to
// a request; an empty one means there is nothing to answer now, as for a notification or a
// permission request parked for the user.
acp::AgentMessageHandler minimax_handler(MinimaxTurn& t) {
  return [&t](const acp::AcpIncoming& message) -> std::optional<Json> {
    if (const auto* n = std::get_if<acp::incoming::Notification>(&message)) {
      if (n->method != "session/update") return std::nullopt;
      report_update_usage(engine_traits("minimax"), t.ctx, *t.state, n->params, t.last_usage);
      minimax_acp::apply_session_update(t.ctx, *t.state, t.updates, n->params);
      return std::nullopt;
    }
    if (const auto* r = std::get_if<acp::incoming::Request>(&message)) {
      if (r->method == "session/request_permission")
        return minimax_acp::permission_question(t.ctx, *t.state, r->id, r->params);
      // Declined at once, because a request left without a reply would keep the agent waiting.
      if (r->method == "elicitation/create") {
        Json result = Json::object();
        result["action"] = "decline";
        return acp::jsonrpc_result(r->id, std::move(result));
      }
      return acp::handle_agent_request(t.workspace, r->id, r->method, r->params);
    }
    return std::nullopt;
  };
}

// Keeps the order of the roots and drops those that are missing or unreadable: {/a, /gone} gives
// ["/a"]. The roots come by value since the call runs through on_blocking, away from the caller.
Json granted_directories(std::vector<stdfs::path> roots) {
  Json kept = Json::array();
  for (const stdfs::path& root : roots) {
    std::error_code ec;
    // The overload with an error code turns an unreadable path into a skipped one instead of an
    // exception.
    if (stdfs::is_directory(root, ec) && !ec) {
      kept.push_back(root.string());
    } else {
      log::line("minimax", "skipping a granted root that is not a directory");
    }
  }
  return kept;
}

// A failed setting of a configuration option: its JSON-RPC code and message.
struct OptionFailure {
  std::int64_t code;
  std::string message;
};

// An empty result means success, so `if (f)` at the callers is the failure branch. A failure that
// is no error reply of the agent comes back with code -32603, which keeps it apart from the
// "unsupported" codes the callers tolerate.
runtime::Task<std::optional<OptionFailure>> set_minimax_option(AcpSession& session,
                                                               const std::string& session_id,
                                                               const std::string& config_id,
                                                               const std::string& value,
                                                               const std::atomic<bool>& cancelled) {
  RpcResult<Json> r = co_await set_config_option(session, session_id, config_id, value, cancelled);
  if (r) co_return std::nullopt;
  acp::AcpRpcError e = minimax_acp::rpc_error_of_request(r.error(), "session/set_config_option");
  co_return OptionFailure{e.code, e.message};
}

runtime::Task<RpcResult<void>> minimax_steps(const launch::SessionRun& run, reader::StreamState& state,
                                             AcpSession& session, MinimaxTurn& turn) {
  const RunContext& ctx = run.ctx;
  const std::atomic<bool>& cancelled = *run.cancelled;

  QCO_RETURN_IF_ERROR(co_await setup_request(session, "initialize", acp::initialize_params(), cancelled));

  std::optional<Json> reply;
  if (run.spec.session_id) {
    RpcResult<Json> r = co_await load_session(run, session);
    // A session that can't be loaded is not fatal: reply stays empty and a new session is opened
    // below. Only a cancelled run stops here, as it must not start another session.
    if (r)
      reply = std::move(*r);
    else if (cancelled.load())
      co_return std::unexpected(std::move(r).error());
  }
  if (!reply) {
    // The directory checks touch the disk, so they run through on_blocking and don't hold up the
    // coroutine's thread.
    Json dirs = co_await runtime::on_blocking(granted_directories, run.spec.extra_dirs);
    Json extra = Json::object();
    // The key is left out, not sent as an empty list, when no root passed the check.
    if (!dirs.empty()) extra["additionalDirectories"] = std::move(dirs);
    QCO_ASSIGN_OR_RETURN(reply, co_await new_session(run, session, std::move(extra)));
  }
  std::optional<std::string> sid = minimax_acp::session_id_of(*reply);
  // A reply may carry no id; then the id the run asked for stands, and with neither the run fails.
  if (!sid) sid = run.spec.session_id;
  if (!sid) co_return fail("MiniMax session handshake returned no sessionId");
  const std::string session_id = *sid;
  // Reported before the mode and model are set, so the id is known even when one of those steps
  // fails.
  reader::dispatch_run_event(ctx, state, timeline::SessionId{session_id});

  const std::string permission = minimax_acp::resolve_permission(run.spec.permission);
  // Plan is a session mode, set with its own request; the other three permissions are values of
  // the "permissionMode" option.
  if (permission == "plan") {
    std::optional<std::string> mode = minimax_acp::select_mode(permission, *reply);
    if (!mode) {
      reader::dispatch_run_event(
          ctx, state, timeline::Warn{"MiniMax CLI 未暴露 Plan 会话模式，本次使用 CLI 自身默认权限策略"});
    } else {
      RpcResult<Json> r = co_await set_session_mode(session, session_id, *mode, cancelled);
      if (!r) {
        const std::string error = acp::rpc_failure_text(r.error());
        // -32601 is JSON-RPC's "method not found": the turn goes on without the mode. Any other
        // error ends the run.
        if (minimax_acp::rpc_error_code(r.error()) == -32601)
          log::line("minimax", "session/set_mode unsupported on this build: " + error);
        else
          co_return fail(fmt::format("MiniMax mode `{}` setup failed: {}", *mode, error));
      }
    }
  } else {
    const std::string value = minimax_acp::permission_mode_value(permission);
    std::optional<OptionFailure> f =
        co_await set_minimax_option(session, session_id, "permissionMode", value, cancelled);
    if (f) {
      // Method not found (-32601) or invalid params (-32602) mean the agent doesn't take this
      // option, so the user is warned and the turn goes on. Other codes, -32603 among them, end
      // the run.
      if (f->code == -32601 || f->code == -32602)
        reader::dispatch_run_event(
            ctx, state,
            timeline::Warn{fmt::format(
                "MiniMax CLI 未提供权限模式配置项，本次使用 CLI 自身默认权限策略（请求 {}）", value)});
      else
        co_return fail(fmt::format("MiniMax permission mode `{}` setup failed: {}", value, f->message));
    }
  }

  // A model of nothing but white space counts as no choice.
  if (run.spec.model && !text::trim(*run.spec.model).empty()) {
    const std::string model(text::trim(*run.spec.model));
    std::optional<std::string> value = minimax_acp::model_option_value(*reply, model, run.spec.effort);
    // A model the agent doesn't list gives only a warning, whereas a listed one that can't be set
    // ends the run, so the prompt never goes to a different model unannounced.
    if (!value) {
      reader::dispatch_run_event(
          ctx, state,
          timeline::Warn{fmt::format("MiniMax CLI 的模型列表中没有 {}，本次使用 CLI 自身默认模型", model)});
    } else {
      std::optional<OptionFailure> f =
          co_await set_minimax_option(session, session_id, "model", *value, cancelled);
      if (f) co_return fail(fmt::format("MiniMax model `{}` setup failed: {}", model, f->message));
    }
  }

  // A named local of the coroutine frame, so it stays alive until the awaited prompt is done.
  const acp::AgentMessageHandler handler = minimax_handler(turn);
  co_return co_await prompt_and_report(
      run, state, session, session_id,
      minimax_acp::prompt_blocks(run.spec.prompt, run.spec.image_paths, run.workspace_path), handler,
      engine_traits("minimax"), std::nullopt, turn.last_usage);
}

}  // namespace

runtime::Task<void> run_minimax_session(launch::SessionRun run) {
  // The state, the turn and the steps live in this coroutine's frame and refer to each other;
  // awaiting drive_started_session here keeps them alive for as long as the session uses them.
  reader::StreamState state(run.spec.session_id);
  MinimaxTurn turn(run, state);
  RunEnd how;
  how.expire_plan_reviews = false;
  const SessionSteps steps = [&](AcpSession& session) { return minimax_steps(run, state, session, turn); };
  co_await drive_started_session(run, state, steps, turn.last_usage, how);
}

}  // namespace quilm::engine::acp
