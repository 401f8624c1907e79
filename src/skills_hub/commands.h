// The two hub commands: skills_hub_query (read-only questions, chosen by a mode) and
// skills_hub_mutate (changes, chosen by an action).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "skills_hub/hub.h"
#include "skills_hub/lifecycle.h"

namespace quilm::skills_hub {

// Set only when params["force"] is the JSON string "1".
bool force_param(const Json& params);

HubResult<Json> query(std::string_view mode, const Json& params, const Clock& clock = Clock::system());
HubResult<Json> mutate(std::string_view action, const Json& payload, const lifecycle::Env& env = {});

// The command bodies: a HubError leaves as its compact JSON text {"code","message"}.
Result<Json> query_command(std::string mode, Json params);
Result<Json> mutate_command(std::string action, Json payload);

}  // namespace quilm::skills_hub
