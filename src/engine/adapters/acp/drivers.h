// The session drivers of the engines that speak the Agent Client Protocol (qoder, qoder-cn, kimi,
// grok, minimax, and omp plan runs) and the answer routes of their questions.
#pragma once

#include "engine/answers.h"
#include "engine/fwd.h"

namespace quilm::engine::acp {

// Adds the drivers and the answer builders of the "kimiAcp", "grokAcp" and "minimaxAcp" routes.
void add_acp_session_drivers(launch::SessionDrivers& drivers, AnswerBuilders& builders);

}  // namespace quilm::engine::acp
