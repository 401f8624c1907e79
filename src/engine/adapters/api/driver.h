// The session driver of the engine "api": each run is one gateway turn inside the engine core's
// API run task (MCP bridge, final events, registry clean-up).
#pragma once

#include "engine/fwd.h"

namespace quilm::engine::openai_api {

// Adds the driver under the engine id "api".
void add_api_session_driver(launch::SessionDrivers& drivers);

}  // namespace quilm::engine::openai_api
