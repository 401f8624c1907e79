// The run task shared by the Grok and Kimi engines in a local workspace: one ACP session with the
// agent, from the handshake through one prompt turn to the end of the run.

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
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/adapters/acp/run_support.h"
#include "engine/adapters/acp/updates.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"

namespace quilm::engine::acp {

namespace stdfs = std::filesystem;

namespace {

struct TurnState : TurnBase {
  TurnState(const launch::SessionRun& run, reader::StreamState& stream, bool is_kimi)
      : TurnBase(run, stream), kimi(is_kimi), traits(&engine_traits(is_kimi ? "kimi" : "grok")) {}
  AcpSessionState updates;
  std::optional<Json> last_usage;
  bool kimi;
  const EngineTraits* traits;
};

// The prompt turn's handler of both engines.
acp::AgentMessageHandler turn_handler(TurnState& t) {
  return [&t](const acp::AcpIncoming& message) -> std::optional<Json> {
    if (const auto* n = std::get_if<acp::incoming::Notification>(&message)) {
      if (n->method != "session/update") return std::nullopt;
      report_update_usage(*t.traits, t.ctx, *t.state, n->params, t.last_usage);
      grok_acp::map_tool_result(t.ctx, *t.state, t.updates, n->params);
      return std::nullopt;
    }
    if (const auto* r = std::get_if<acp::incoming::Request>(&message)) {
      if (t.kimi && r->method == "elicitation/create")
        return kimi_acp::handle_elicitation(t.ctx, *t.state, r->id, r->params);
      if (grok_acp::is_ask_user_method(r->method))
        return grok_acp::park_question(t.ctx, *t.state, r->id, r->params);
      return acp::handle_agent_request(t.workspace, r->id, r->method, r->params);
    }
    return std::nullopt;
  };
}

// The granted roots that are still folders; a root that cannot be looked at fails the run.
Result<Json> kimi_additional_directories(std::vector<stdfs::path> roots) {
  Json kept = Json::array();
  for (const stdfs::path& root : roots) {
    std::error_code ec;
    stdfs::file_status st = stdfs::status(root, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(fmt::format("Kimi additional directory {}: {}", root.string(), ec.message()));
    }
    if (ec || st.type() == stdfs::file_type::not_found) {
      log::line("kimi", "skipping a granted root that no longer exists");
      continue;
    }
    if (!stdfs::is_directory(st)) {
      log::line("kimi", "skipping a granted root that is no longer a directory");
      continue;
    }
    kept.push_back(root.string());
  }
  return kept;
}

// The session a handshake opened: its id and the reply that opened it.
struct OpenedSession {
  std::string id;
  Json reply;
};

// Kimi loads the run's session when it names one, else opens a new one with the granted roots as
// additional directories; a new session must come with an id.
runtime::Task<RpcResult<OpenedSession>> open_kimi_session(const launch::SessionRun& run,
                                                          AcpSession& session) {
  OpenedSession opened;
  if (run.spec.session_id) {
    QCO_ASSIGN_OR_RETURN(opened.reply, co_await load_session(run, session));
    opened.id = *run.spec.session_id;
    co_return opened;
  }
  QCO_ASSIGN_OR_RETURN(Json dirs,
                       co_await runtime::on_blocking(kimi_additional_directories, run.spec.extra_dirs));
  Json extra = Json::object();
  extra["additionalDirectories"] = std::move(dirs);
  QCO_ASSIGN_OR_RETURN(opened.reply, co_await new_session(run, session, std::move(extra)));
  const std::string* sid = json_util::text_at(opened.reply, "sessionId");
  if (!sid || sid->empty()) co_return fail("Kimi session handshake returned no sessionId");
  opened.id = *sid;
  co_return opened;
}

// Kimi's session takes the model and the effort (as its "thinking" option) and the mode of the
// run's permission, in that order; the effort is shown once all three are set.
runtime::Task<RpcResult<void>> configure_kimi_session(const launch::SessionRun& run,
                                                      reader::StreamState& state, AcpSession& session,
                                                      const TurnState& turn,
                                                      const std::optional<std::string>& model,
                                                      const OpenedSession& opened) {
  const std::atomic<bool>& cancelled = *run.cancelled;
  std::optional<std::string> thinking;
  if (model) QCO_RETURN_IF_ERROR(co_await set_config_option(session, opened.id, "model", *model, cancelled));
  if (run.spec.effort) {
    std::string value = kimi_acp::effort_config_value(*run.spec.effort, opened.reply);
    QCO_RETURN_IF_ERROR(co_await set_config_option(session, opened.id, "thinking", value, cancelled));
    thinking = std::move(value);
  }
  QCO_RETURN_IF_ERROR(co_await set_session_mode(session, opened.id,
                                                turn.traits->session_mode(run.spec.permission), cancelled));
  if (thinking) reader::dispatch_run_event(run.ctx, state, timeline::Effort{*thinking});
  co_return RpcResult<void>{};
}

// Grok tries to load the run's session and opens a new one when that fails (unless the run was
// cancelled meanwhile); a loaded session keeps the run's id when the reply names none.
runtime::Task<RpcResult<OpenedSession>> open_grok_session(const launch::SessionRun& run,
                                                          AcpSession& session) {
  const std::atomic<bool>& cancelled = *run.cancelled;
  OpenedSession opened;
  bool loaded = false;
  if (run.spec.session_id) {
    RpcResult<Json> r = co_await load_session(run, session);
    if (r) {
      opened.reply = std::move(*r);
      loaded = true;
    } else if (cancelled.load()) {
      co_return std::unexpected(std::move(r).error());
    }
  }
  if (!loaded) {
    QCO_ASSIGN_OR_RETURN(opened.reply, co_await new_session(run, session));
  }
  std::optional<std::string> sid = grok_acp::session_id_of_reply(opened.reply);
  if (!sid && loaded) sid = run.spec.session_id;
  if (!sid) co_return fail("grok session handshake returned no sessionId");
  opened.id = *sid;
  co_return opened;
}

runtime::Task<RpcResult<void>> run_acp_session(const launch::SessionRun& run, reader::StreamState& state,
                                               AcpSession& session, TurnState& turn,
                                               const std::optional<std::string>& model) {
  const RunContext& ctx = run.ctx;
  const std::atomic<bool>& cancelled = *run.cancelled;
  const bool kimi = turn.kimi;

  Json init = kimi ? kimi_acp::initialize_params() : acp::initialize_params();
  QCO_RETURN_IF_ERROR(co_await setup_request(session, "initialize", std::move(init), cancelled));

  OpenedSession opened;
  if (kimi) {
    QCO_ASSIGN_OR_RETURN(opened, co_await open_kimi_session(run, session));
    QCO_RETURN_IF_ERROR(co_await configure_kimi_session(run, state, session, turn, model, opened));
  } else {
    QCO_ASSIGN_OR_RETURN(opened, co_await open_grok_session(run, session));
  }
  const std::string& session_id = opened.id;
  reader::dispatch_run_event(ctx, state, timeline::SessionId{session_id});

  QCO_ASSIGN_OR_RETURN(Json blocks,
                       acp::prompt_blocks(run.spec.prompt, run.spec.image_paths, run.workspace_path));
  const acp::AgentMessageHandler handler = turn_handler(turn);
  co_return co_await prompt_and_report(run, state, session, session_id, std::move(blocks), handler,
                                       *turn.traits, std::nullopt, turn.last_usage);
}

}  // namespace

runtime::Task<void> run_grok_kimi_task(launch::SessionRun run) {
  const bool kimi = run.ctx.engine == "kimi";
  std::optional<std::string> model = run.spec.model;
  if (kimi) model = kimi_acp::env_model_sentinel(model, run.command);
  reader::StreamState state(run.spec.session_id);
  TurnState turn(run, state, kimi);

  const SessionSteps steps = [&](AcpSession& session) {
    return run_acp_session(run, state, session, turn, model);
  };
  co_await drive_started_session(run, state, steps, turn.last_usage, RunEnd{});
}

}  // namespace quilm::engine::acp
