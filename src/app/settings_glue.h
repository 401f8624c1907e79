// What the settings store needs of the application and cannot reach from below it: the event hub,
// for the "settings://changed" that the pairing key's rotation and redeem send to the web views and
// to every web-access client.
#pragma once

#include "platform/fwd.h"

namespace quilm::app::settings_glue {

// Registers the application's route with the settings store. The route is kept as a managed state
// of `host`, so it ends with the host; until AppState (and its hub) exists it reaches the web views
// only.
void install(host::Host& host);

}  // namespace quilm::app::settings_glue
