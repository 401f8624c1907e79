// Installing one skill folder from a repository on the code host.
#pragma once

#include <string>
#include <vector>

#include "skills_hub/hub.h"
#include "skills_hub/lifecycle.h"

namespace quilm::skills_hub::lifecycle {

// Limits of one install: a larger answer or skill fails the install before anything is replaced.
inline constexpr size_t kMaxFileBytes = size_t(8) << 20;
inline constexpr size_t kMaxSkillBytes = size_t(64) << 20;
inline constexpr size_t kMaxSkillFiles = 2000;

// Every file is checked against its tree entry's blob hash, so a push between the tree request and
// the file downloads cannot mix two versions; nothing reaches "managed" or an engine before every
// file has been checked.
HubResult<Json> install(const Json& skill, const std::vector<std::string>& targets, bool force,
                        const Env& env = {});

}  // namespace quilm::skills_hub::lifecycle
