// Delivering the user's answer to a question an agent asked mid-turn.
//
// The question's context was parked in the run's `questions` table by the dispatcher; the engine
// that asked marked it with one route key ("apiEngine", "kimiAcp", ..., none for the Claude command
// line). Include only in .cpp files that use Asio.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/answers.h"
#include "engine/registry.h"

namespace quilm::engine {

// The route keys, in the order they are looked for.
inline constexpr const char* kQuestionRoutes[] = {
    "apiEngine", "kimiAcp", "grokAcp", "minimaxAcp", "codexAppAsync", "codexApp", "extui", "opencode", "dsh"};

// The first route key present in a parked context; none for the Claude command line.
std::optional<std::string_view> question_route(const Json& context);

// The Claude command line's answer frame: behavior "allow" with the context (or {"questions":
// context} when it is not an object) as updatedInput, its "answers" set when answers are given.
std::string claude_answer_frame(const std::string& request_id, const Json& context,
                                const std::optional<Json>& answers);

// A fresh id for an answer that starts a new Codex turn: "quilm-async-question-<n>".
std::string next_async_question_id();

// The API engine's tool approvals waiting for the user: request id -> one-shot reply. The API
// engine files its approvals here; an answer takes them out.
ReplyReceiver register_pending_approval(const std::string& request_id);
// Takes the approval's reply slot out of the table; none when nothing waits under that id.
std::shared_ptr<PendingReply> resolve_pending_approval(std::string_view request_id);

// How long the Codex app server has to confirm an answer that outlived its turn.
inline constexpr std::chrono::milliseconds kCodexAsyncAnswerTimeout = std::chrono::seconds(10);

// Hands the answers to the agent of the run filed under `session_id` and, once delivered, removes
// the question from the run. Errors: "no running session for this answer", "question is no longer
// pending", the route's own texts, the write's texts. A route whose engine has no driver in this
// build answers that it is not available, and the question stays parked.
// The frame of each route with a driver of its own comes from its builder in `builders` (see
// engine/answers.h); the routes that the engine's own code delivers go to `deliverers`
// (engine/engine_adapters.h).
runtime::Task<Result<void>> answer_question(
    std::shared_ptr<RunRegistry> registry, const AnswerBuilders& builders, const AnswerDeliverers& deliverers,
    std::string session_id, std::string request_id, std::optional<Json> answers,
    std::chrono::milliseconds codex_async_timeout = kCodexAsyncAnswerTimeout);

}  // namespace quilm::engine
