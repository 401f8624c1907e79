#include "engine/images.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace quilm::engine::images {

Result<std::string> user_message_with_images(const std::string& prompt,
                                             const std::vector<std::string>& image_paths,
                                             const std::string& /*workspace_path*/) {
  if (!image_paths.empty()) return fail("image attachments are not available in this build");
  Json content = Json::array();
  if (!text::trim(prompt).empty()) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = prompt;
    content.push_back(std::move(block));
  }
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  return json::dump(line);
}

}  // namespace quilm::engine::images
