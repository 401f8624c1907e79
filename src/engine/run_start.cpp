#include "engine/run_start.h"

#include "core/record.h"

namespace quilm::engine {

// The optional fields that the array form may leave out at its end are `defaulted`; the others must
// be there (null allowed) when the record comes as an array.
QUILM_JSON_DEFINE(SendMessageArgs, {"runId", &R::run_id}, {"engine", &R::engine},
                  {"workspacePath", &R::workspace_path}, {"sessionId", &R::session_id},
                  {"prompt", &R::prompt}, {"promptContributions", &R::prompt_contributions, defaulted},
                  {"nativeCompact", &R::native_compact, defaulted}, {"imagePaths", &R::image_paths},
                  {"model", &R::model}, {"effort", &R::effort}, {"permission", &R::permission},
                  {"providerId", &R::provider_id}, {"computerUse", &R::computer_use, defaulted},
                  {"memoryBot", &R::memory_bot, defaulted});

QUILM_JSON_DEFINE(SendResult, {"runId", &R::run_id}, {"sessionId", &R::session_id});

LaunchKey RunRequest::launch_key() const {
  return LaunchKey{.model = model,
                   .effort = effort,
                   .permission = permission,
                   .provider_id = provider_id,
                   .memory_bot = memory_bot,
                   .allowed_tools = allowed_tools,
                   .computer_use = false};
}

bool is_valid_run_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quilm::engine
