/*
 * Takes the user's answer to a parked question and gets it to the agent that asked. The flow
 * starts in answer_question, which looks up the run and its parked context and lets the first
 * route key found there choose the path: a line on the agent's stdin, a reply slot settled in this
 * process, or a deliverer. Only a delivery that succeeded removes the question, so after an error
 * return it has not been taken off the run here. Approvals waiting inside the process live in one
 * mutex-guarded table that the register and resolve functions share.
 */
#include "engine/stream/questions.h"

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "engine/json_util.h"
#include "engine/tasks.h"

namespace quilm::engine {

namespace {

struct Approvals {
  std::mutex mu;
  // The transparent comparator lets resolve_pending_approval look up a string_view without
  // building a string.
  std::map<std::string, std::shared_ptr<PendingReply>, std::less<>> waiting;
};
Approvals& approvals() {
  static Approvals a;
  return a;
}

// The engine whose driver answers a route, as the error texts name it.
std::string_view route_engine(std::string_view route) {
  if (route == "kimiAcp") return "Kimi";
  if (route == "grokAcp") return "Grok";
  if (route == "minimaxAcp") return "MiniMax";
  if (route == "codexApp" || route == "codexAppAsync") return "the Codex app server";
  if (route == "extui") return "the pi family";
  if (route == "opencode") return "OpenCode";
  if (route == "dsh") return "the DSH host";
  // An unlisted route is named by its own key. This view aliases the argument, so it must not
  // outlive the caller's text.
  return route;
}

std::unexpected<std::string> not_in_build(std::string_view route) {
  return fail("answering questions of " + std::string(route_engine(route)) +
              " is not available in this build");
}

using json_util::member_or_null;

// Builds the route's frame; the error when the route has no builder or the builder refuses.
Result<std::string> build_frame(const AnswerBuilders& builders, std::string_view route, const Json& context,
                                const std::optional<Json>& answers, const std::string& session_id,
                                const std::string& request_id) {
  auto it = builders.find(route);
  // An entry that holds an empty function counts as no builder, since calling it would throw.
  if (it == builders.end() || !it->second) return not_in_build(route);
  const AnswerBuilder& build = it->second;
  const Json& value = member_or_null(context, std::string(route).c_str());
  // Stays empty when the route's value carries no text "method"; the builder gets it either way.
  std::string method;
  if (const std::string* m = json_util::text_at(value, "method")) method = *m;
  return build(AnswerRequest{value, answers, session_id, request_id, method});
}

// Writes the answer, then waits for the app server's reply under a fresh id. The reference
// parameters must outlive every suspension, which holds because answer_question awaits this
// directly.
runtime::Task<Result<void>> answer_codex_async(std::shared_ptr<RunRegistry> registry,
                                               const AnswerBuilders& builders, const std::string& session_id,
                                               const Json& context, const std::optional<Json>& answers,
                                               std::chrono::milliseconds timeout) {
  const std::string id = next_async_question_id();
  Result<std::string> frame = build_frame(builders, "codexAppAsync", context, answers, session_id, id);
  if (!frame) co_return fail(std::move(frame).error());
  // Registered before the write: a reply that came back at once would otherwise find nobody
  // waiting.
  Result<ReplyReceiver> waiter = registry->register_pending_reply(session_id, id);
  if (!waiter) co_return fail(std::move(waiter).error());
  Result<void> written = co_await write_session_stdin(registry, session_id, std::move(*frame));
  if (!written) {
    // Nothing was delivered, so no reply is expected and the registration is withdrawn.
    registry->cancel_pending_reply(session_id, id);
    co_return fail(std::move(written).error());
  }
  ReplyOutcome outcome = co_await await_reply(*waiter, timeout);
  switch (outcome.status) {
    case ReplyOutcome::Status::timed_out:
      registry->cancel_pending_reply(session_id, id);
      // The error makes answer_question return before it removes the question, and a retry
      // registers under a new id.
      co_return fail("Codex did not acknowledge the question answer; it is still available to retry");
    case ReplyOutcome::Status::closed:
      co_return fail("Codex app-server stopped before acknowledging the answer");
    case ReplyOutcome::Status::received:
      break;
  }
  if (!outcome.reply) co_return fail(std::move(outcome.reply).error());
  // Only a reply with a text "turnId" counts as acceptance: {"turnId":"t1"} succeeds, {} falls
  // through to the error.
  if (json_util::text_at(*outcome.reply, "turnId")) co_return Result<void>{};
  co_return fail("Codex returned an invalid turn/steer response");
}

}  // namespace

std::optional<std::string_view> question_route(const Json& context) {
  if (!context.is_object()) return std::nullopt;
  // The array's order decides when a context holds several keys: with both "codexAppAsync" and
  // "codexApp", the first wins. The returned view points at a string literal, so it outlives the
  // context.
  for (const char* route : kQuestionRoutes)
    if (context.contains(route)) return std::string_view(route);
  return std::nullopt;
}

std::string claude_answer_frame(const std::string& request_id, const Json& context,
                                const std::optional<Json>& answers) {
  Json update;
  if (context.is_object()) {
    update = context;
  } else {
    update = Json::object();
    update["questions"] = context;
  }
  // Replaces an "answers" member the context already had; without answers the context goes back as
  // it was.
  if (answers) update["answers"] = *answers;
  Json inner = Json::object();
  inner["behavior"] = "allow";
  inner["updatedInput"] = std::move(update);
  Json response = Json::object();
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(inner);
  Json frame = Json::object();
  frame["type"] = "control_response";
  frame["response"] = std::move(response);
  return json::dump(frame);
}

std::string next_async_question_id() {
  static std::atomic<std::uint64_t> counter{0};
  // The increment is atomic and comes first, so concurrent callers get different ids and the first
  // ends in 1.
  return "quilm-async-question-" + std::to_string(++counter);
}

ReplyReceiver register_pending_approval(const std::string& request_id) {
  auto slot = std::make_shared<PendingReply>();
  Approvals& a = approvals();
  std::lock_guard lk(a.mu);
  // A second registration under the same id settles the earlier slot with no value before
  // replacing it, so its holder is not left waiting on a slot the table has dropped.
  if (auto it = a.waiting.find(request_id); it != a.waiting.end()) it->second->settle(std::nullopt);
  a.waiting[request_id] = slot;
  return slot;
}

std::shared_ptr<PendingReply> resolve_pending_approval(std::string_view request_id) {
  Approvals& a = approvals();
  std::lock_guard lk(a.mu);
  auto it = a.waiting.find(request_id);
  if (it == a.waiting.end()) return nullptr;
  // Moved out before the erase, which destroys the map's own pointer.
  auto slot = std::move(it->second);
  a.waiting.erase(it);
  return slot;
}

runtime::Task<Result<void>> answer_question(std::shared_ptr<RunRegistry> registry,
                                            const AnswerBuilders& builders,
                                            const AnswerDeliverers& deliverers, std::string session_id,
                                            std::string request_id, std::optional<Json> answers,
                                            std::chrono::milliseconds codex_async_timeout) {
  std::optional<RunEntry> run = registry->get_run(session_id);
  if (!run) co_return fail("no running session for this answer");
  std::optional<Json> parked = run->questions->get(request_id);
  if (!parked) co_return fail("question is no longer pending");
  // Refers to the local copy in `parked`, which lives in the coroutine frame and so stays valid
  // across the awaits below.
  const Json& context = *parked;
  const std::optional<std::string_view> route = question_route(context);

  // Starts out as success, which the "apiEngine" branch relies on because it never assigns it.
  Result<void> delivered;
  if (!route) {
    delivered =
        co_await write_session_stdin(registry, session_id, claude_answer_frame(request_id, context, answers));
  } else if (*route == "apiEngine") {
    // Taking the slot out under the lock lets one answer win: a second one for the same id gets
    // null and the error.
    std::shared_ptr<PendingReply> slot = resolve_pending_approval(request_id);
    if (!slot) co_return fail("question is no longer pending");
    // Missing answers reach the waiting approval as JSON null.
    slot->settle(Result<Json>(answers ? *answers : Json(nullptr)));
  } else if (*route == "codexAppAsync") {
    delivered =
        co_await answer_codex_async(registry, builders, session_id, context, answers, codex_async_timeout);
  } else if (auto d = deliverers.find(*route); d != deliverers.end() && d->second) {
    // The engine's own code delivers (the pi family's ask bridge, OpenCode, the DSH host).
    const AnswerDelivery delivery{registry, session_id, request_id,
                                  member_or_null(context, std::string(*route).c_str()), answers};
    delivered = co_await d->second(delivery);
  } else {
    Result<std::string> frame = build_frame(builders, *route, context, answers, session_id, request_id);
    if (!frame) co_return fail(std::move(frame).error());
    delivered = co_await write_session_stdin(registry, session_id, std::move(*frame));
  }
  if (!delivered) co_return delivered;
  run->questions->remove(request_id);
  co_return Result<void>{};
}

}  // namespace quilm::engine
