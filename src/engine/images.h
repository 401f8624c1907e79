// Images attached to a message.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace quilm::engine::images {

// One stream-json user message as compact JSON text,
// {"type":"user","message":{"role":"user","content":[...]}}: one image block per image path, in
// order, then {"type":"text","text":prompt} when the prompt is not blank. Loading image files is not
// in this build: with images it answers "image attachments are not available in this build".
Result<std::string> user_message_with_images(const std::string& prompt,
                                             const std::vector<std::string>& image_paths,
                                             const std::string& workspace_path);

}  // namespace quilm::engine::images
