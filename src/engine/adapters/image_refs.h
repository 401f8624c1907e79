// Image references of a run as the print-mode agents take them: paths, and a note in the prompt
// that tells the agent to open them itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/images.h"  // resolve_image_path

namespace quilm::engine::images {

// The prompt with a note listing the images (kimi's reader tool by name); the prompt unchanged when
// no reference resolves to a path.
std::string kimi_image_note(const std::string& prompt, const std::vector<std::string>& image_paths,
                            const std::filesystem::path& workspace);
std::string minimax_image_note(const std::string& prompt, const std::vector<std::string>& image_paths,
                               const std::filesystem::path& workspace);

}  // namespace quilm::engine::images
