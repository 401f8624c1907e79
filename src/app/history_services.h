// What the session history reaches of the application: the database, the two history events on
// the engine event sink, the run registry and the desktop's text editor, as the one
// `history::HistoryServices` that the setup hook registers for the history commands.
#pragma once

#include <memory>

#include "app/fwd.h"
#include "history/fwd.h"

namespace quilm::app {

// The services over `state`: its database, "scan://progress" and "sessions://changed" sent through
// its engine event sink at once (no sink: nothing is sent), its run registry, and the desktop's
// default text editor.
std::shared_ptr<history::HistoryServices> make_history_services(AppState& state);

}  // namespace quilm::app
