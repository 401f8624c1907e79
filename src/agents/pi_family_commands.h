// The pi-family credential commands with the well-known provider table bound in: the engine's
// credential module takes its provider list from the caller, and the table lives with the provider
// store.
#pragma once

#include <string_view>

#include "core/result.h"
#include "engine/adapters/pi/pi_family_auth.h"

namespace quilm::pi_family_commands {

Result<engine::pi_family_auth::AuthListResult> auth_list(std::string_view engine_id);
Result<engine::pi_family_auth::AuthListResult> auth_set_api_key(std::string_view engine_id,
                                                                std::string_view provider_id,
                                                                std::string_view key);
Result<engine::pi_family_auth::AuthListResult> auth_delete_credential(std::string_view engine_id,
                                                                      std::string_view provider_id);

}  // namespace quilm::pi_family_commands
