// The user's decision on one plan-review revision, carried to the engine that asked for it: record
// (the claim: the review becomes "submitting"), deliver, settle, or revert on a failed delivery.
//
// Routes: defer is settled locally; a "native_request" review is answered through the reply context
// that the dispatcher parked in the live run entry (a line on the agent's standard input, or a
// request to the engine's host); a "next_turn" review becomes a new turn of the codex session.
//
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/plan_review.h"
#include "engine/run_start.h"

namespace quilm::engine {

// The arguments of `respond_plan_review`.
struct RespondPlanReviewArgs {
  std::string plan_id;
  std::int64_t expected_revision = 0;
  PlanDecision decision = PlanDecision::Approve;
  std::optional<std::string> feedback;
};
QUILM_JSON_RECORD(RespondPlanReviewArgs);

// The outside deliveries of the two routes whose peers live in other parts of the application.
struct PlanDeliveryRoutes {
  // One payload to the engine host's origin and path; success or the failure's text. Empty: the
  // host request is not in this build.
  std::function<runtime::Task<Result<void>>(std::string origin, std::string path, Json frame)> host_request;
  // The codex decision turn for a next_turn review. Empty: not in this build.
  std::function<runtime::Task<Result<void>>(PlanReview review, PlanDecision decision,
                                            std::optional<std::string> feedback)>
      codex_turn;
};

// The body of `respond_plan_review`.
runtime::Task<Result<PlanRespondOutcome>> respond_plan_review_task(EngineServices& services,
                                                                   RespondPlanReviewArgs args,
                                                                   PlanDeliveryRoutes routes = {});

}  // namespace quilm::engine
