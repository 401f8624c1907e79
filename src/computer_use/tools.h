// What every tool returns: an MCP CallToolResult, or an error that becomes a JSON-RPC error.
#pragma once

#include <expected>
#include <string>

#include "core/json.h"

namespace quilm::computer_use {

inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct ToolError {
  int code = kInternalError;
  std::string message;
  // Set for arguments the tool's record refused: the agent can correct those, so they are answered
  // as a failed tool call rather than a protocol error.
  bool bad_arguments = false;
};

// The result object {"content": [...], "isError": false}.
using ToolResult = std::expected<Json, ToolError>;

Json text_content(std::string text);
Json image_content(std::string jpeg_base64);
// {"content": content, "isError": false}
Json tool_result(Json content);

// A tool's own failure: code -32603 with the text as message.
inline std::unexpected<ToolError> tool_failure(std::string text) {
  return std::unexpected(ToolError{kInternalError, std::move(text)});
}
// Arguments that the tool's record refuses: "failed to deserialize parameters: …" (-32602).
std::unexpected<ToolError> params_failure(const std::string& reader_message);

}  // namespace quilm::computer_use
