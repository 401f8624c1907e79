// Start-up registration of the Codex app-server session driver (light: no Asio).
#pragma once

namespace quilm::engine::codex_app {

// Registers the session driver of engine "codex" and its question answer routes.
void register_codex_session_driver();

}  // namespace quilm::engine::codex_app
