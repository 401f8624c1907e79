// What the Codex app-server modules share among themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine/adapters/codex_app/app_server.h"

namespace quilm::engine::codex_app {

// The first `n` characters (code points) of a text.
std::string first_chars(std::string_view s, std::size_t n);

// "<thread id>/plan": the id of the plan review of a thread.
std::string plan_id_for_thread(std::string_view thread_id);

// A completed agent-message item carrying "questions": shows them and parks them for an answer
// that is steered into the running turn.
void raise_agent_message_question(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                                  const Json& params, const Json& item);

// A completed plan item in plan mode: the plan review of the thread.
void raise_plan_review(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                       const Json& params, const Json& item);

}  // namespace quilm::engine::codex_app
