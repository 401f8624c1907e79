// What the engine core reaches of the application: AppState's run registry, its three run event
// channels and the app database, as the one `engine::EngineServices` that the setup hook registers
// for the engine commands.
#pragma once

#include <memory>

namespace quilm::engine {
struct EngineServices;
}

namespace quilm::app {

struct AppState;

// The services over `state`: the same registry as `state.engine_runs` (made there when missing: the
// forced exit and the tray count runs there), and run sinks that push each envelope into the matching
// batching sink of `state` ("engine://event", "plugin-agent://event", "mission-agent://event") and flush it
// at the end of a run. A sink that `state` lacks gives none, so a run sent to it fails instead of vanishing.
std::shared_ptr<engine::EngineServices> make_engine_services(AppState& state);

}  // namespace quilm::app
