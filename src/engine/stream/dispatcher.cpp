/*
 * Takes one normalised engine item at a time through three steps: a gate drops what arrives after
 * the run closed or failed, the first content after a parked turn marks that turn as resumed, and
 * a visitor applies the rule of the item's type. The rules share the stream state, whose timer,
 * flags and session id decide how later items are treated. Some rules run another: the end of the
 * stream becomes Done or Error, and a plan that cannot be stored becomes Error. Sink, registry and
 * database may each be absent, and the steps that need them are then skipped.
 */
#include "engine/stream/dispatcher.h"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "engine/plan_review.h"
#include "engine/stream/mcp_runtime.h"
#include "engine/stream/tail.h"
#include "engine/tasks.h"

namespace quilm::engine {

namespace reader {

namespace {

using K = RunEventKind;

void emit(const RunContext& ctx, StreamState& state, K kind, Json data,
          std::optional<std::uint64_t> gen_ms = std::nullopt) {
  // Without a sink just the event is lost; the state and registry changes of the calling rule
  // still happen.
  if (!ctx.sink) return;
  emit_run_event(state, *ctx.sink, ctx.run_id, ctx.engine, kind, std::move(data), gen_ms);
}

// The standard-input write of a control response, as a task of its own whose outcome is dropped:
// the dispatcher never waits for the agent.
void write_control_frame(const RunContext& ctx, std::string frame) {
  if (!ctx.registry) return;
  // The registry, key and frame are parameters, not captures: the closure is gone at the end of
  // this statement, while the coroutine's frame keeps its own copies for as long as the write
  // takes.
  runtime::Task<void> task = [](std::shared_ptr<RunRegistry> registry, std::string key,
                                std::string frame) -> runtime::Task<void> {
    (void)co_await write_session_stdin(std::move(registry), std::move(key), std::move(frame));
  }(ctx.registry, ctx.run_id, std::move(frame));
  runtime::spawn(std::move(task));
}

// Kills the run's process tree on the blocking pool.
void interrupt_run(const RunContext& ctx) {
  if (!ctx.registry) return;
  // Captures copies, since this work can run after the caller has returned; the shared pointer
  // keeps the registry alive until then.
  runtime::post_blocking(
      [registry = ctx.registry, run_id = ctx.run_id] { (void)registry->interrupt_session(run_id); });
}

// Empty both without a registry and when the run is not filed there, so callers need a single
// check.
std::optional<RunEntry> find_run(const RunContext& ctx) {
  if (!ctx.registry) return std::nullopt;
  return ctx.registry->get_run(ctx.run_id);
}

Json control_response(Json response) {
  return Json{{"type", "control_response"}, {"response", std::move(response)}};
}

// The visitor behind dispatch_run_event, built for one item and holding only references. Its
// overloads take the item by non-const reference so that they can move the contents out. An
// alternative of TimelineEvent that no overload accepts fails to compile in std::visit, so a new
// item type needs a rule here.
class Dispatch {
 public:
  Dispatch(const RunContext& ctx, StreamState& state) : ctx_(ctx), st_(state) {}

  void operator()(timeline::Delta& e) {
    st_.start_gen_timer(false);
    emit(ctx_, st_, K::Delta, std::move(e.text));
  }
  void operator()(timeline::Thinking& e) {
    st_.start_gen_timer(false);
    emit(ctx_, st_, K::Thinking, std::move(e.text));
  }
  void operator()(timeline::Item& e) {
    // While gen_sticky is set, finished items leave the timer alone and a closing MessageBoundary
    // can still stop it. Otherwise an assistant item stops it, and so does a tool item without a
    // result; a tool item that carries its result does not.
    if (!st_.gen_sticky) {
      if (e.role == "assistant") st_.stop_gen_timer();
      if (e.role == "tool" && !e.result) st_.stop_gen_timer();
    }
    emit(ctx_, st_, K::Message, message_data(std::move(e)));
  }
  void operator()(timeline::SessionId& e) { announce_session(ctx_, st_, e.id, true); }
  void operator()(timeline::Usage& e) {
    auto gen = st_.take_gen_ms();
    emit(ctx_, st_, K::Usage, std::move(e.value), gen);
  }
  void operator()(timeline::MessageBoundary& e) {
    if (e.started)
      st_.start_gen_timer(true);
    else
      st_.stop_gen_timer();
  }
  void operator()(timeline::Error& e) {
    st_.stop_gen_timer();
    // From here on the gate drops this run's later items except session ids, so a second Error or
    // a Done after this one is not shown.
    st_.errored = true;
    mcp_runtime::mark_session_seen(ctx_.run_id);
    // Failure texts are often built from what an agent printed; every one passes here, so no
    // driver can forget to hide a key or token before the timeline shows it.
    emit(ctx_, st_, K::Error, mask_secrets(e.text));
    interrupt_run(ctx_);
  }
  void operator()(timeline::Warn& e) {
    st_.stop_gen_timer();
    emit(ctx_, st_, K::Warn, mask_secrets(e.text));
  }
  // Held back without an event until EndOfStream turns it into an Error. A newer text replaces the
  // older one, and if a Done closes the run first, the gate drops EndOfStream and the text stays
  // unshown.
  void operator()(timeline::PendingError& e) { st_.stashed_error = std::move(e.text); }
  void operator()(timeline::Retry& e) {
    st_.stop_gen_timer();
    e.message = mask_secrets(e.message);
    emit_shown(e);
  }
  void operator()(timeline::PermissionDenied& e) {
    st_.stop_gen_timer();
    emit_shown(e);
  }
  void operator()(timeline::Question& e) {
    st_.stop_gen_timer();
    // A session driver parks its answer route before it reports the question, so an answer given
    // the moment the question shows finds the route; that entry is kept.
    if (auto run = find_run(ctx_)) run->questions->put_if_absent(e.request_id, e.input);
    emit_shown(e);
  }
  void operator()(timeline::QuestionSettled& e) {
    if (auto run = find_run(ctx_)) run->questions->remove(e.request_id);
    emit_shown(e);
  }
  void operator()(timeline::PlanDraft& e) { emit_shown(e); }
  void operator()(timeline::PlanReady& e) {
    st_.stop_gen_timer();
    // Storing comes first because the store assigns the revision that both the parked payload and
    // the emitted event must carry. If it fails, the plan is neither parked nor shown, and the run
    // ends through the Error rule.
    if (ctx_.db) {
      auto stored = plan_review::upsert_revision(*ctx_.db, e.review);
      if (!stored) {
        timeline::Error error{"plan review could not be persisted: " + stored.error()};
        (*this)(error);
        return;
      }
      e.review.revision = *stored;
    }
    if (e.review.review_kind == PlanReviewKind::NativeRequest) {
      if (auto run = find_run(ctx_)) {
        Json parked;
        // An object payload gets the revision as an extra key; any other value is wrapped so that
        // there is an object to hold it. With revision 3, the payload "abc" is parked as
        // {"revision": 3, "opaque": "abc"}. expire_run_plan_reviews reads that key back.
        if (e.native_payload.is_object()) {
          parked = std::move(e.native_payload);
          parked["revision"] = e.review.revision;
        } else {
          parked = Json::object();
          parked["revision"] = e.review.revision;
          parked["opaque"] = std::move(e.native_payload);
        }
        run->plan_reviews->put(e.review.plan_id, std::move(parked));
      }
    }
    Json data;
    // A review that cannot be converted still produces an event, reduced to its plan id, instead
    // of letting the exception leave the dispatcher.
    try {
      data = json::to_value(e.review);
    } catch (const std::exception&) {
      data = Json::object();
      data["planId"] = e.review.plan_id;
    }
    emit(ctx_, st_, K::PlanReview, std::move(data));
  }
  void operator()(timeline::PlanReviewSettled& e) {
    if (auto run = find_run(ctx_)) run->plan_reviews->remove(e.plan_id);
    emit_shown(e);
  }
  void operator()(timeline::Compaction& e) {
    st_.stop_gen_timer();
    emit_shown(e);
  }
  void operator()(timeline::EndOfStream&) {
    if (st_.stashed_error) {
      // The exchange empties the stash while taking its text, so one stored error is reported
      // once. The local variable is needed because the overloads bind to non-const lvalues, which
      // a temporary is not.
      timeline::Error error{*std::exchange(st_.stashed_error, std::nullopt)};
      (*this)(error);
    } else {
      timeline::Done done;
      (*this)(done);
    }
  }
  void operator()(timeline::ToolPermissionRequest& e) {
    write_control_frame(ctx_, permission_refusal_frame(e.request_id, e.tool_name));
  }
  void operator()(timeline::ElicitationRequest& e) {
    write_control_frame(ctx_, elicitation_refusal_frame(e.request_id));
  }
  void operator()(timeline::UnsupportedControlRequest& e) {
    write_control_frame(ctx_, unsupported_control_frame(e.request_id, e.subtype));
  }
  void operator()(timeline::Done& e) {
    auto gen = st_.take_gen_ms();
    // Files the id without a session event, and does so before the branch below, which parks the
    // process under that id.
    if (e.session_id) announce_session(ctx_, st_, *e.session_id, false);
    // Parking needs both running tasks and a launch key. With a count of 2 and a key, the state
    // stays open and the next Delta is announced as a resumed turn; with a count of 0, or without
    // a key, the run closes and its input is closed too.
    if (st_.background_tasks != 0 && ctx_.launch_key) {
      // The agent still works in the background: keep its process for the next turn.
      st_.resume_pending = true;
      if (st_.session_id && ctx_.registry)
        ctx_.registry->park_live_session(*st_.session_id, LiveSession{ctx_.run_id, *ctx_.launch_key});
    } else {
      st_.closed = true;
      st_.resume_pending = false;
      if (ctx_.registry) ctx_.registry->remove_live_session(ctx_.run_id);
      mcp_runtime::mark_session_seen(ctx_.run_id);
      if (auto run = find_run(ctx_); run && run->input) registry::close_session_input(run->input);
    }
    Json data = Json::object();
    // The usage key is present even when the agent reported none; its value is then null.
    data["usage"] = e.usage ? std::move(*e.usage) : Json(nullptr);
    emit(ctx_, st_, K::Done, std::move(data), gen);
  }
  void operator()(timeline::Model& e) { emit(ctx_, st_, K::Model, std::move(e.model)); }
  void operator()(timeline::Effort& e) { emit(ctx_, st_, K::Effort, std::move(e.effort)); }
  void operator()(timeline::Launch& e) { emit_shown(e); }
  void operator()(timeline::Served& e) { emit_shown(e); }
  void operator()(timeline::McpInit& e) {
    auto key = mcp_runtime::key_for(ctx_.run_id);
    // Without a key for this run there is nowhere to file the report, so it is dropped.
    if (!key) return;
    mcp_runtime::RuntimeEntry entry;
    entry.servers = mcp_runtime::servers_from_report(e.servers, e.tools);
    entry.session_id = st_.session_id;
    entry.updated_at = st_.clock->wall_ms();
    // Starts unseen; the Error rule and the closing branch of Done call mark_session_seen for the
    // run.
    entry.seen = false;
    mcp_runtime::store_entry(*key, std::move(entry));
  }
  // The count replaces the previous one and is not added to it: reports of 3 and then 0 leave 0,
  // so the next Done closes the run.
  void operator()(timeline::BackgroundTasks& e) { st_.background_tasks = e.count; }

 private:
  // Emits the event a timeline item is shown as (the shapes of run_events.h).
  template <class E>
  void emit_shown(E& e) {
    // Moves the item away, so a rule must finish with its fields, such as the request id used for
    // the registry, before calling this. An item for which run_event_for returns nothing emits no
    // event.
    TimelineEvent ev(std::move(e));
    if (auto shown = run_event_for(ev)) emit(ctx_, st_, shown->kind, std::move(shown->data));
  }

  const RunContext& ctx_;
  StreamState& st_;
};

// The items that count as the agent speaking or acting again. Others, such as Usage or Warn, pass
// while a turn is parked without resuming it.
bool starts_turn_content(const TimelineEvent& e) {
  return std::holds_alternative<timeline::Delta>(e) || std::holds_alternative<timeline::Thinking>(e) ||
         std::holds_alternative<timeline::Item>(e);
}

}  // namespace

void dispatch_run_event(const RunContext& ctx, StreamState& state, TimelineEvent&& event) {
  // Session ids still pass after the end, so an id that arrives late is recorded and the run filed
  // under it.
  if ((state.closed || state.errored) && !std::holds_alternative<timeline::SessionId>(event)) return;
  // Runs before the visit so that TurnResumed reaches the sink ahead of the content that caused
  // it. Clearing the flag first makes it one event per parked turn.
  if (state.resume_pending && starts_turn_content(event)) {
    state.resume_pending = false;
    if (ctx.registry) ctx.registry->remove_live_session(ctx.run_id);
    emit(ctx, state, K::TurnResumed, Json(nullptr));
  }
  // Fills in the task list before the visit, because the Item rule moves the item into its
  // message. A list the adapter already supplied is kept.
  if (ctx.input_todos)
    if (auto* item = std::get_if<timeline::Item>(&event);
        item && item->role == "tool" && item->args && !item->todos)
      item->todos = ctx.input_todos(*item->args);
  Dispatch d(ctx, state);
  std::visit(d, event);
}

void announce_session(const RunContext& ctx, StreamState& state, const std::string& session_id,
                      bool emit_event) {
  // An unset id compares unequal to any string, so the first id is taken even when it is empty.
  if (state.session_id == session_id) return;
  state.session_id = session_id;
  if (session_id != ctx.run_id && ctx.registry) (void)ctx.registry->file_copy_under(ctx.run_id, session_id);
  if (emit_event) emit(ctx, state, K::Session, session_id);
}

std::string permission_refusal_frame(const std::string& request_id, const std::string& tool_name) {
  Json inner = Json::object();
  inner["behavior"] = "deny";
  inner["message"] = "This client cannot show tool-permission prompts; the " + tool_name +
                     " call was denied. Work around it, or tell the user what you would have run so they can "
                     "approve it another way.";
  Json response = Json::object();
  // "success" says that the request was answered; the refusal itself is the "deny" in the inner
  // object. The elicitation frame follows the same pattern with "decline", while an unsupported
  // request gets "error" and no inner object.
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(inner);
  return json::dump(control_response(std::move(response)));
}

std::string elicitation_refusal_frame(const std::string& request_id) {
  Json inner = Json::object();
  inner["action"] = "decline";
  Json response = Json::object();
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(inner);
  return json::dump(control_response(std::move(response)));
}

std::string unsupported_control_frame(const std::string& request_id, const std::string& subtype) {
  Json response = Json::object();
  response["subtype"] = "error";
  response["request_id"] = request_id;
  response["error"] = "unsupported control request subtype: " + subtype;
  return json::dump(control_response(std::move(response)));
}

}  // namespace reader

void expire_run_plan_reviews(const RunContext& ctx, reader::StreamState& state, std::string_view key) {
  if (!ctx.db || !ctx.registry) return;
  // The key may be the session id as well as the run id, since announce_session files the run
  // under both.
  auto run = ctx.registry->get_run(key);
  if (!run) return;
  std::vector<std::pair<std::string, std::int64_t>> pending;
  // take_all hands over the parked reviews and their payloads. A payload without an integer
  // revision is passed to the store with revision 0.
  for (auto& [plan_id, parked] : run->plan_reviews->take_all()) {
    std::int64_t revision = 0;
    if (const auto it = parked.find("revision");
        parked.is_object() && it != parked.end() && it->is_number_integer())
      revision = it->get<std::int64_t>();
    pending.emplace_back(plan_id, revision);
  }
  auto expired = plan_review::expire_pending(*ctx.db, pending);
  if (!expired) {
    log::info("engine", "failed to expire the plan reviews of run {}: {}", ctx.run_id, expired.error());
    return;
  }
  for (auto& e : *expired)
    reader::dispatch_run_event(ctx, state, timeline::PlanReviewSettled{e.plan_id, "expired", e.revision});
}

}  // namespace quilm::engine
