// The hub commands: skills_hub_query (read-only questions, chosen by a mode), skills_hub_mutate
// (changes, chosen by an action) and creator_skill_install.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fwd.h"
#include "skills_hub/client.h"
#include "skills_hub/hub.h"
#include "skills_hub/lifecycle.h"

namespace quilm::skills_hub {

namespace query_detail {
// The SKILL.md of a skill in any public repository, without installing it.
HubTry<Json> remote_skill_content(std::string_view owner, std::string_view name, std::string branch,
                                  std::string_view directory);
}  // namespace query_detail

// Set only when params["force"] is the JSON string "1".
bool force_param(const Json& params);

HubResult<Json> query(std::string_view mode, const Json& params, const Clock& clock = Clock::system());
HubResult<Json> mutate(std::string_view action, const Json& payload, const lifecycle::Env& env = {});

// The command bodies: a HubError reaches the caller as the object {"code","message"}.
HubResult<Json> query_command(std::string mode, Json params);
HubResult<Json> mutate_command(std::string action, Json payload);
// The shipped creator skill into every engine present; never fails.
Json creator_skill_install(host::Host& app);

}  // namespace quilm::skills_hub
