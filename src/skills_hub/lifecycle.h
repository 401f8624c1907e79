// What happens to installed skills after the install: uninstall into the trash and restore,
// choosing engines, adopting and deleting skills that sit only in an engine's folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills_hub/hub.h"
#include "skills_hub/sync.h"

namespace quilm::skills_hub {

// The string elements of obj[key] when it is an array, else nothing.
std::optional<std::vector<std::string>> string_list(const Json& obj, std::string_view key);

namespace lifecycle {

struct Env {
  const Clock& clock = Clock::system();
  target_sync::SyncHooks hooks;
};

HubResult<Json> uninstall(std::string_view id, const Env& env = {});
HubResult<Json> restore(std::string_view id, const Env& env = {});
HubResult<Json> set_targets(std::string_view id, const std::vector<std::string>& targets,
                            const Env& env = {});
HubResult<Json> import_local(std::string_view directory, const std::vector<std::string>& targets,
                             const Env& env = {});
HubResult<Json> delete_local(std::string_view directory, const std::vector<std::string>& targets,
                             const Env& env = {});

}  // namespace lifecycle
}  // namespace quilm::skills_hub
