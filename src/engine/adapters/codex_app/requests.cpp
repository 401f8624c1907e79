// The app-server's requests, the questions they raise, and the user's answers.
#include <fmt/format.h>

#include "core/text.h"
#include "engine/adapters/codex_app/internal.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"
#include "engine/stream/questions.h"
#include "engine/stream/tail.h"

namespace quilm::engine::codex_app {

namespace {

using json_util::member;
using json_util::text_at;

// Turns the app server's messages into replies or questions, and the user's answers back into
// JSON-RPC text. A message without a method goes to the task waiting for that reply, one without
// an id is a notification, and the others are requests, answered at once or parked. Both kinds of
// question store a route object under a request id and raise a question event; the answer
// functions read the keys written into that object, so the two sides must change together. A
// "codexApp" answer is the reply to the open request, while a "codexAppAsync" answer is a new
// turn/steer request.
std::optional<std::string> non_blank(const Json& obj, const char* key) {
  const std::string* t = text_at(obj, key);
  if (!t || text::trim(*t).empty()) return std::nullopt;
  return std::string(text::trim(*t));
}

// Replaces the value the question's dispatch parked with the route object.
void park(const RunContext& ctx, const std::string& request_id, Json route) {
  // The route is kept only while the registry still knows the run.
  if (!ctx.registry) return;
  if (auto entry = ctx.registry->get_run(ctx.run_id)) entry->questions->put(request_id, std::move(route));
}

// One pass fills two structures: the entries shown to the user, and a map from question text to
// Codex's id, needed because answers come back keyed by that text. A question "Which DB?" with id
// "q1" gives the pair "Which DB?": "q1".
IncomingOutcome request_user_input(const RunContext& ctx, reader::StreamState& state, const Json& id,
                                   const Json& params) {
  Json entries = Json::array();
  Json ids = Json::object();
  if (const Json* questions = member(params, "questions"); questions && questions->is_array()) {
    std::size_t position = 0;
    for (const Json& q : *questions) {
      // Counted before the checks, so skipped questions use up a number: if the first is unusable,
      // the second one without a header is still "Q2".
      ++position;
      const std::string* qid = text_at(q, "id");
      std::optional<std::string> text = non_blank(q, "question");
      if (!qid || !text) continue;
      std::optional<std::string> header = non_blank(q, "header");
      Json options = Json::array();
      if (const Json* opts = member(q, "options"); opts && opts->is_array()) {
        for (const Json& o : *opts) {
          const std::string* label = text_at(o, "label");
          if (!label) continue;
          Json option = Json::object();
          option["label"] = *label;
          if (auto d = non_blank(o, "description")) option["description"] = *d;
          options.push_back(std::move(option));
        }
      }
      Json entry = Json::object();
      entry["question"] = *text;
      entry["header"] = header ? *header : fmt::format("Q{}", position);
      entry["options"] = std::move(options);
      entries.push_back(std::move(entry));
      ids[*text] = *qid;
    }
  }
  // With nothing to ask, the request is answered at once with no answers; parking it would leave
  // the server waiting for a user who sees no question.
  if (entries.empty())
    return IncomingOutcome::reply_with(jsonrpc_result(id, Json::object({{"answers", Json::object()}})));
  // The dumped id is the lookup key, so the number 7 and the string "7" stay different keys. The
  // id itself is kept in "rpcId", so that the reply carries it with its own type.
  const std::string request_id = json::dump(id);
  std::optional<std::string> tool_use_id;
  if (const std::string* item = text_at(params, "itemId")) tool_use_id = *item;
  Json value = Json::object();
  value["rpcId"] = id;
  value["ids"] = std::move(ids);
  park(ctx, request_id, Json::object({{"codexApp", std::move(value)}}));
  reader::dispatch_run_event(
      ctx, state, timeline::Question{request_id, tool_use_id, Json::object({{"questions", entries}})});
  return IncomingOutcome::parked();
}

// A reply to a request another task wrote (an answer's turn/steer): handed to its waiter.
void stray_reply(const RunContext& ctx, const reader::StreamState& state, const Json& message) {
  // Only string ids are followed up, since answer_async_question sends its request id as a string.
  // Other replies are dropped here.
  const std::string* id = text_at(message, "id");
  if (!id || !ctx.registry) return;
  auto outcome = [&]() -> Result<Json> {
    // An "error" that is present but null counts as success.
    if (const Json* error = member(message, "error"); error && !error->is_null()) {
      const std::string* m = text_at(*error, "message");
      return fail("Codex did not accept the question answer: " +
                  reader::mask_secrets(m ? *m : std::string("Codex rejected the question answer")));
    }
    // A reply without a result still resolves the waiter, with null, so it does not go on waiting.
    const Json* result = member(message, "result");
    return result ? *result : Json(nullptr);
  };
  // The answer task waits under the key it found the run by: the session id or the run id.
  if (state.session_id && ctx.registry->resolve_pending_reply(*state.session_id, *id, outcome())) return;
  (void)ctx.registry->resolve_pending_reply(ctx.run_id, *id, outcome());
}

}  // namespace

IncomingOutcome handle_server_request(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                                      const Json& message) {
  const std::string* method = text_at(message, "method");
  const Json* id = member(message, "id");
  if (!method) {
    stray_reply(ctx, state, message);
    return IncomingOutcome::ignore();
  }
  // Static, so that the reference below stays valid when the message has no params.
  static const Json null_params;
  const Json* p = member(message, "params");
  const Json& params = p ? *p : null_params;
  // A null id is treated like an absent one: the message is a notification and gets no reply from
  // here.
  if (!id || id->is_null()) return handle_notification(ctx, state, run, *method, params);

  if (*method == "item/tool/requestUserInput") return request_user_input(ctx, state, *id, params);
  Json result = Json::object();
  // No approval is granted from here: commands and file changes are declined, a permission request
  // gets an empty set, and an elicitation is declined.
  if (*method == "item/commandExecution/requestApproval" || *method == "item/fileChange/requestApproval") {
    result["decision"] = "decline";
  } else if (*method == "item/permissions/requestApproval") {
    result["permissions"] = Json::object();
  } else if (*method == "mcpServer/elicitation/request") {
    result["action"] = "decline";
  }
  // A method not named above is answered with an empty object, so that the request does not stay
  // open.
  return IncomingOutcome::reply_with(jsonrpc_result(*id, std::move(result)));
}

// Raises questions carried by a message item, where no request is open to reply to. The item's id
// therefore serves as request id, tool use id and call id, and the answer is addressed by thread
// and turn.
void raise_agent_message_question(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                                  const Json& params, const Json& item) {
  const Json* questions = member(item, "questions");
  if (!questions || !questions->is_array()) return;
  Json entries = Json::array();
  std::size_t position = 0;
  for (const Json& q : *questions) {
    ++position;
    std::optional<std::string> title = non_blank(q, "title");
    if (!title) continue;
    Json options = Json::array();
    if (const Json* opts = member(q, "options"); opts && opts->is_array())
      for (const Json& o : *opts)
        if (o.is_string() && !text::trim(o.get_ref<const std::string&>()).empty())
          options.push_back(
              Json::object({{"label", std::string(text::trim(o.get_ref<const std::string&>()))}}));
    Json entry = Json::object();
    entry["question"] = *title;
    entry["header"] = fmt::format("Q{}", position);
    entry["options"] = std::move(options);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return;
  std::optional<std::string> item_id = non_blank(item, "id");
  std::optional<std::string> thread = non_blank(params, "threadId");
  // The session id stands in for the thread when the params name none.
  if (!thread && state.session_id && !text::trim(*state.session_id).empty()) thread = state.session_id;
  // answer_async_question refuses a context without call, thread or turn id, so a question that
  // could not be answered is not raised.
  if (!item_id || !thread || !run.turn_id || text::trim(*run.turn_id).empty()) return;
  Json value = Json::object();
  value["callId"] = *item_id;
  value["threadId"] = *thread;
  value["turnId"] = *run.turn_id;
  // Copied, because the event below takes the entries by move.
  value["questions"] = entries;
  park(ctx, *item_id, Json::object({{"codexAppAsync", std::move(value)}}));
  reader::dispatch_run_event(
      ctx, state, timeline::Question{*item_id, *item_id, Json::object({{"questions", std::move(entries)}})});
}

// Builds the reply to the parked request, translating question texts back into Codex's ids. With
// "Which DB?" mapped to "q1", the answer "Postgres" becomes "q1": {"answers": ["Postgres"]}.
// Without answers the reply holds an empty object, which still closes the request.
Result<Json> answer_question(const Json& parked, const std::optional<Json>& answers) {
  const Json* rpc_id = member(parked, "rpcId");
  if (!rpc_id) return fail("parked question lost its rpc id");
  Json out = Json::object();
  if (answers) {
    if (!answers->is_object()) return fail("codex answers must be an object");
    static const Json no_ids = Json::object();
    const Json* ids = member(parked, "ids");
    // With no usable map, each title fails the lookup below and the answer is refused.
    if (!ids || !ids->is_object()) ids = &no_ids;
    for (const auto& [title, value] : answers->items()) {
      const std::string* qid = text_at(*ids, title.c_str());
      if (!qid) return fail("codex did not ask a question titled " + title);
      Json list;
      // Codex gets a list in each case: a string becomes a list of one, an array is passed on, and
      // null becomes an empty list.
      if (value.is_string())
        list = Json::array({value});
      else if (value.is_array())
        list = value;
      else if (value.is_null())
        list = Json::array();
      else
        return fail(fmt::format("unsupported codex answer for {}: {}", title, json::dump(value)));
      out[*qid] = Json::object({{"answers", std::move(list)}});
    }
  }
  return jsonrpc_result(*rpc_id, Json::object({{"answers", std::move(out)}}));
}

// Builds a turn/steer request that tells Codex the answers as text. The three ids are checked
// first, so a damaged context fails before the answers are looked at.
Result<Json> answer_async_question(const Json& parked, const std::string& request_id,
                                   const std::optional<Json>& answers) {
  auto present = [&](const char* key) -> std::optional<std::string> {
    const std::string* t = text_at(parked, key);
    if (!t || t->empty()) return std::nullopt;
    return *t;
  };
  auto call = present("callId");
  if (!call) return fail("async question context is missing the call id");
  auto thread = present("threadId");
  if (!thread) return fail("async question context is missing the thread id");
  auto turn = present("turnId");
  if (!turn) return fail("async question context is missing the turn id");
  std::string text;
  // A skipped question is reported too, so that Codex learns no answer will follow.
  if (!answers) {
    text = fmt::format("The user skipped your async question (call_id: {}).", *call);
  } else {
    if (!answers->is_object()) return fail("Codex answers must be an object");
    const Json* asked = member(parked, "questions");
    // One unknown title refuses the whole answer; nothing is sent in part.
    for (const auto& [title, value] : answers->items()) {
      bool found = false;
      if (asked && asked->is_array())
        for (const Json& q : *asked)
          if (const std::string* t = text_at(q, "question"); t && *t == title) found = true;
      if (!found) return fail("Codex did not ask a question titled " + title);
    }
    for (const auto& [title, value] : answers->items()) {
      bool ok = value.is_string();
      if (value.is_array()) {
        // An empty array passes, as no element contradicts it.
        ok = true;
        for (const Json& v : value) ok = ok && v.is_string();
      }
      if (!ok) return fail("Codex answers must contain strings or arrays of strings");
    }
    std::string dumped;
    // A serialization error becomes a failed result instead of leaving this function as an
    // exception.
    try {
      dumped = json::dump(*answers);
    } catch (const std::exception& e) {
      return fail(std::string("serialize Codex answers: ") + e.what());
    }
    text = fmt::format("The user answered your async question (call_id: {}). Answers by question title: {}",
                       *call, dumped);
  }
  Json params = Json::object();
  params["threadId"] = *thread;
  // The turn in which the question was raised, not one looked up when the answer arrives.
  params["expectedTurnId"] = *turn;
  params["input"] = Json::array({Json::object({{"type", "text"}, {"text", std::move(text)}})});
  // The request id goes out as a JSON string; stray_reply finds the waiter by that same string
  // when the server responds.
  return jsonrpc_request(Json(request_id), "turn/steer", std::move(params));
}

// The names must equal the route keys given to park. Registering again replaces the earlier
// builder, and a failed build is passed on before anything is dumped.
void add_codex_answer_builders(AnswerBuilders& builders) {
  builders.insert_or_assign("codexApp", [](const AnswerRequest& r) -> Result<std::string> {
    Json reply = QTRY(answer_question(r.value, r.answers));
    return json::dump(reply);
  });
  builders.insert_or_assign("codexAppAsync", [](const AnswerRequest& r) -> Result<std::string> {
    Json request = QTRY(answer_async_question(r.value, r.request_id, r.answers));
    return json::dump(request);
  });
}

}  // namespace quilm::engine::codex_app
