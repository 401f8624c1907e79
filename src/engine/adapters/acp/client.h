// What every Agent Client Protocol session says and answers in the same way, whatever the engine:
// the "initialize" params, reading a handshake reply, the answers to the agent's permission and
// file requests with the guard that keeps those files inside the session's folder, the prompt's
// content blocks and the model list an agent advertises.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::engine::acp {

// {protocolVersion: 1, clientInfo: {name, version}, clientCapabilities: {fs: {...}}}
Json initialize_params();

// ---- what differs between the ACP engines ----

// A usage reading: the usage record in an agent's message, or none when it reports none.
using UpdateUsage = std::optional<Json> (*)(const Json& update_params);
// The same for the prompt turn's result; `context_window` is the window the run's updates reported.
using ResultUsage = std::optional<Json> (*)(const Json& result, std::optional<std::int64_t> context_window);
// The session mode ("session/set_mode") a run's permission asks for.
using SessionModeOf = std::string (*)(const std::optional<std::string>& permission);
// The reply to a parked question: its context (the value under the answer route) and the user's
// answers (none: dismissed).
using AnswerOf = Result<Json> (*)(const Json& context, const std::optional<Json>& answers);

// One row per engine, so that the drivers share what is the same and read here what is not.
struct EngineTraits {
  std::string_view engine;
  // Where the agent puts the session id of its "session/new" or "session/load" reply: the first of
  // `session_id_keys` present decides; when none is and `session_id_in_meta` holds,
  // "_meta"."sessionId" does.
  std::vector<const char*> session_id_keys;
  bool session_id_in_meta = false;
  // Usage: read from every "session/update" notification (none: the updates carry none) and from
  // the prompt turn's result.
  UpdateUsage usage_of_update = nullptr;
  ResultUsage usage_of_result = nullptr;
  // Permission: the session mode the run is set to (none: the engine maps the permission onto a
  // configuration option of its own, or has no modes).
  SessionModeOf session_mode = nullptr;
  // The answer route: the key under which the engine's questions carry their context, and the
  // answer builder that replies to them ("" and none: the engine parks no questions of its own).
  std::string_view answer_route;
  AnswerOf answer = nullptr;
};
// The row of "qoder", "grok", "kimi", "minimax" or "omp" (another name: Qoder's).
const EngineTraits& engine_traits(std::string_view engine);
// Every row, in that order.
std::span<const EngineTraits> all_engine_traits();

// The session id of a reply where `traits` says: a text, trimmed; anything else, or blank, is none.
std::optional<std::string> session_id_in(const Json& reply, const EngineTraits& traits);

// The Qoder reading: the first present of "sessionId", "session_id", "id".
std::optional<std::string> session_id_of_reply(const Json& reply);

// "/modes/currentModeId" is exactly "bypassPermissions" or "yolo".
bool is_bypass_mode_current(const Json& reply);

// The complete reply (result or error) to one request of the agent: permission (the first allow*
// option), reading and writing text files under the workspace root; -32601 for anything else.
Json handle_agent_request(const std::string& workspace_root, const Json& id, const std::string& method,
                          const Json& params);

// The file guard of the two file requests: the path the agent may use, or the refusal text.
Result<std::string> resolve_agent_path(const std::string& workspace_root, const std::string& requested,
                                       bool for_writing);

// [{type: "text", text}, {type: "image", data, mimeType}...]; the first image that cannot be
// loaded ends the call with its text.
Result<Json> prompt_blocks(const std::string& prompt, const std::vector<std::string>& image_paths,
                           const std::string& workspace);

struct AcpAdvertisedModel {
  std::string id;
  std::optional<std::string> name;
  bool current = false;
  friend bool operator==(const AcpAdvertisedModel&, const AcpAdvertisedModel&) = default;
};
// The models a "session/new" reply advertises.
std::vector<AcpAdvertisedModel> available_models(const Json& reply);

}  // namespace quilm::engine::acp
