// After an api-engine turn, a model on the gateway reads the turn and answers which lasting facts
// it revealed, as ADD / UPDATE / EXPIRE actions on the agent-memory store. Also the recall block
// that the api engine puts into its prompts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::memory::agent_extract {

inline constexpr std::string_view kDefaultModel = "gem-3-flash";

// Where the extraction sends its request: the gateway's base URL (ending in "/v1") and the key.
struct Gateway {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
};
// The settings' gatewayBaseUrl and the signed-in account's selected key.
Gateway gateway_from_settings();

std::string today();
std::string build_prompt(std::string_view date, std::string_view user, std::string_view reply,
                         std::string_view existing);
// The request body: model, messages, temperature, max_tokens, stream, in this order.
Json request_body(std::string_view model, std::string prompt);
Result<std::vector<Json>> parse_actions(std::string_view reply);

// The whole task, blocking: gates, settings, database, recall, request, actions. An error text
// on any failure (the caller drops it); the success line on standard error.
Result<void> run_extraction(const std::string& user, const std::string& reply, const std::string& session_id,
                            const Gateway& gateway);
// Starts run_extraction on the blocking pool and returns at once.
void extract_turn(std::string user, std::string reply, std::string session_id);

// The "【相关记忆】" block for a new user message: none when recall is switched off or finds
// nothing; an error when the store's schema cannot be made (the turn then gets no memory message).
Result<std::optional<std::string>> recall_block(db::Db& db, std::string_view query);

}  // namespace quilm::memory::agent_extract
