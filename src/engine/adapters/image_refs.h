// Image references of a run as the print-mode agents take them: paths, and a note in the prompt
// that tells the agent to open them itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::engine::images {

// The path of an image reference: none for a blank reference or a data URL; leading "file://"
// prefixes removed; a relative path is taken relative to the workspace.
std::optional<std::filesystem::path> resolve_image_path(std::string_view reference,
                                                        const std::filesystem::path& workspace);

// The prompt with a note listing the images (kimi's reader tool by name); the prompt unchanged when
// no reference resolves to a path.
std::string kimi_image_note(const std::string& prompt, const std::vector<std::string>& image_paths,
                            const std::filesystem::path& workspace);
std::string minimax_image_note(const std::string& prompt, const std::vector<std::string>& image_paths,
                               const std::filesystem::path& workspace);

}  // namespace quilm::engine::images
