// One turn of the engine "api" against the maker's OpenAI-compatible gateway: the account's key,
// the conversation, streamed chat-completions rounds with retries, the model's tool calls (local
// tools and the MCP bridge's), approvals by the user, and at the end the stored history, the
// session row and the usage.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "core/time.h"
#include "engine/mcp/bridge.h"
#include "engine/memory_services.h"
#include "engine/run_events.h"

namespace quilm::engine::openai_api {

bool is_context_overflow(std::string_view text);
bool is_transient_failure(std::string_view text);
// Drops "reasoning_effort" from the body once, when the gateway's error text names it.
bool withdraw_rejected_effort(Json& body, bool& effort_on, std::string_view error_text);

// What a turn is asked to do.
struct TurnRequest {
  std::string workspace_path;
  std::string prompt;
  std::vector<std::string> image_paths;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
};

// Where the gateway is and who the user is there, read from the settings.
struct GatewayAccess {
  std::optional<std::string> base_url;  // ends in "/v1"; the settings' `gatewayBaseUrl`
  std::optional<std::string> api_key;   // the selected key of the signed-in account
  bool signed_in = false;
  std::optional<std::string> key_error;
  std::string keys_page;  // the developer platform's key page, without scheme
};
GatewayAccess gateway_access();

struct TurnOptions {
  // The clock a retry's delay waits on.
  const Clock* clock = &Clock::system();
  std::chrono::milliseconds approval_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
  // Empty: gateway_access() at the start of the turn.
  std::function<GatewayAccess()> access;
  // The memory store's user profile (empty: the memory tools are not available).
  MemoryServices memory;
  // The skill store install behind the install_skill tool; empty: not available.
  std::function<Result<Json>(const std::string& slug)> install_skill;
};

runtime::Task<Result<void>> run_gateway_turn(const RunContext& ctx, reader::StreamState& state,
                                             TurnRequest request,
                                             std::shared_ptr<std::atomic<bool>> interrupt,
                                             mcp_bridge::McpBridge& bridge, TurnOptions options);

// The gateway's memory endpoint: pushes the whole user profile (fire and forget).
runtime::Task<Result<void>> gateway_memory_call(MemoryServices memory, std::shared_ptr<db::Db> db,
                                                GatewayAccess access);

}  // namespace quilm::engine::openai_api
