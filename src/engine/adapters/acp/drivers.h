// The session drivers of the engines that speak the Agent Client Protocol (qoder, qoder-cn, kimi,
// grok, minimax, and omp plan runs) and the answer routes of their questions.
#pragma once

namespace quilm::engine::acp {

// Registers the drivers and the answer builders of the "kimiAcp", "grokAcp" and "minimaxAcp"
// routes. Called once at start-up; tests call it and `unregister_acp_session_drivers` around a run.
void register_acp_session_drivers();
void unregister_acp_session_drivers();

}  // namespace quilm::engine::acp
