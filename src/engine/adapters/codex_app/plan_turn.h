// The turn a decision on a Codex plan review starts: a fresh app-server resumes the review's
// thread, checks that the reviewed plan is still the thread's, and starts the decision's turn; the
// rest of the run goes on in the background like any Codex run.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "core/task.h"
#include "engine/plan_review.h"
#include "engine/run_start.h"

namespace quilm::engine::codex_app {

// Success once the decision's turn is under way. A failure is the text to report; a plan that
// codex no longer holds ("codex plan is stale: …") has already expired the review's revision.
runtime::Task<Result<void>> start_plan_decision_turn(EngineServices& services, PlanReview review,
                                                     PlanDecision decision,
                                                     std::optional<std::string> feedback);

}  // namespace quilm::engine::codex_app
