// Bodies of the application shell's own commands, as the command table calls them.
#pragma once

#include <string>

#include "app/dispatch/dispatcher.h"
#include "app/fwd.h"
#include "core/result.h"
#include "settings/fwd.h"
#include "settings/settings.h"

namespace quilm::app::dispatch::app_commands {

// The forced exit of the quit guard, on the main thread. The call is never answered: the process
// ends.
NoAnswer norv_force_exit(host::Host& host);
// Tears the application down as the forced exit does and starts it again in this process.
NoAnswer restart_app(host::Host& host);
// A browser tab in the calling window.
Result<void> browser_create(const Window& window, host::Host& host, const std::string& id,
                            const std::string& url, double x, double y, double width, double height);

// What a settings update sets off besides the save: "settings://changed" to the application's web
// views, and a rescan of the session index when the Codex home changed. The desktop's update and a
// web client's go through the same.
settings::UpdateEffects settings_update_effects(host::Host& host);

// Stores the settings the front end sends and announces them ("settings://changed" to the
// application's web views); a save warning is the answer, the rest having been saved.
Result<void> update_app_settings(host::Host& host, settings::AppSettings incoming);

// A new pairing key ("" while pairing is off), announced to the web view and every web-access client.
Result<std::string> rotate_web_pair_key(host::Host& host);

// Switches diagnostics sampling on or off; the change is announced through the event hub of
// `app_state` ("performance-diagnostics-enabled").
Result<bool> performance_diagnostics_set_enabled(bool enabled, metrics::MetricsState& state,
                                                 AppState& app_state);

}  // namespace quilm::app::dispatch::app_commands
