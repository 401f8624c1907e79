// What the adapters library hands the engine core: the value the core calls its adapters through
// (engine/engine_adapters.h). The application installs it into its engine services at start-up;
// tests that run the engine with its real adapters do the same.
#pragma once

#include "engine/engine_adapters.h"
#include "engine/fwd.h"

namespace quilm::engine::adapters {

// Every slot filled with this build's adapters.
EngineAdapters engine_adapters();

// Puts engine_adapters() into the services, and the launch hooks that are the adapters' own (the
// Codex channel configuration) where they are empty.
void install(EngineServices& services);

// Fresh services with install() applied (tests that run the engine with its real adapters).
EngineServices services_with_adapters();

}  // namespace quilm::engine::adapters
