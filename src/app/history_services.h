// What the session history reaches of the application: the database, the two history events on
// the engine event sink and the run registry, as the one `history::HistoryServices` that the setup
// hook registers for the history commands.
#pragma once

#include <memory>

#include "app/fwd.h"
#include "history/fwd.h"

namespace quilm::app {

// The services over `state`: its database, "scan://progress" and "sessions://changed" sent through
// its engine event sink at once (no sink: nothing is sent), and its run registry.
std::shared_ptr<history::HistoryServices> make_history_services(AppState& state);

}  // namespace quilm::app
