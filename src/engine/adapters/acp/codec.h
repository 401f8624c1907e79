// The line codec that every Agent Client Protocol agent is spoken to with: JSON-RPC 2.0, one
// compact JSON object per line on the agent's standard input and output.
//
// The Codex app-server client frames its messages with the same encoder and builders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "engine/jsonrpc.h"

namespace quilm::engine::acp {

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

using AcpIncoming =
    std::variant<incoming::Request, incoming::Notification, incoming::Response, incoming::Ignored>;

// The compact JSON text of the message followed by exactly one "\n". Line feeds inside strings are
// escaped by the writer, so the final one is the only raw line feed.
Result<std::string> encode_line(const Json& message);

// The JSON-RPC envelopes (engine/jsonrpc.h) under the names this protocol's code uses.
inline Json jsonrpc_request(std::uint64_t id, std::string_view method, Json params) {
  return jsonrpc::request(Json(id), method, std::move(params));
}
inline Json jsonrpc_notification(std::string_view method, Json params) {
  return jsonrpc::notification(method, std::move(params));
}
inline Json jsonrpc_result(const Json& id, Json result) { return jsonrpc::result(id, std::move(result)); }
inline Json jsonrpc_error(const Json& id, std::int64_t code, const std::string& message) {
  return jsonrpc::error(id, code, message);
}
inline std::optional<std::string> json_id_string(const Json& id) { return jsonrpc::id_string(id); }

// Classifies one received message. The "jsonrpc" member is not checked.
AcpIncoming parse_incoming(const Json& message);

}  // namespace quilm::engine::acp
