#include "engine/plan_review.h"

#include <array>

#include "core/record.h"

namespace quilm::engine {

QUILM_JSON_ENUM_DEFINE(PlanReviewStatus, "draft", "awaiting_review", "submitting", "approved",
                       "changes_requested", "deferred", "cancelled", "expired", "superseded");
QUILM_JSON_ENUM_DEFINE(PlanExecution, "not_started", "starting", "running", "completed", "failed", "unknown");
QUILM_JSON_ENUM_DEFINE(PlanReviewKind, "native_request", "next_turn");

namespace {
template <class E>
std::string_view enum_name(E e) {
  return quilm_json_enum(static_cast<const E*>(nullptr)).names.at(static_cast<size_t>(e));
}
}  // namespace

std::string_view status_name(PlanReviewStatus s) { return enum_name(s); }
std::string_view execution_name(PlanExecution e) { return enum_name(e); }
std::string_view review_kind_name(PlanReviewKind k) { return enum_name(k); }

QUILM_JSON_DEFINE(PlanReview, {"planId", &R::plan_id}, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"workspacePath", &R::workspace_path}, {"runId", &R::run_id}, {"revision", &R::revision},
                  {"title", &R::title}, {"content", &R::content}, {"contentHash", &R::content_hash},
                  {"complete", &R::complete}, {"reviewKind", &R::review_kind},
                  {"nativePlanId", &R::native_plan_id}, {"execPermission", &R::exec_permission},
                  {"status", &R::status}, {"execution", &R::execution}, {"decision", &R::decision},
                  {"decisionIntentAt", &R::decision_intent_at}, {"appliedAt", &R::applied_at},
                  {"createdAt", &R::created_at}, {"updatedAt", &R::updated_at},
                  {"supersededBy", &R::superseded_by});

namespace plan_review {

Result<std::vector<PlanReview>> list_for_session(db::Db&, const std::string&, const std::string&) {
  return fail("plan reviews are not available in this build");
}

Result<std::int64_t> upsert_revision(db::Db&, const PlanReview&) {
  return fail("plan reviews are not available in this build");
}

Result<std::vector<ExpiredRevision>> expire_pending(db::Db&,
                                                    const std::vector<std::pair<std::string, std::int64_t>>& revisions) {
  if (revisions.empty()) return std::vector<ExpiredRevision>{};
  return fail("plan reviews are not available in this build");
}

}  // namespace plan_review
}  // namespace quilm::engine
