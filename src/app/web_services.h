// The one place where the web access server is wired to the application: its event hub, the
// command dispatcher, the built front end and the app database.
#pragma once

#include <memory>

#include "app/fwd.h"
#include "platform/fwd.h"

namespace quilm::web {
struct WebAccessSlots;
}

namespace quilm::app {

// The web-access section over `state`'s hub and database, with the system clock.
std::shared_ptr<web::WebAccessSlots> make_web_access(host::Host& host, AppState& state);

// The start-up task: starts the server when `webAccessAutoStart` is on; only logs its outcome.
void web_access_autostart_task(std::shared_ptr<web::WebAccessSlots> slots);

}  // namespace quilm::app
