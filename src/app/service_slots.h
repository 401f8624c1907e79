// The slots of every struct of callables that the application fills for an earlier area at
// start-up, by name and whether each is filled, so that a test of the started program finds a slot
// left empty before a user meets its "… is not available in this build".
#pragma once

#include <string>
#include <vector>

#include "engine/fwd.h"
#include "platform/fwd.h"

namespace quilm::app {

struct ServiceSlot {
  std::string name;
  bool filled = false;
};

// Every slot of the engine's services in declaration order, nested members as "hooks.…",
// "memory.…" and "adapters.…".
std::vector<ServiceSlot> service_slots(const engine::EngineServices& services);

// The slots of every services value that start-up registered on `host`, each name prefixed by its
// struct: "engine.", "history.", "worktree.", "settings_changed." and "usage_events.". A value that
// start-up did not register is one empty slot named by its prefix alone. Each struct's members are
// bound by position, so a member added to any of them does not compile until it is listed.
std::vector<ServiceSlot> started_service_slots(host::Host& host);

// The slots (names as started_service_slots gives them) that stay empty because their area is not
// in this build.
std::vector<std::string> slots_not_in_build();

}  // namespace quilm::app
