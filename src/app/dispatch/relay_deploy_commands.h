// The relay worker's two desktop routes into a Cloudflare account: the deploy pack to deploy by
// hand, and the deployment through the API.
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "core/task.h"
#include "relay/deploy.h"

namespace quilm::app::dispatch::relay_deploy_commands {

// `relay_deploy_pack`: writes the pack to `path`; the key that went into it.
Result<std::string> relay_deploy_pack(std::string path, std::optional<std::string> key);

// `relay_deploy`: the real API, trusted through the system's store.
runtime::Task<Result<relay::RelayDeployResult>> relay_deploy(std::string token,
                                                             std::optional<std::string> account_id);

}  // namespace quilm::app::dispatch::relay_deploy_commands
