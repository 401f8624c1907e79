// Bodies of the application shell's own commands, as the command table calls them.
#pragma once

#include <string>

#include "app/dispatch/dispatcher.h"
#include "core/result.h"

namespace quilm::app {
struct AppState;
}
namespace quilm::metrics {
class MetricsState;
}
namespace quilm::app::dispatch {
struct NoAnswer;
}

namespace quilm::app::dispatch::app_commands {

// The application's version text.
std::string host_app_version();

// The forced exit of the quit guard, on the main thread. The call is never answered: the process
// ends.
NoAnswer norv_force_exit(const App& app);

// Switches diagnostics sampling on or off; the change is announced through the event hub of
// `app_state` ("performance-diagnostics-enabled").
Result<bool> performance_diagnostics_set_enabled(bool enabled, metrics::MetricsState& state,
                                                 AppState& app_state);

}  // namespace quilm::app::dispatch::app_commands
