/*
 * Forwards the two deployment commands to the relay library, one as a plain call that answers with
 * the pack's result, the other as a coroutine that awaits the deployment and passes its result or
 * error on unchanged.
 */
#include "app/dispatch/relay_deploy_commands.h"

#include "core/runtime_asio.h"
#include "relay/deploy_pack.h"

namespace quilm::app::dispatch::relay_deploy_commands {

// An absent key is passed on as absent; nothing is filled in or checked at this level.
Result<std::string> relay_deploy_pack(std::string path, std::optional<std::string> key) {
  return relay::build_deploy_pack(path, std::move(key));
}

runtime::Task<Result<relay::RelayDeployResult>> relay_deploy(std::string token,
                                                             std::optional<std::string> account_id) {
  // The token and the account id are moved into the task, so this coroutine's own parameters must
  // not be read after this line. The task stays in the coroutine's frame until the next line hands
  // it to the await.
  auto deploying = relay::deploy_worker(std::move(token), std::move(account_id));
  co_return co_await std::move(deploying);
}

}  // namespace quilm::app::dispatch::relay_deploy_commands
