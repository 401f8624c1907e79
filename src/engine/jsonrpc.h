// JSON-RPC 2.0 messages as the agents' line protocols (ACP agents, the Codex app server) carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quilm::engine::jsonrpc {

// {jsonrpc, id, method, params}
Json request(const Json& id, std::string_view method, Json params);
// {jsonrpc, method, params}
Json notification(std::string_view method, Json params);
// {jsonrpc, id, result}: the reply to one of the peer's requests.
Json result(const Json& id, Json result);
// {jsonrpc, id, error: {code, message}}
Json error(const Json& id, std::int64_t code, const std::string& message);
// The decimal text of an integer id, a string id as itself; none for anything else.
std::optional<std::string> id_string(const Json& id);

}  // namespace quilm::engine::jsonrpc
