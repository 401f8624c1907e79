// The line codec that every Agent Client Protocol agent is spoken to with: JSON-RPC 2.0, one
// compact JSON object per line on the agent's standard input and output.
//
// The Codex app-server client frames its messages with the same encoder and builders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"
#include "core/result.h"

namespace quilm::engine::qoder_session {

// An error reply of the agent; the message is already masked for secrets.
struct AcpRpcError {
  std::string message;
  std::int64_t code = 0;
  friend bool operator==(const AcpRpcError&, const AcpRpcError&) = default;
};

namespace incoming {
struct Request {
  Json id;  // never null
  std::string method;
  Json params;  // null when absent
};
struct Notification {
  std::string method;
  Json params;
};
struct Response {
  Json id;  // never null
  std::optional<AcpRpcError> error;
  std::optional<Json> result;  // absent when the member is absent; a present null stays null
};
// Neither a method nor an id.
struct Ignored {};
}  // namespace incoming

using AcpIncoming = std::variant<incoming::Request, incoming::Notification, incoming::Response, incoming::Ignored>;

// The compact JSON text of the message followed by exactly one "\n". Line feeds inside strings are
// escaped by the writer, so the final one is the only raw line feed.
Result<std::string> encode_line(const Json& message);

// {jsonrpc, id, method, params}
Json jsonrpc_request(std::uint64_t id, const std::string& method, Json params);
// {jsonrpc, method, params}
Json jsonrpc_notification(const std::string& method, Json params);
// {jsonrpc, id, result}: the reply to one of the agent's requests.
Json jsonrpc_result(const Json& id, Json result);
// {jsonrpc, id, error: {code, message}}
Json jsonrpc_error(const Json& id, std::int64_t code, const std::string& message);

// A number id as its JSON text, a string id as itself; none for anything else.
std::optional<std::string> json_id_string(const Json& id);

// Classifies one received message. The "jsonrpc" member is not checked.
AcpIncoming parse_incoming(const Json& message);

}  // namespace quilm::engine::qoder_session
