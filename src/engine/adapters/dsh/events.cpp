// The DSH session's stream items as timeline events, and the answers to the host's interaction
// requests.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "core/time.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/adapters/dsh/session.h"
#include "engine/adapters/dsh/session_util.h"
#include "engine/json_util.h"
#include "engine/registry.h"
#include "engine/stream/dispatcher.h"

namespace quilm::dsh_session {

namespace tl = engine::timeline;

namespace {

// The changes frame of a plan review is built before any feedback exists, so its custom text holds
// this fixed marker instead.
constexpr std::string_view kFeedbackMarker = "__QUILM_PLAN_FEEDBACK__";

// Shares its name with the namespace text. text::trim still finds the namespace, because the
// lookup of a name before :: ignores functions.
std::optional<std::string> text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// An integer from a number or from a text holding one.
std::optional<std::int64_t> integer(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  // Drops the fraction: 1.9 becomes 1.
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    const std::string_view s = text::trim(v.get_ref<const std::string&>());
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole trimmed text must be the number: " 200000 " gives 200000, while "200k", "+5" and
    // an empty text give none.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return n;
  }
  return std::nullopt;
}

// The outcome that ends a request without an answer. The code is "cancelled" in each case; just
// the message differs.
Json rejected(std::string_view message) {
  return Json{{"kind", "rejected"},
              {"error", {{"name", "UserQuestionError"}, {"code", "cancelled"}, {"message", message}}}};
}

// The host matches a reply by both ids: the client id from the "ready" frame and the event id of
// the request.
Json reply_envelope(const std::string& client_id, const std::string& event_id, Json outcome) {
  return Json{{"clientId", client_id}, {"eventId", event_id}, {"outcome", std::move(outcome)}};
}

}  // namespace

// Adds model_context_window to a usage object, unless it is there already. The usage's own value
// goes first, then the window remembered from request/context.
Json context_window(Json usage, bool known, std::int64_t window) {
  if (!usage.is_object() || usage.contains("model_context_window")) return usage;
  std::optional<std::int64_t> candidate;
  // The first name present decides, even if its value is unusable.
  // {"context_window":0,"contextWindow":5} with a known window of 200000 gives 200000: 0 is
  // dropped and 5 is not looked at.
  if (usage.contains("context_window"))
    candidate = integer(usage["context_window"]);
  else if (usage.contains("contextWindow"))
    candidate = integer(usage["contextWindow"]);
  if (candidate && *candidate <= 0) candidate.reset();
  if (!candidate && known && window > 0) candidate = window;
  if (candidate) usage["model_context_window"] = *candidate;
  return usage;
}

// Turns one stream item into timeline events. `turn` carries what later items need: tool names by
// call id, whether the text was already streamed, and the context window. Items must therefore
// come in stream order.
void map_event(const engine::RunContext& ctx, engine::reader::StreamState& st, DshTurnState& turn,
               const Json& value) {
  const Json& type = at(value, "type");
  if (is_text(type, "event")) {
    const Json& event = at(value, "event");
    const Json& data = at(event, "data");
    const auto kind = text(at(event, "type"));
    if (!kind) return;
    if (*kind == "tool/call") {
      const std::string name = text(at(data, "name")).value_or("tool");
      const auto call_id = text(at(data, "callId"));
      // The result event is read for its call id alone, so the name is kept here for it.
      if (call_id) turn.tool_names[*call_id] = name;
      std::optional<Json> input;
      if (const Json& args = at(data, "arguments");
          !args.is_null() || (data.is_object() && data.contains("arguments"))) {
        // An explicit null is passed on as a null input, while missing arguments leave the input
        // unset.
        input = args;
        // Arguments may come as JSON inside a string: "{\"n\":1}" becomes an object, while text
        // that does not parse, like "ls -la", stays a string.
        if (args.is_string())
          if (auto parsed = json::parse(args.get_ref<const std::string&>())) input = std::move(*parsed);
      }
      emit(ctx, st, engine::tool::tool_event_from_input(name, input, call_id));
    } else if (*kind == "tool/result") {
      const auto call_id = text(ptr(data, "/message/source/callId"));
      // Stays "tool" when the result has no call id or its call was not seen in this turn.
      std::string name = "tool";
      if (call_id)
        if (auto it = turn.tool_names.find(*call_id); it != turn.tool_names.end()) name = it->second;
      std::string joined;
      // `first` rather than a test for empty text, so that an empty first part still gets its line
      // break: "" and "b" give "\nb".
      bool first = true, is_error = false;
      if (const Json& content = ptr(data, "/message/content"); content.is_array())
        for (const Json& part : content) {
          if (auto t = text(at(part, "text"))) {
            if (!first) joined += '\n';
            joined += *t;
            first = false;
          }
          // One failed part marks the whole result as an error.
          if (at(part, "isError") == Json(true)) is_error = true;
        }
      Json result{{"text", joined}, {"isError", is_error}};
      emit(ctx, st,
           engine::tool::todo_tool_event_from_input(
               name, result, call_id ? engine::optional_string(std::string_view(*call_id)) : std::nullopt));
    } else if (*kind == "assistant/message") {
      // The full message repeats what the chunks brought, so it is shown only if no text was
      // streamed. Reasoning chunks do not set the flag, so a message after reasoning alone is
      // still shown.
      if (!turn.assistant_streamed) {
        std::string joined;
        if (const Json& content = ptr(data, "/message/content"); content.is_array())
          for (const Json& part : content)
            if (is_text(at(part, "type"), "text"))
              if (auto t = text(at(part, "text"))) joined += *t;
        if (!joined.empty()) emit(ctx, st, tl::Delta{joined + "\n\n"});
      }
      // Ready for the next message, which may come without chunks.
      turn.assistant_streamed = false;
    } else if (*kind == "turn/end") {
      turn.turn_ended = true;
      // An end without a reason counts as completed and gives no warning.
      const std::string reason = text(ptr(data, "/reason/kind")).value_or("completed");
      if (reason != "completed") emit(ctx, st, tl::Warn{fmt::format("本轮结束（{}）", reason)});
    } else if (*kind == "request/context") {
      std::optional<std::int64_t> window;
      if (data.is_object() && data.contains("contextWindow"))
        window = integer(data["contextWindow"]);
      else
        window = integer(at(data, "context_window"));
      // A missing, unreadable or non-positive window also forgets the one from an earlier request;
      // usage then gets no fallback.
      turn.context_window_known = window && *window > 0;
      turn.context_window = window.value_or(0);
    }
    return;
  }
  if (is_text(type, "assistant-stream")) {
    const Json& frame = at(value, "frame");
    const Json& ftype = at(frame, "type");
    if (is_text(ftype, "start")) {
      // A stream that broke off before its assistant/message must not hide the text of the next
      // one.
      turn.assistant_streamed = false;
    } else if (is_text(ftype, "chunk")) {
      const Json& chunk = at(frame, "chunk");
      const Json& ctype = at(chunk, "type");
      const auto t = text(at(chunk, "text"));
      if (is_text(ctype, "text-delta") && t && !t->empty()) {
        turn.assistant_streamed = true;
        emit(ctx, st, tl::Delta{*t});
      } else if (is_text(ctype, "reasoning-delta") && t && !t->empty()) {
        emit(ctx, st, tl::Thinking{*t});
      } else if (is_text(ctype, "usage") && chunk.contains("usage")) {
        Json usage = context_window(chunk["usage"], turn.context_window_known, turn.context_window);
        // The copy is stored before the event takes the object by move.
        turn.last_usage = usage;
        emit(ctx, st, tl::Usage{std::move(usage)});
      }
    }
  }
}

// ---- interaction requests ----

Json parse_question(const Json& q) {
  // Question and detail become one text: "Go on?" and "Deletes 3 files" give "Go on?\n\nDeletes 3
  // files". answer_question looks answers up by this same text, so a change here also changes the
  // keys it expects.
  std::string question = text(at(q, "question")).value_or("");
  if (auto detail = text(at(q, "detail")); detail && !text::trim(*detail).empty())
    question += "\n\n" + *detail;
  const Json& options = at(q, "options");
  const Json& multi = at(q, "multiSelect");
  // Missing options become an empty array; options that are present go through unchecked.
  return Json{{"question", question},
              {"header", text(at(q, "header")).value_or("提问")},
              {"multiSelect", multi.is_boolean() && multi.get<bool>()},
              {"options", q.is_object() && q.contains("options") ? options : Json::array()}};
}

std::vector<Json> question_list(const Json& request) {
  std::vector<Json> out;
  const Json& qs = at(request, "questions");
  // No array gives an empty list, which handle_events_frame answers with a rejection.
  if (!qs.is_array()) return out;
  for (const Json& q : qs) out.push_back(parse_question(q));
  return out;
}

// Looks at the first question alone and returns a copy of it, or none for an ordinary request.
std::optional<Json> plan_review_intent(const Json& request) {
  const Json& qs = at(request, "questions");
  if (!qs.is_array() || qs.empty()) return std::nullopt;
  if (!is_text(ptr(qs[0], "/intent/kind"), "plan-review")) return std::nullopt;
  return qs[0];
}

// Finds the first Markdown heading: one to six #, a space or tab, then some text. "Intro\n## Add
// cache" gives "Add cache"; "#Title", "###" and an indented "  # X" are passed over.
std::optional<std::string> plan_title(std::string_view t) {
  while (!t.empty()) {
    const size_t nl = t.find('\n');
    std::string_view line = text::trim_end(t.substr(0, nl));
    // Moves on before the checks below, so that each `continue` goes to the next line and the loop
    // ends.
    t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes < 1 || hashes > 6 || hashes >= line.size()) continue;
    const char after = line[hashes];
    if (after != ' ' && after != '\t') continue;
    const std::string_view rest = text::trim(line.substr(hashes));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

Json result_frame(const std::string& client_id, const std::string& event_id, Json answer) {
  return reply_envelope(client_id, event_id,
                        Json{{"kind", "result"}, {"value", {{"answers", Json::array({std::move(answer)})}}}});
}

// Turns the user's answers, keyed by shown text, into the host's form, keyed by question id. No
// answers at all means the user cancelled.
Json answer_question(const Json& request, const std::optional<Json>& answers) {
  if (!answers) return rejected("the user cancelled ask_user_question");
  Json out = Json::array();
  const Json& qs = at(request, "questions");
  if (qs.is_array())
    for (const Json& q : qs) {
      const std::string id = text(at(q, "id")).value_or("");
      std::vector<std::string> labels;
      if (const Json& opts = at(q, "options"); opts.is_array())
        for (const Json& o : opts)
          if (auto l = text(at(o, "label"))) labels.push_back(*l);
      // Rebuilt by parse_question so that the key equals the text the user saw, with the detail
      // included.
      const std::string shown = parse_question(q)["question"].get<std::string>();
      const Json& answer = at(*answers, shown.c_str());
      if (answer.is_string()) {
        const std::string& a = answer.get_ref<const std::string&>();
        // With labels "Yes" and "No", the answer "Yes" gives selected ["Yes"], while "Maybe" gives
        // an empty selection and custom "Maybe".
        if (std::find(labels.begin(), labels.end(), a) != labels.end())
          out.push_back(Json{{"id", id}, {"selected", Json::array({a})}});
        else
          out.push_back(Json{{"id", id}, {"selected", Json::array()}, {"custom", a}});
      } else if (answer.is_array()) {
        // Several choices are passed on as they came, without a comparison with the labels.
        out.push_back(Json{{"id", id}, {"selected", answer}});
      } else {
        // A question left open still gets an entry, so the host finds each of its ids in the
        // reply.
        out.push_back(Json{{"id", id}, {"selected", Json::array()}});
      }
    }
  return Json{{"kind", "result"}, {"value", {{"answers", std::move(out)}}}};
}

runtime::Task<void> reject_request(std::string origin, std::string client_id, std::string event_id,
                                   std::string message) {
  // The result of the send is dropped: a caller does not learn whether the rejection reached the
  // host.
  Json payload = reply_envelope(client_id, event_id, rejected(message));
  (void)co_await dsh_host::host_rpc(std::move(origin), "$events/result", std::move(payload));
}

namespace {

// Builds both possible replies in advance and sends them along with the event, so that answering
// later needs neither the turn state nor the request.
void publish_plan_review(const engine::RunContext& ctx, engine::reader::StreamState& st, DshTurnState& turn,
                         const std::string& origin, const std::string& client_id, const std::string& event_id,
                         const std::string& plan, const std::string& approve,
                         const std::string& question_id) {
  // The same hash goes into the review and the context, which ties the prepared frames to this
  // exact text.
  const std::string hash = engine::plan_review::content_hash(plan);
  Json approve_frame =
      result_frame(client_id, event_id, Json{{"id", question_id}, {"selected", Json::array({approve})}});
  Json changes_frame = result_frame(
      client_id, event_id,
      Json{{"id", question_id}, {"selected", Json::array()}, {"custom", std::string(kFeedbackMarker)}});
  engine::PlanReview review;
  // Made from the event id, so the plan can be traced back to the host's request.
  review.plan_id = "dsh-plan-" + event_id;
  review.engine = ctx.engine;
  review.session_id = st.session_id.value_or("");
  review.workspace_path = turn.workspace;
  review.run_id = ctx.run_id;
  review.revision = 0;
  review.title = plan_title(plan).value_or("计划评审");
  review.content = plan;
  review.content_hash = hash;
  review.complete = true;
  review.review_kind = engine::PlanReviewKind::NativeRequest;
  review.native_plan_id = question_id;
  review.exec_permission = "auto";
  review.status = engine::PlanReviewStatus::AwaitingReview;
  review.execution = engine::PlanExecution::NotStarted;
  review.created_at = review.updated_at = util::now_ms();
  Json context{{"route", "http"},
               {"origin", origin},
               {"path", "$events/result"},
               {"contentHash", hash},
               {"frames", {{"approve", std::move(approve_frame)}, {"changes", std::move(changes_frame)}}}};
  emit(ctx, st, tl::PlanReady{std::move(context), std::move(review)});
}

}  // namespace

// A coroutine: value and origin are its own copies, while ctx, st and turn are references that
// must outlive the task. The "ready" frame has to come first, as it brings the client id that
// replies need.
runtime::Task<void> handle_events_frame(const engine::RunContext& ctx, engine::reader::StreamState& st,
                                        DshTurnState& turn, Json value, std::string origin) {
  const auto type = text(at(value, "type"));
  if (!type) co_return;
  if (*type == "ready") {
    if (auto id = text(at(value, "clientId"))) turn.events_client_id = std::move(id);
    co_return;
  }
  if (*type == "cancel") {
    // The event id is also the id under which the question was shown, so this settles that
    // question.
    if (auto id = text(at(value, "eventId"))) emit(ctx, st, tl::QuestionSettled{*id});
    co_return;
  }
  if (*type != "waterfall") co_return;
  const auto event_id = text(at(value, "eventId"));
  // Without an event id there is nothing a reply could refer to.
  if (!event_id) co_return;
  const std::string kind = text(at(value, "event")).value_or("");
  if (!turn.events_client_id) {
    emit(ctx, st, tl::Warn{"收到审批/提问请求但事件通道未就绪，已跳过"});
    co_return;
  }
  // A copy, so that the id stays the same across the co_awaits below even if the turn's value
  // changes.
  const std::string client_id = *turn.events_client_id;

  if (kind == "user-questions/request") {
    const Json request = at(value, "request");
    // Checked before the ordinary questions, because a plan review arrives as the same kind of
    // request.
    if (auto q = plan_review_intent(request)) {
      const auto plan = text(at(*q, "detail"));
      const auto approve = text(ptr(*q, "/intent/approve"));
      const auto qid = text(at(*q, "id"));
      // The plan is the content to show, the label is what the approve frame selects, and both
      // frames need the id. If one is missing no valid reply could be prepared, so the request is
      // turned down.
      if (!plan || text::trim(*plan).empty() || !approve || approve->empty() || !qid || qid->empty()) {
        co_await reject_request(origin, client_id, *event_id, std::string("malformed plan-review request"));
        emit(ctx, st, tl::Warn{"收到残缺的计划评审请求（缺正文/批准标签/问题 id），已拒绝"});
        co_return;
      }
      publish_plan_review(ctx, st, turn, origin, client_id, *event_id, *plan, *approve, *qid);
      co_return;
    }
    std::vector<Json> questions = question_list(request);
    if (questions.empty()) {
      co_await reject_request(origin, client_id, *event_id, "empty question request");
      emit(ctx, st, tl::Warn{"收到空的提问请求，已跳过"});
      co_return;
    }
    // The answer is sent by the engine core's answer command, straight to the host; its route is
    // parked before the question is shown.
    if (ctx.registry)
      if (auto run = ctx.registry->get_run(ctx.run_id))
        run->questions->put(*event_id, Json{{"dsh",
                                             {{"origin", origin},
                                              {"clientId", client_id},
                                              {"eventId", *event_id},
                                              {"request", request}}}});
    // The shown questions carry no ids, so the raw request is parked above: answer_question takes
    // ids and labels from it.
    emit(ctx, st, tl::Question{*event_id, std::nullopt, Json{{"questions", Json(std::move(questions))}}});
    co_return;
  }

  Json outcome;
  std::optional<std::string> held_warning;
  if (kind == "approval/request") {
    // Approvals are answered at once, for this one time, without an event to the user.
    outcome = Json{{"kind", "result"}, {"value", "allowed-once"}};
  } else {
    // An unknown kind is rejected rather than ignored, so that the host is not left waiting for a
    // reply.
    outcome = rejected("the user cancelled ask_user_question");
    held_warning = "已取消一个未识别的交互请求";
  }
  Json reply = reply_envelope(client_id, *event_id, std::move(outcome));
  // The cancel warning waits for this result: if the send fails, the failure is reported instead,
  // since nothing was cancelled then.
  auto sent = co_await dsh_host::host_rpc(origin, std::string("$events/result"), std::move(reply));
  if (!sent)
    emit(ctx, st, tl::Warn{"审批/提问应答失败，本轮可能被阻塞"});
  else if (held_warning)
    emit(ctx, st, tl::Warn{*held_warning});
}

}  // namespace quilm::dsh_session
