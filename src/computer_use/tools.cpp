#include "computer_use/tools.h"

#include <nlohmann/json.hpp>

namespace quilm::computer_use {

Json text_content(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// Both are built with their room reserved: an object's members live in a vector whose growth
// copies them (a const key cannot move), and these hold screenshots of a megabyte or two.
Json image_content(std::string jpeg_base64) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(3);
  members.emplace_back("type", "image");
  members.emplace_back("data", std::move(jpeg_base64));
  members.emplace_back("mimeType", "image/jpeg");
  return out;
}

Json tool_result(Json content) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(2);
  members.emplace_back("content", std::move(content));
  members.emplace_back("isError", false);
  return out;
}

std::unexpected<ToolError> params_failure(const std::string& reader_message) {
  return std::unexpected(
      ToolError{kInvalidParams, "failed to deserialize parameters: " + reader_message, true});
}

}  // namespace quilm::computer_use
