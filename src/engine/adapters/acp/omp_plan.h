// OMP plan runs: an "omp" run with the permission "plan" speaks the Agent Client Protocol instead of
// the pi-family RPC mode, so that OMP's plan proposal (a form elicitation) waits for a human
// decision. The run refuses to go on whenever that wait could not be guaranteed, and a proposal is
// only shown for review after the plan file OMP wrote into its session's artifacts folder has been
// found and matches the preview OMP put into the elicitation. Nothing here ever approves a plan by
// itself: every doubt ends in a refusal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapters/acp/codec.h"
#include "engine/adapters/acp/updates.h"
#include "engine/plan_review.h"
#include "engine/run_events.h"

namespace quilm::engine::omp_acp {

// What one plan run keeps between OMP's messages.
struct OmpSessionState {
  std::optional<std::int64_t> context_window;  // from "usage_update" sizes greater than zero
  std::optional<Json> last_usage;
  AcpSessionState updates;  // the tool names by call id
};

// ---- handshake checks ----

// "clientCapabilities"."elicitation"."form" is present and not null.
bool declares_elicitation_form(const Json& initialize_params);
// "sessionId" when present, else "session_id"; a string, trimmed, not empty.
std::optional<std::string> session_id_of(const Json& reply);
// True without "modes"/"availableModes" (or when that is not a list), else when one lists "plan".
bool offers_plan_mode(const Json& reply);

// ---- the turn ----

// (The prompt blocks are the shared client's: a text block, then one image block per attachment.)
// {totalTokens, inputTokens?, outputTokens?, cacheRead?, cacheWrite?, model_context_window?}.
std::optional<Json> prompt_result_usage(const Json& result, std::optional<std::int64_t> context_window);
// "usage_update" only records the context window; every other update maps as MiniMax's do.
void apply_session_update(const RunContext& ctx, reader::StreamState& state, OmpSessionState& session,
                          const Json& params);
// A "form" elicitation whose "value" enum is exactly {"Approve and execute", "Refine plan"}.
bool is_plan_approval_form(const Json& params);
// Verifies the proposal and dispatches a plan review (or an error event). Nothing is sent to OMP.
void handle_plan_elicitation(const RunContext& ctx, reader::StreamState& state, const std::string& workspace,
                             const std::string& omp_session_id, const Json& request_id, const Json& params);

// The routing of OMP's messages during the turn: updates mapped, the plan elicitation parked (no
// reply now), every other elicitation cancelled, other requests answered by the shared client.
std::optional<Json> handle_agent_request(const RunContext& ctx, reader::StreamState& state,
                                         OmpSessionState& session, const std::string& workspace,
                                         const std::string& omp_session_id, const acp::AcpIncoming& message);

// ---- plan review and the plan file ----

struct PlanProposal {
  PlanReview review;
  Json native_context;  // {route: "stdin", contentHash, frames: {approve, changes}}
};

Result<PlanProposal> build_plan_review(const RunContext& ctx, const std::string& working_path,
                                       const std::string& omp_session_id, const Json& request_id,
                                       const Json& params);

// The folders in which OMP keeps its sessions, from PI_CODING_AGENT_DIR, XDG_DATA_HOME, HOME and
// PI_CONFIG_DIR.
std::vector<std::filesystem::path> session_roots();
// The name OMP gives the session folder of working path `w` (both already canonical), with the home
// `h` (when set) and the temporary folder `t`.
std::string session_dir_name(const std::filesystem::path& w, const std::optional<std::filesystem::path>& h,
                             const std::filesystem::path& t);
// The file-name stem OMP derives from a plan title; none when nothing usable is left.
std::optional<std::string> plan_file_stem(const std::string& title);
// Whether the file text is what the preview showed (OMP cuts the preview after 12 lines).
bool matches_preview(const std::string& text, const std::string& preview);
// The text of the first level-one Markdown heading.
std::optional<std::string> first_heading(const std::string& text);

// Absolute and normalised without touching the disk.
std::filesystem::path absolutize(const std::filesystem::path& path);
std::filesystem::path canonical_or_given(const std::filesystem::path& path);

inline constexpr std::uintmax_t kMaxPlanFileBytes = 1024 * 1024;

}  // namespace quilm::engine::omp_acp
