#include "computer_use/tools.h"

#include <nlohmann/json.hpp>

namespace quilm::computer_use {

Json text_content(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

Json image_content(std::string jpeg_base64) {
  return {{"type", "image"}, {"data", std::move(jpeg_base64)}, {"mimeType", "image/jpeg"}};
}

Json tool_result(Json content) { return {{"content", std::move(content)}, {"isError", false}}; }

std::unexpected<ToolError> params_failure(const std::string& reader_message) {
  return std::unexpected(ToolError{kInvalidParams, "failed to deserialize parameters: " + reader_message});
}

}  // namespace quilm::computer_use
