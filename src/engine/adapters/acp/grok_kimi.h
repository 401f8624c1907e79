// What the Grok and Kimi sessions add to the shared ACP client: questions that the agents ask
// (Grok's ask-user request, Kimi's forms) parked in the timeline and answered later, Kimi's
// effort as a "thinking" option, the session mode, the usage of a prompt reply and the clean-up of
// questions left open when a run ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/engine_command.h"
#include "engine/run_events.h"

namespace quilm::engine {

namespace kimi_acp {

// The common "initialize" params with {elicitation: {form: {}}} after "fs".
Json initialize_params();
// "plan" for a permission that resolves to "plan", else "yolo".
std::string session_mode_for_permission(const std::optional<std::string>& permission);
// "__kimi_env_model__" when the command's environment sets KIMI_MODEL_API_KEY, else the model.
std::optional<std::string> env_model_sentinel(const std::optional<std::string>& model,
                                              const EngineCommand& command);
// The value of the "thinking" option for an effort, given the reply that opened the session.
std::string effort_config_value(const std::string& effort, const Json& session_reply);

// {label: const, description} or "Invalid Kimi choice".
Result<Json> parse_choice(const Json& choice);
// One form field (position counted from 0), or the conversion's failure text.
Result<Json> parse_form_field(const Json& field_id, std::size_t position, const Json& properties,
                              const std::vector<std::string>& message_lines, std::size_t field_count);
// The form's fields, or the first failure.
Result<Json> form_fields(const Json& params);

// Parks a form request as a question, or answers {action: "decline"} at once.
std::optional<Json> handle_elicitation(const RunContext& ctx, reader::StreamState& state, const Json& id,
                                       const Json& params);
// The reply to a parked form (context: the question's "kimiAcp" value; none: dismissed).
Result<Json> answer_question(const Json& context, const std::optional<Json>& answers);

}  // namespace kimi_acp

namespace grok_acp {

// Whether a request is Grok's ask-user request: a vendor extension method ("_" and the vendor's
// namespace) ending in "/ask_user_question". The namespace is the vendor's and has changed between
// builds, so it is matched by form, not by one exact name.
bool is_ask_user_method(std::string_view method);

Json parse_question(const Json& element, std::size_t position_from_1);
// Parks the question, or answers {outcome: "cancelled"} at once.
std::optional<Json> park_question(const RunContext& ctx, reader::StreamState& state, const Json& id,
                                  const Json& params);
Result<Json> answer_question(const Json& context, const std::optional<Json>& answers);
// {totalTokens, inputTokens?, outputTokens?, cacheRead?} from the prompt reply's "_meta".
std::optional<Json> usage_from_update(const Json& prompt_reply);
// The first present of "sessionId", "session_id", "id", "_meta.sessionId", a non-blank string.
std::optional<std::string> session_id_of_reply(const Json& reply);
// Settles every question still pending under the keys and expires the run's plan reviews.
void settle_pending_questions(const RunContext& ctx, reader::StreamState& state,
                              const std::vector<std::string>& keys);

}  // namespace grok_acp

// The request id a parked question goes under: the id's text, or its compact JSON.
std::string acp_question_request_id(const Json& id);

}  // namespace quilm::engine
