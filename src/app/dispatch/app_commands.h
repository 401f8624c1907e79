// Bodies of the application shell's own commands, as the command table calls them.
#pragma once

#include <string>

#include "app/dispatch/dispatcher.h"

namespace quilm::app::dispatch {
struct NoAnswer;
}

namespace quilm::app::dispatch::app_commands {

// The application's version text.
std::string host_app_version();

// The forced exit of the quit guard, on the main thread. The call is never answered: the process
// ends.
NoAnswer norv_force_exit(const App& app);

}  // namespace quilm::app::dispatch::app_commands
