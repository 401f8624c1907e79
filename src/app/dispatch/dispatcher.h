// The IPC command dispatcher: every call of the front end enters the back end here.
//
// `invoke` looks the command name up among the fixed command names (table.h), reads the arguments and
// answers the call exactly once: a synchronous command runs its body on the calling thread (the main
// thread, which the host calls us on) and answers before `invoke` returns; an asynchronous one becomes
// a task on the runtime that reads its arguments, awaits its body and answers later, so answers may
// come back in any order. Only the two commands that end the process leave their call unanswered.
#pragma once

#include <string>

#include "platform/fwd.h"
#include "platform/host/ipc_types.h"

namespace quilm::app::dispatch {

using host::Invocation;
using host::Reply;

// The application handle as commands see it: the host, whose managed-state registry holds the
// states that the setup hook registered (AppState, Db, ConfigStore, MetricsState) and whose emitter
// reaches the web views. A state that is not registered, or no host at all, fails every command
// that asks for it with the "state not managed" text.
struct App {
  host::Host* host = nullptr;
};

// The web view that made the call.
struct Window {
  std::string label;
};

// The application's invoke handler. Calls arrive on the socket's serving thread (a long request
// line on a runtime thread), each connection's in the order it wrote them; they are handed to the main thread
// in that order, where synchronous bodies run and asynchronous ones are started on the runtime. A synchronous
// command whose line says it may run on any thread (SyncAnyThread) runs on the calling thread instead, unless
// an earlier call of the same connection still waits for the main thread: answers of one connection's
// synchronous calls keep the order of its requests.
void invoke(host::Host& host, Invocation call, Reply reply);

// Dispatches on the calling thread: a synchronous body runs here before this returns.
void invoke(const App& app, Invocation call, Reply reply);

}  // namespace quilm::app::dispatch
