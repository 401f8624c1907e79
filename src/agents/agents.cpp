/*
 * Points three launch hooks at the provider layer: two lambdas pass their arguments and results
 * through unchanged, and the third hook takes what provider_file_sync() returns.
 */
#include "agents/agents.h"

namespace quilm::agents {

void install_provider_services(engine::launch::LaunchHooks& hooks) {
  hooks.provider_env = [](std::string_view engine, const Json& provider) -> Result<engine::launch::EnvMap> {
    return provider_files::provider_launch_env(engine, provider);
  };
  hooks.grok_legacy_provider = [](const std::string& config_text, const Json& provider) {
    return provider_files::render_grok_config(config_text, provider);
  };
  hooks.sync_provider_files = provider_files::provider_file_sync();
}

}  // namespace quilm::agents
