// TEMPORARY: the few commands the shell answers until the command dispatcher (app/dispatch/)
// takes over as the invoke handler. Replace the call in run_app.cpp with
// dispatch::invoke and delete these two files.
#pragma once

#include "platform/host/ipc_types.h"

namespace quilm::host {
class Host;
}

namespace quilm::app {

// host_app_version answers the version; norv_force_exit runs the forced exit on the main thread and
// never answers; every other name gets "Command {} not found".
void interim_invoke(host::Host& host, host::Invocation inv, host::Reply reply);

}  // namespace quilm::app
