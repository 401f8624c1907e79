/*
 * Adds a note about a run's attached images to the prompt text. The two public functions differ
 * only in the marker line and the instruction they hand to one shared builder, which resolves the
 * references against the workspace, lists the paths it gets and appends the result after the
 * original prompt.
 */
#include "engine/adapters/image_refs.h"

#include "core/text.h"
#include "engine/images.h"

namespace quilm::engine::images {

namespace {

std::string image_note(const std::string& prompt, const std::vector<std::string>& image_paths,
                       const std::filesystem::path& workspace, std::string_view marker,
                       std::string_view instruction) {
  // References that do not resolve are dropped before the numbering, so the list has no gaps: when
  // the second of three fails, the others appear as 1 and 2.
  std::vector<std::string> paths;
  for (const auto& ref : image_paths) {
    if (auto p = resolve_image_path(ref, workspace)) paths.push_back(p->string());
  }
  if (paths.empty()) return prompt;
  std::string out = prompt;
  out += "\n\n";
  out += marker;
  out += "\nThe user attached the following image file(s). ";
  out += instruction;
  out += "\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    out += fmt::format("{}. {}\n", i + 1, paths[i]);
    out += "<image path=\"" + paths[i] + "\"></image>\n";
  }
  return out;
}

}  // namespace

std::string kimi_image_note(const std::string& prompt, const std::vector<std::string>& image_paths,
                            const std::filesystem::path& workspace) {
  return image_note(
      prompt, image_paths, workspace, "<!-- quilm:kimi-image-attachments -->",
      "You MUST call ReadMediaFile on each path below before answering any question about visual "
      "content.");
}

std::string minimax_image_note(const std::string& prompt, const std::vector<std::string>& image_paths,
                               const std::filesystem::path& workspace) {
  return image_note(
      prompt, image_paths, workspace, "<!-- quilm:minimax-image-attachments -->",
      "Read each path below with your file tools before answering any question about visual content.");
}

}  // namespace quilm::engine::images
