// The Codex app-server session driver for the engine services (light: no Asio).
#pragma once

#include "engine/answers.h"
#include "engine/fwd.h"

namespace quilm::engine::codex_app {

// Adds the session driver of engine "codex" and the answer builders of its question routes
// ("codexApp", "codexAppAsync").
void add_codex_session_driver(launch::SessionDrivers& drivers, AnswerBuilders& builders);

}  // namespace quilm::engine::codex_app
