// The per-engine table of the ACP session module: what each engine's agent does its own way.
#include <nlohmann/json.hpp>

#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/adapters/acp/omp_plan.h"
#include "engine/adapters/acp/updates.h"

namespace quilm::engine::acp {

namespace {

// Qoder reports the usage of a turn as the result's "usage", without its context window.
std::optional<Json> qoder_result_usage(const Json& result, std::optional<std::int64_t>) {
  const Json* usage = result.is_object() && result.contains("usage") ? &result["usage"] : nullptr;
  if (!usage || usage->is_null()) return std::nullopt;
  return fill_model_context_window(*usage);
}

// Grok and Kimi: the totals in the result's "_meta".
std::optional<Json> meta_result_usage(const Json& result, std::optional<std::int64_t>) {
  return grok_acp::usage_from_update(result);
}

std::optional<Json> minimax_result_usage(const Json& result, std::optional<std::int64_t>) {
  return minimax_acp::prompt_result_usage(result);
}

// Qoder runs with full access whatever the permission: the workbench answers nothing for it.
std::string qoder_mode(const std::optional<std::string>&) { return "bypassPermissions"; }

// An OMP run comes to this driver only as a plan run.
std::string omp_mode(const std::optional<std::string>&) { return "plan"; }

}  // namespace

std::span<const EngineTraits> all_engine_traits() {
  static const EngineTraits table[] = {
      {.engine = "qoder",
       .session_id_keys = {"sessionId", "session_id", "id"},
       .session_id_in_meta = false,
       .usage_of_result = qoder_result_usage,
       .session_mode = qoder_mode},
      {.engine = "grok",
       .session_id_keys = {"sessionId", "session_id", "id"},
       .session_id_in_meta = true,
       .usage_of_result = meta_result_usage,
       .answer_route = "grokAcp",
       .answer = grok_acp::answer_question},
      // Kimi's handshake reads "sessionId" as the agent wrote it, untrimmed (run_acp_session).
      {.engine = "kimi",
       .session_id_keys = {"sessionId"},
       .session_id_in_meta = false,
       .usage_of_update = minimax_acp::usage_update_tokens,
       .usage_of_result = meta_result_usage,
       .session_mode = kimi_acp::session_mode_for_permission,
       .answer_route = "kimiAcp",
       .answer = kimi_acp::answer_question},
      // MiniMax maps the permission onto its "permissionMode" option or a plan mode it advertises
      // (minimax_steps).
      {.engine = "minimax",
       .session_id_keys = {"sessionId", "session_id"},
       .session_id_in_meta = true,
       .usage_of_update = minimax_acp::usage_update_tokens,
       .usage_of_result = minimax_result_usage,
       .answer_route = "minimaxAcp",
       .answer = minimax_acp::answer_question},
      // OMP's "usage_update" only gives the context window, which its own handler keeps.
      {.engine = "omp",
       .session_id_keys = {"sessionId", "session_id"},
       .session_id_in_meta = false,
       .usage_of_result = omp_acp::prompt_result_usage,
       .session_mode = omp_mode},
  };
  return table;
}

const EngineTraits& engine_traits(std::string_view engine) {
  const std::span<const EngineTraits> table = all_engine_traits();
  for (const EngineTraits& row : table)
    if (row.engine == engine) return row;
  return table.front();
}

}  // namespace quilm::engine::acp
