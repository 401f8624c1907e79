// The IPC command dispatcher: every call of the front end enters the back end here.
//
// `invoke` looks the command name up among the fixed command names (table.h), reads the arguments and
// answers the call exactly once: a synchronous command runs its body on the calling thread (the main
// thread, which the host calls us on) and answers before `invoke` returns; an asynchronous one becomes
// a task on the runtime that reads its arguments, awaits its body and answers later, so answers may
// come back in any order. Only the two commands that end the process leave their call unanswered.
#pragma once

#include <string>

#include "platform/host/ipc_types.h"

namespace quilm::app {
struct AppState;
}
namespace quilm::db {
class Db;
}
namespace quilm::config {
class ConfigStore;
}
namespace quilm::metrics {
class MetricsState;
}

namespace quilm::app::dispatch {

using platform::host::Invocation;
using platform::host::Reply;

// The application as a command sees it: the states that the setup hook registered. A state that is
// not registered (null) fails every command that asks for it with the "state not managed" text. The
// pointers are borrowed; the states outlive every call.
struct App {
  AppState* state = nullptr;
  db::Db* db = nullptr;
  config::ConfigStore* store = nullptr;
  metrics::MetricsState* metrics = nullptr;
};

// The web view that made the call.
struct Window {
  std::string label;
};

// Answers `call` through `reply` (once, except for the two commands that end the process).
void invoke(const App& app, Invocation call, Reply reply);
// The same with only AppState registered.
void invoke(AppState& state, Invocation call, Reply reply);

}  // namespace quilm::app::dispatch
