// What the MiniMax session adds to the shared ACP client: permission requests parked as questions
// for the user, usage readings, the mode, permission-mode and model values the driver sends, the
// model probe, and the readers of a failed request's text that the other ACP drivers use too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/acp/codec.h"
#include "engine/adapters/acp/updates.h"
#include "engine/jsonrpc.h"
#include "engine/run_events.h"

namespace quilm::engine::minimax_acp {

// ---- failed requests ----

// "{method}: {message}" of the agent's error reply; else the agent's standard error, trimmed, when
// not empty; else the failure's text.
std::string rpc_error_message(const jsonrpc::RpcFailure& failure, const std::string& stderr_text);
// The code of the agent's error reply.
std::optional<std::int64_t> rpc_error_code(const jsonrpc::RpcFailure& failure);
// The code (else -32603) and the trimmed message of the error reply to `method` (else the
// failure's whole text).
acp::AcpRpcError rpc_error_of_request(const jsonrpc::RpcFailure& failure, const std::string& method);

// ---- usage ----

// {input_tokens: used, model_context_window: size} of a "usage_update".
std::optional<Json> usage_update_tokens(const Json& params);
// {totalTokens, inputTokens?, outputTokens?} from a prompt result's "_meta".
std::optional<Json> prompt_result_usage(const Json& result);

// ---- questions ----

// Parks a permission request as a question, or answers "cancelled" at once.
std::optional<Json> permission_question(const RunContext& ctx, reader::StreamState& state, const Json& id,
                                        const Json& params);
Result<Json> answer_question(const Json& context, const std::optional<Json>& answers);
// The JSON-RPC result {outcome: {outcome: "cancelled"}} for the request id.
Json cancelled_reply(const Json& id);

// ---- session values ----

void apply_session_update(const RunContext& ctx, reader::StreamState& state, AcpSessionState& session,
                          const Json& params);
Json prompt_blocks(const std::string& prompt, const std::vector<std::string>& image_paths,
                   const std::string& workspace);
std::optional<std::string> session_id_of(const Json& reply);
std::optional<std::string> select_mode(const std::string& permission, const Json& reply);
std::string permission_mode_value(const std::string& permission);
// (key "provider/model", variant) of "m:provider:model[:v:variant]".
std::optional<std::pair<std::string, std::string>> parse_model_key(const std::string& value);
std::optional<std::string> model_option_value(const Json& reply, const std::string& model,
                                              const std::optional<std::string>& effort);

struct MinimaxProbeModel {
  std::string id;
  std::optional<std::string> name;
  bool current = false;
  friend bool operator==(const MinimaxProbeModel&, const MinimaxProbeModel&) = default;
};
std::vector<MinimaxProbeModel> config_options_models(const Json& reply);

// The model probe: starts the agent program in `folder`, "initialize", "session/new" (in the
// system temporary folder, no MCP servers), ends the agent, and answers the models its reply's
// configuration options offer. A failed spawn or request gives its error text.
runtime::Task<Result<std::vector<MinimaxProbeModel>>> list_models(std::string program, std::string folder);

// The resolved permission: one of "auto", "manual", "plan", "bypass", else "auto".
std::string resolve_permission(const std::optional<std::string>& requested);

}  // namespace quilm::engine::minimax_acp
