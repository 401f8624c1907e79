// JSON-RPC 2.0 envelopes, built in one place for every protocol that speaks it (the agents' line
// protocols, MCP over standard streams and HTTP, the lazy MCP proxy). Members come in the order
// jsonrpc, id, method, params / result / error, which peers' logs and our golden texts show.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace quilm::jsonrpc {

// {jsonrpc, id, method, params}
Json request(const Json& id, std::string_view method, Json params);
// {jsonrpc, id, method}: a request that carries no params member at all.
Json request(const Json& id, std::string_view method);
// {jsonrpc, method, params}
Json notification(std::string_view method, Json params);
// {jsonrpc, method}
Json notification(std::string_view method);
// {jsonrpc, id, result}: the reply to one of the peer's requests.
Json result(const Json& id, Json result);
// {jsonrpc, id, error: {code, message}}
Json error(const Json& id, std::int64_t code, std::string_view message);
// {jsonrpc, id, and each member of `answer`}: a reply whose result or error member ({code, message,
// data}) was made by the caller.
Json reply(const Json& id, Json answer);

}  // namespace quilm::jsonrpc
