// Codex plan reviews: the review a plan-mode turn's plan becomes, and what a decision on it
// starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "engine/plan_review.h"
#include "settings/fwd.h"

namespace quilm::engine::codex_app {

// The next turn a decision starts.
struct PlanDecisionTurn {
  std::string prompt;
  std::string permission;
  std::string native_plan_id;
  std::string mode;  // "default" or "plan"
};

// The first Markdown heading (one to six "#", a space or tab, a non-blank rest), trimmed and cut to
// 80 characters; else "Codex plan".
std::string plan_title(std::string_view plan);

// approve -> the approved plan's execution turn; request_changes -> a plan-mode turn with the
// feedback; defer never starts a turn.
Result<PlanDecisionTurn> apply_plan_decision(const PlanReview& review, PlanDecision decision,
                                             const std::optional<std::string>& feedback);

// The reviewed plan must still be the thread's plan item, with the same text.
Result<void> check_reviewed_plan(const Json& turns_list, const std::string& native_plan_id,
                                 const std::string& content_hash);

// The provider recorded for a codex thread; none when there is no row or the query fails.
std::optional<std::string> session_provider(db::Db& db, std::string_view session_id);

}  // namespace quilm::engine::codex_app
