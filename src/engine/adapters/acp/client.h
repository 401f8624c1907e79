// What every Agent Client Protocol session says and answers in the same way, whatever the engine:
// the "initialize" params, reading a handshake reply, the answers to the agent's permission and
// file requests with the guard that keeps those files inside the session's folder, the prompt's
// content blocks and the model list an agent advertises.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::engine::qoder_session {

// {protocolVersion: 1, clientInfo: {name, version}, clientCapabilities: {fs: {...}}}
Json initialize_params();

// The first present of "sessionId", "session_id", "id" when a string, trimmed; empty is none.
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

}  // namespace quilm::engine::qoder_session
