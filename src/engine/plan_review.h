// Plans that an engine puts up for the user's review: the record of one stored revision.
//
// Revisions are kept in the app database's plan_reviews table; the store operations live with the
// plan-review store and are not part of this build yet (see list_for_session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::db {
class Db;
}

namespace quilm::engine {

enum class PlanReviewStatus {
  Draft,
  AwaitingReview,
  Submitting,
  Approved,
  ChangesRequested,
  Deferred,
  Cancelled,
  Expired,
  Superseded
};
QUILM_JSON_ENUM(PlanReviewStatus);

enum class PlanExecution { NotStarted, Starting, Running, Completed, Failed, Unknown };
QUILM_JSON_ENUM(PlanExecution);

// How a decision reaches the engine: through a request the engine is waiting on, or a new turn.
enum class PlanReviewKind { NativeRequest, NextTurn };
QUILM_JSON_ENUM(PlanReviewKind);

// The stored words: "draft", "awaiting_review", ..., "native_request", "next_turn", ...
std::string_view status_name(PlanReviewStatus s);
std::string_view execution_name(PlanExecution e);
std::string_view review_kind_name(PlanReviewKind k);

// One revision of a plan. Every key is written; absent optional values as null.
struct PlanReview {
  std::string plan_id;
  std::string engine;
  std::string session_id;
  std::string workspace_path;
  std::optional<std::string> run_id;
  std::int64_t revision = 0;
  std::string title;
  std::string content;
  std::string content_hash;
  bool complete = false;
  PlanReviewKind review_kind = PlanReviewKind::NativeRequest;
  std::optional<std::string> native_plan_id;
  std::string exec_permission;
  PlanReviewStatus status = PlanReviewStatus::Draft;
  PlanExecution execution = PlanExecution::NotStarted;
  std::optional<Json> decision;
  std::optional<std::int64_t> decision_intent_at;
  std::optional<std::int64_t> applied_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> superseded_by;
};
QUILM_JSON_RECORD(PlanReview);

namespace plan_review {

// Every revision of every plan of the session, by plan id and revision. The plan-review store is not
// in this build: this answers "plan reviews are not available in this build".
Result<std::vector<PlanReview>> list_for_session(db::Db& db, const std::string& engine,
                                                 const std::string& session_id);

// Stores a new revision of the review's plan and answers its number. Not in this build yet: "plan
// reviews are not available in this build".
Result<std::int64_t> upsert_revision(db::Db& db, const PlanReview& review);

// One revision that expire_pending changed, with the status it had.
struct ExpiredRevision {
  std::string plan_id;
  std::int64_t revision = 0;
  PlanReviewStatus previous = PlanReviewStatus::Draft;
};
// Expires those of the revisions that are still open, in input order. Not in this build yet (an
// empty list still answers an empty list).
Result<std::vector<ExpiredRevision>> expire_pending(db::Db& db,
                                                    const std::vector<std::pair<std::string, std::int64_t>>& revisions);

}  // namespace plan_review
}  // namespace quilm::engine
