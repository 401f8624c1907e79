// The one place where the engine is wired to the rest of the application: the
// `engine::EngineServices` that the setup hook registers for the engine commands holds AppState's
// run registry, its three run event channels, the app database, and every service the engine calls
// out through (session drivers, answer builders, launch hooks, the workspace injector, the
// computer-use server, ...). An area above the engine that the engine must call declares a small
// struct of callables in its own header, and this file fills it.
#pragma once

#include <memory>

#include "app/fwd.h"
#include "engine/fwd.h"

namespace quilm::app {

// The services over `state`: the same registry as `state.engine_runs` (made there when missing: the
// forced exit and the tray count runs there), and run sinks that push each envelope into the matching
// batching sink of `state` ("engine://event", "plugin-agent://event", "mission-agent://event") and flush it
// at the end of a run. A sink that `state` lacks gives none, so a run sent to it fails instead of vanishing.
// Every call-out slot whose area is in this build is filled (app/service_slots.h lists them).
std::shared_ptr<engine::EngineServices> make_engine_services(AppState& state);

}  // namespace quilm::app
