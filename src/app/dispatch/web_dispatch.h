// The commands a web-access client invokes over "/ws", run through the command table's own lines and
// bodies, as an IPC call of the same name runs.
//
// It lives in the application area because it drives the command table; the web access server,
// which sits below, reaches it through `WebServices::dispatch` (app/web_services.cpp).
#pragma once

#include <string>

#include "core/json.h"
#include "core/task.h"
#include "platform/fwd.h"
#include "platform/host/ipc_types.h"
#include "web/web.h"

namespace quilm::web::dispatch {

// One invocation of a web client: refused when the command is desktop-only or not offered to web
// clients, answered here for the clipboard commands, else the arguments are checked against the
// command's record and the table's line runs with them. The answer is the body's, with the secrets
// a remote client never sees masked (web/dispatch/policy.h).
runtime::Task<host::Answer> dispatch_web_command(host::Host& host, RemoteCaller caller, std::string name,
                                                 Json args);

}  // namespace quilm::web::dispatch
