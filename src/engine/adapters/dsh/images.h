// Images in a DSH prompt: loading the run's images, declaring image input on the host's model route
// when it lacks it, the prompt's content parts, and a helpful text for the host's refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapters/fwd.h"

namespace quilm::dsh_images {

struct PromptImage {
  std::string media_type;
  std::string data;                 // standard Base64
  std::optional<std::string> name;  // the file name of an image from a local path
  friend bool operator==(const PromptImage&, const PromptImage&) = default;
};

// Either nothing to change (no ops) or the settings operations and the "llm-pi-ai" revision they
// were computed against.
struct ImageInputPlan {
  bool declare = false;
  std::vector<Json> ops;
  std::uint64_t revision = 0;
};

// Every non-blank entry is loaded; when any fails, one error names all that failed.
Result<std::vector<PromptImage>> load_images(const std::vector<std::string>& paths,
                                             const std::string& workspace);
// The text part, then one image part per image.
Json prompt_content(const std::string& text, const std::vector<PromptImage>& images);
Result<ImageInputPlan> declare_image_input(const Json& describe, const Json& providers,
                                           const std::string& provider, const std::string& model);
std::vector<Json> default_input_op(const std::string& provider);
std::string attach_error_text(const dsh_host::HostRpcError& error);

}  // namespace quilm::dsh_images
