/*
 * Turns what an engine run reports into JSON envelopes and pushes them into the run's sink.
 * run_event_for maps a timeline event to a kind and its data, and emit_run_event wraps such a pair
 * with the run's ids, a sequence number and a time. StreamState is the shared state on that path:
 * it carries the counter, the generation timer and a terminal event that may be held back. Whoever
 * reads a run has to call StreamState::flush at its end, or a held "done" or "error" is never
 * pushed.
 */
#include "engine/run_events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/text.h"

namespace quilm::engine {

using namespace std::string_view_literals;

// The names stand in the order of the RunEventKind enumerators, because kind_name uses the
// enumerator's value as an index and kind_from_name casts an index back. Delta has the value 2 and
// so reads the third name, "delta". A new kind must take the same position in both lists.
QUILM_JSON_ENUM_DEFINE(RunEventKind, "session", "turn_resumed", "delta", "thinking", "message", "usage",
                       "error", "warn", "retry", "permission_denied", "question", "question_settled",
                       "plan_draft", "plan_review", "plan_review_settled", "compaction", "done", "model",
                       "effort", "launch", "served");

// emit_run_event writes these same keys by hand, so a key added, renamed or moved here must be
// changed there too.
QUILM_JSON_DEFINE(RunEventEnvelope, {"runId", &R::run_id}, {"sessionId", &R::session_id},
                  {"engine", &R::engine}, {"seq", &R::seq}, {"kind", &R::kind}, {"data", &R::data},
                  {"ts", &R::ts}, {"genMs", &R::gen_ms, skip_none});

namespace {

class FunctionSink final : public RunSink {
 public:
  FunctionSink(std::string name, std::function<void(Json)> push, std::function<void()> flush)
      : name_(std::move(name)), push_(std::move(push)), flush_(std::move(flush)) {}
  std::string_view event_name() const override { return name_; }
  void push(Json envelope) override {
    // An empty function is allowed and drops the envelope; calling an empty std::function would
    // throw std::bad_function_call.
    if (push_) push_(std::move(envelope));
  }
  void flush() override {
    if (flush_) flush_();
  }

 private:
  std::string name_;
  std::function<void(Json)> push_;
  std::function<void()> flush_;
};

}  // namespace

std::shared_ptr<RunSink> make_run_sink(std::string event_name, std::function<void(Json)> push,
                                       std::function<void()> flush) {
  return std::make_shared<FunctionSink>(std::move(event_name), std::move(push), std::move(flush));
}

namespace {
// The null pointer carries no object; its type alone picks the name table of RunEventKind.
const std::vector<std::string>& kind_names() {
  return quilm_json_enum(static_cast<const RunEventKind*>(nullptr)).names;
}
}  // namespace

// at() checks the range, so a value cast from outside the enum throws std::out_of_range instead of
// reading past the table.
std::string_view kind_name(RunEventKind kind) { return kind_names().at(static_cast<size_t>(kind)); }

// The match is exact and case-sensitive: "done" gives Done, while "Done" or an unknown name gives
// none.
std::optional<RunEventKind> kind_from_name(std::string_view name) {
  const auto& names = kind_names();
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<RunEventKind>(it - names.begin());
}

namespace reader {

void StreamState::emit(RunSink& sink, std::string_view run_id, std::string_view engine, RunEventKind kind,
                       Json data) {
  emit_run_event(*this, sink, run_id, engine, kind, std::move(data));
}

// A run without a sink has nowhere to send the held event, so it is dropped; the state still
// counts as released.
void StreamState::flush(const RunContext& ctx) {
  if (ctx.sink) {
    flush(*ctx.sink, ctx.run_id, ctx.engine);
  } else {
    released = true;
    held.reset();
  }
}

void StreamState::flush(RunSink& sink, std::string_view run_id, std::string_view engine) {
  // This must be set before emit, which goes through emit_run_event: with the flag still false,
  // that routine would put the event straight back into held. Later terminal events of the run are
  // pushed at once.
  released = true;
  if (!held) return;
  // The pair is moved into locals and held is cleared before emitting, so a second flush finds
  // nothing and the event goes out once.
  auto [kind, data] = std::move(*held);
  held.reset();
  emit(sink, run_id, engine, kind, std::move(data));
}

// The first start wins: a call while the timer runs changes neither its start time nor its sticky
// flag.
void StreamState::start_gen_timer(bool sticky) {
  if (gen_started) return;
  gen_started = clock->steady();
  gen_sticky = sticky;
}

void StreamState::stop_gen_timer() {
  if (!gen_started) return;
  const auto elapsed = clock->steady() - *gen_started;
  // Only a positive span is added, since a negative count cast to unsigned would become a huge
  // total. Each span is cut to whole milliseconds on its own, so two spans of 1.9 ms add 2, not 3.
  if (elapsed.count() > 0)
    gen_accum_ms +=
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  gen_started.reset();
  gen_sticky = false;
}

// Stopping first counts a span that is still running. Clearing the total then keeps the same time
// from being reported twice: after 1200 ms the first call gives 1200, and a second call with no
// new start gives none.
std::optional<std::uint64_t> StreamState::take_gen_ms() {
  stop_gen_timer();
  const std::uint64_t total = gen_accum_ms;
  gen_accum_ms = 0;
  if (total == 0) return std::nullopt;
  return total;
}

void emit_run_event(StreamState& state, RunSink& sink, std::string_view run_id, std::string_view engine,
                    RunEventKind kind, Json data, std::optional<std::uint64_t> gen_ms) {
  const bool terminal = kind == RunEventKind::Done || kind == RunEventKind::Error;
  // Only the engines "pi" and "codex" under a "pa-" run id are held back, and only until the state
  // is released. A second terminal event before the flush replaces the first, as there is one
  // slot. The slot keeps kind and data; session id, seq and time are read when the event is
  // finally emitted.
  if (!state.released && terminal && run_id.starts_with("pa-") && (engine == "pi" || engine == "codex")) {
    state.held.emplace(kind, std::move(data));
    return;
  }
  // The fields of RunEventEnvelope in its order, written straight into one object: this runs for
  // every line an agent prints, and going through the record would copy the data (an answer's text
  // can be large) and build the envelope twice. Names of a known length need no strlen.
  Json envelope(Json::value_t::object);
  // Appending to the object's own storage does not look for an existing key, so each key may be
  // written only once. The eight reserved places are the seven fixed fields plus genMs.
  auto& fields = *envelope.get_ptr<Json::object_t*>();
  fields.reserve(8);
  fields.emplace_back("runId"sv, run_id);
  fields.emplace_back("sessionId"sv, state.session_id ? Json(*state.session_id) : Json(nullptr));
  fields.emplace_back("engine"sv, engine);
  // Incremented before use, so with the default start of 0 the first envelope carries 1. A held
  // event takes no number while it waits: at seq 41 a held "done" lets a following "usage" take 42
  // and gets 43 itself at the flush.
  fields.emplace_back("seq"sv, ++state.seq);
  fields.emplace_back("kind"sv, kind_name(kind));
  fields.emplace_back("data"sv, std::move(data));
  fields.emplace_back("ts"sv, std::max<std::int64_t>(0, state.clock->wall_ms()));
  if (gen_ms && *gen_ms > 0) fields.emplace_back("genMs"sv, *gen_ms);
  sink.push(std::move(envelope));
}

namespace {

// For keys that must stay present: a missing value becomes null instead of leaving the key out.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Text made only of white space counts as missing, just like no value.
bool non_blank(const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); }

}  // namespace

Json message_data(const timeline::Item& item) {
  Json d = Json::object();
  d["role"] = item.role;
  d["text"] = item.text;
  if (item.path) d["path"] = *item.path;
  if (item.todos) d["todos"] = json::to_value(*item.todos);
  if (item.args) d["args"] = *item.args;
  if (item.result) d["result"] = *item.result;
  if (item.tool_call_id) d["toolCallId"] = *item.tool_call_id;
  if (item.patch) d["patch"] = true;
  return d;
}

// Must give the same keys in the same order as the copying overload, so change both together. The
// item's texts are moved out, so the caller must not read them afterwards.
Json message_data(timeline::Item&& item) {
  // Written straight into one object of the right size: every answer message of a run passes here.
  Json d(Json::value_t::object);
  auto& fields = *d.get_ptr<Json::object_t*>();
  // Each flag converts to 0 or 1, so an item with only a path and a result reserves 2 + 2 = 4
  // places.
  fields.reserve(2 + std::size_t{item.path.has_value()} + std::size_t{item.todos.has_value()} +
                 std::size_t{item.args.has_value()} + std::size_t{item.result.has_value()} +
                 std::size_t{item.tool_call_id.has_value()} + std::size_t{item.patch});
  fields.emplace_back("role"sv, std::move(item.role));
  fields.emplace_back("text"sv, std::move(item.text));
  if (item.path) fields.emplace_back("path"sv, std::move(*item.path));
  if (item.todos) fields.emplace_back("todos"sv, json::to_value(*item.todos));
  if (item.args) fields.emplace_back("args"sv, std::move(*item.args));
  if (item.result) fields.emplace_back("result"sv, std::move(*item.result));
  if (item.tool_call_id) fields.emplace_back("toolCallId"sv, std::move(*item.tool_call_id));
  if (item.patch) fields.emplace_back("patch"sv, true);
  return d;
}

namespace {

Json object() { return Json::object(); }

// One operator per timeline event: the event it is shown as, or none for the events that only
// change state. Every alternative is listed, so a new one cannot slip through unshown.
struct ShownAs {
  using K = RunEventKind;
  using Out = std::optional<RunEvent>;

  Out operator()(const timeline::Delta& e) const { return RunEvent{K::Delta, e.text}; }
  Out operator()(const timeline::Thinking& e) const { return RunEvent{K::Thinking, e.text}; }
  // The event is const here, so this picks the copying overload of message_data and leaves the
  // item intact.
  Out operator()(const timeline::Item& e) const { return RunEvent{K::Message, message_data(e)}; }
  Out operator()(const timeline::SessionId& e) const { return RunEvent{K::Session, e.id}; }
  Out operator()(const timeline::Usage& e) const { return RunEvent{K::Usage, e.value}; }
  Out operator()(const timeline::Error& e) const { return RunEvent{K::Error, e.text}; }
  Out operator()(const timeline::Warn& e) const { return RunEvent{K::Warn, e.text}; }
  Out operator()(const timeline::Retry& e) const {
    Json d = object();
    d["attempt"] = e.attempt;
    d["max"] = e.max;
    d["message"] = e.message;
    return RunEvent{K::Retry, std::move(d)};
  }
  Out operator()(const timeline::PermissionDenied& e) const {
    Json d = object();
    d["tool"] = opt_text(e.tool);
    d["path"] = opt_text(e.path);
    d["message"] = e.message;
    d["toolUseId"] = opt_text(e.tool_use_id);
    return RunEvent{K::PermissionDenied, std::move(d)};
  }
  Out operator()(const timeline::Question& e) const {
    Json d = object();
    d["requestId"] = e.request_id;
    d["toolUseId"] = opt_text(e.tool_use_id);
    d["input"] = e.input;
    return RunEvent{K::Question, std::move(d)};
  }
  Out operator()(const timeline::QuestionSettled& e) const {
    Json d = object();
    d["requestId"] = e.request_id;
    return RunEvent{K::QuestionSettled, std::move(d)};
  }
  Out operator()(const timeline::PlanDraft& e) const {
    Json d = object();
    d["planId"] = e.plan_id;
    d["text"] = e.text;
    d["replace"] = e.replace;
    return RunEvent{K::PlanDraft, std::move(d)};
  }
  Out operator()(const timeline::PlanReady& e) const {
    return RunEvent{K::PlanReview, json::to_value(e.review)};
  }
  Out operator()(const timeline::PlanReviewSettled& e) const {
    Json d = object();
    d["planId"] = e.plan_id;
    d["revision"] = e.revision;
    d["status"] = e.status;
    return RunEvent{K::PlanReviewSettled, std::move(d)};
  }
  Out operator()(const timeline::Compaction& e) const {
    Json d = object();
    d["active"] = e.active;
    d["reason"] = opt_text(e.reason);
    return RunEvent{K::Compaction, std::move(d)};
  }
  Out operator()(const timeline::Done& e) const {
    Json d = object();
    // The usage key is written even without a value, as null, so "done" data has one fixed shape.
    d["usage"] = e.usage ? *e.usage : Json(nullptr);
    return RunEvent{K::Done, std::move(d)};
  }
  Out operator()(const timeline::Model& e) const { return RunEvent{K::Model, e.model}; }
  Out operator()(const timeline::Effort& e) const { return RunEvent{K::Effort, e.effort}; }
  Out operator()(const timeline::Launch& e) const {
    Json d = object();
    // Unlike the null-filled kinds above, a blank model or effort leaves its key out.
    if (non_blank(e.model)) d["model"] = *e.model;
    if (non_blank(e.effort)) d["effort"] = *e.effort;
    // The optional is nested and has three outcomes: no outer value leaves the key out, an outer
    // value with nothing inside writes null, and a text writes that text.
    if (e.comparison_model) d["comparisonModel"] = opt_text(*e.comparison_model);
    if (e.reports_served) d["reportsServed"] = true;
    return RunEvent{K::Launch, std::move(d)};
  }
  Out operator()(const timeline::Served& e) const {
    Json d = object();
    if (non_blank(e.model)) d["model"] = *e.model;
    if (non_blank(e.effort)) d["effort"] = *e.effort;
    return RunEvent{K::Served, std::move(d)};
  }
  Out operator()(const timeline::MessageBoundary&) const { return std::nullopt; }
  Out operator()(const timeline::PendingError&) const { return std::nullopt; }
  Out operator()(const timeline::EndOfStream&) const { return std::nullopt; }
  Out operator()(const timeline::ToolPermissionRequest&) const { return std::nullopt; }
  Out operator()(const timeline::ElicitationRequest&) const { return std::nullopt; }
  Out operator()(const timeline::UnsupportedControlRequest&) const { return std::nullopt; }
  Out operator()(const timeline::McpInit&) const { return std::nullopt; }
  Out operator()(const timeline::BackgroundTasks&) const { return std::nullopt; }
};

}  // namespace

// std::visit picks the operator by the alternative the event holds; the event is only read, so its
// texts are copied into the result.
std::optional<RunEvent> run_event_for(const TimelineEvent& event) { return std::visit(ShownAs{}, event); }

}  // namespace reader
}  // namespace quilm::engine
