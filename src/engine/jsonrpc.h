// JSON-RPC 2.0 messages as the agents' line protocols (ACP agents, the Codex app server) carry them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/jsonrpc.h"

namespace quilm::engine::jsonrpc {

// The peer's error reply to one of our requests.
struct RpcError {
  std::int64_t code = 0;
  std::string method;   // the request's
  std::string message;  // the peer's own text
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// Why a request, or a step made of requests, failed: the peer's error reply, or a text of ours (a
// failed write, a time limit, a cancel, a closed stream). A text converts implicitly, so that the
// failures of plain Results pass through QCO_TRY and fail(). Each protocol words the reply at its
// edge.
class RpcFailure {
 public:
  RpcFailure() = default;
  RpcFailure(std::string text) : what_(std::move(text)) {}    // NOLINT(google-explicit-constructor)
  RpcFailure(const char* text) : what_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  RpcFailure(RpcError error) : what_(std::move(error)) {}     // NOLINT(google-explicit-constructor)

  // The error reply, when the peer sent one.
  const RpcError* rpc() const { return std::get_if<RpcError>(&what_); }
  // Our own text, when the peer sent no error reply.
  const std::string* text() const { return std::get_if<std::string>(&what_); }

 private:
  std::variant<std::string, RpcError> what_;
};

template <class T = void>
using RpcResult = std::expected<T, RpcFailure>;

// The envelopes are core's (core/jsonrpc.h).
using ::quilm::jsonrpc::error;
using ::quilm::jsonrpc::notification;
using ::quilm::jsonrpc::request;
using ::quilm::jsonrpc::result;
// The decimal text of an integer id, a string id as itself; none for anything else.
std::optional<std::string> id_string(const Json& id);

}  // namespace quilm::engine::jsonrpc
