// The MCP handler: server identity, revision negotiation, the per-request metadata rules, the
// tool listing and tool calls, and the fixed answers of every other method. It holds nothing
// between requests.
#pragma once

#include <string>
#include <string_view>

#include "computer_use/desktop.h"
#include "core/json.h"
#include "core/mcp_stdio.h"

namespace quilm::computer_use {

inline constexpr std::string_view kPreferredRevision = mcp_stdio::kPreferredRevision;
inline constexpr std::string_view kMetaProtocolVersion = mcp_stdio::kMetaProtocolVersion;
inline constexpr std::string_view kMetaClientCapabilities = mcp_stdio::kMetaClientCapabilities;

class ComputerUseServer {
 public:
  explicit ComputerUseServer(Desktop& desktop) : desktop_(desktop) {}

  // The server identity with the preferred revision.
  static Json get_info();
  // The revision to answer for a client's requested one: itself when it is a handshake
  // revision, else the preferred revision.
  static std::string negotiate(const Json& requested);

  // Answers one request: {"result": …} or {"error": {"code", "message"[, "data"]}}. `params` is
  // the request's params object (an empty object when it had none).
  Json handle(std::string_view method, const Json& params);

 private:
  Json call_tool(const Json& params);
  Desktop& desktop_;
};

// The metadata keys a request lacks (or carries malformed), protocol version first, joined by
// ", "; empty when both are there.
std::string missing_meta_keys(const Json& params);

// The "error" member of a JSON-RPC response wrapped like handle()'s answers.
Json error_answer(int code, std::string message);

}  // namespace quilm::computer_use
