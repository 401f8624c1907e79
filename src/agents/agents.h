// What the agents area offers the rest of the application: the provider layer (provider entries,
// their launch environment, the agents' own configuration files).
#pragma once

#include "agents/provider_files.h"
#include "engine/launch/hooks.h"

namespace quilm::agents {

// Fills the launch hooks that the provider layer serves (a provider's launch environment, the Grok
// configuration with a provider written into it, the file sync that run resolution runs). Called
// once at start-up, before the hooks are set. The provider store takes the same sync
// (provider_files::provider_file_sync).
void install_provider_services(engine::launch::LaunchHooks& hooks);

}  // namespace quilm::agents
