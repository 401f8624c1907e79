// The session driver of the engine "api": each run is one gateway turn inside the engine core's
// API run task (MCP bridge, final events, registry clean-up).
#pragma once

namespace quilm::engine::openai_api {

// Registers the driver under the engine id "api" (once, at start-up).
void register_api_session_driver();

}  // namespace quilm::engine::openai_api
