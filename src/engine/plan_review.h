// Plans that an engine puts up for the user's review, kept as numbered revisions in the app
// database's plan_reviews table: the records, the content hash and the store operations.
//
// Status machine of one revision:
//   draft | awaiting_review | submitting | deferred  -> superseded  (a newer revision was stored)
//   awaiting_review | deferred                      -> submitting  (a decision was recorded)
//   submitting -> approved | changes_requested | deferred           (the decision was delivered)
//   submitting -> the status before it                              (delivery failed)
//   draft | awaiting_review | submitting | deferred  -> expired     (its run ended, or its content
//                                                                     changed under review)
// The open statuses are the first four; a decision on any other status is a conflict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "settings/fwd.h"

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

// The user's choice on one revision.
enum class PlanDecision { Approve, RequestChanges, Defer };
QUILM_JSON_ENUM(PlanDecision);

// The stored words: "draft", "awaiting_review", ..., "native_request", "next_turn", ...
std::string_view status_name(PlanReviewStatus s);
std::string_view execution_name(PlanExecution e);
std::string_view review_kind_name(PlanReviewKind k);
std::string_view decision_name(PlanDecision d);

// Whether a newer revision supersedes this status and a run's end expires it.
bool is_open_status(PlanReviewStatus s);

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

// The answer of a decision: "applied" (recorded and delivered) or "conflict" (no longer open).
struct PlanRespondOutcome {
  std::string outcome;
  PlanReview review;
};
QUILM_JSON_RECORD(PlanRespondOutcome);

namespace plan_review {

// Every database failure answers SQLite's own text, unprefixed. Times are the clock's Unix ms.

// SipHash-1-3 (zero key) over the length as u64 little-endian, the bytes and one 0xFF byte, as 16
// lower-case hex digits. Stable across runs and machines.
std::string content_hash(std::string_view content);

// The compact decision record stored in the decision column: {"decision":..,"feedback":..}.
std::string decision_record_text(PlanDecision decision, const std::optional<std::string>& feedback);

Result<std::optional<PlanReview>> get_revision(db::Db& db, std::string_view plan_id, std::int64_t revision);

// Every revision of every plan of the session, by plan id and revision; superseded and expired
// ones included. The first row that fails to read fails the call.
Result<std::vector<PlanReview>> list_for_session(db::Db& db, std::string_view engine,
                                                 std::string_view session_id);

// Stores a new revision of the review's plan (revision = the plan's highest + 1) and marks every
// open older revision superseded by it, in one transaction: a failure leaves the table as it was.
// The review's own revision, decision, times and supersededBy are ignored. Answers the number.
Result<std::int64_t> upsert_revision(db::Db& db, const PlanReview& review,
                                     const Clock& clock = Clock::system());

// What record_decision found: a conflict (nothing changed; the review as read) or the go-ahead,
// carrying the status the review had before it became "submitting".
struct DecisionConflict {
  PlanReview review;
};
struct DecisionProceed {
  PlanReviewStatus previous;
};
using DecisionStep = std::variant<DecisionConflict, DecisionProceed>;

// "request_changes requires non-empty feedback", "plan review not found for this revision",
// "plan content is incomplete; approval is not allowed yet", in that order of checking; a status
// other than awaiting_review and deferred is the conflict answer. Read and update hold one lock.
Result<DecisionStep> record_decision(db::Db& db, std::string_view plan_id, std::int64_t revision,
                                     PlanDecision decision, const std::optional<std::string>& feedback,
                                     const Clock& clock = Clock::system());

// The decision's final status (approve: approved, request_changes: changes_requested, defer:
// deferred) with appliedAt, only on a row that is still "submitting".
Result<void> set_status_applied(db::Db& db, std::string_view plan_id, std::int64_t revision,
                                PlanDecision decision, const Clock& clock = Clock::system());
// Moves a row that is still "submitting" to `status` (the revert of an undelivered decision).
Result<void> set_status(db::Db& db, std::string_view plan_id, std::int64_t revision, PlanReviewStatus status,
                        const Clock& clock = Clock::system());
// Sets the execution state whatever the status.
Result<void> set_execution(db::Db& db, std::string_view plan_id, std::int64_t revision,
                           PlanExecution execution, const Clock& clock = Clock::system());

struct ExpiredRevision {
  std::string plan_id;
  std::int64_t revision = 0;
  PlanReviewStatus previous = PlanReviewStatus::Draft;
  friend bool operator==(const ExpiredRevision&, const ExpiredRevision&) = default;
};
// Expires those of the revisions that are still open; answers, in input order, the ones it
// changed. A database error stops the loop; what was expired before it stays expired.
Result<std::vector<ExpiredRevision>> expire_pending(
    db::Db& db, const std::vector<std::pair<std::string, std::int64_t>>& revisions,
    const Clock& clock = Clock::system());

// The history's cascades, on a connection whose lock the caller holds.
Result<void> delete_reviews_for_session(sqlite::Connection& conn, std::string_view engine,
                                        std::string_view session_id);
Result<void> delete_reviews_for_workspace(sqlite::Connection& conn, std::string_view workspace_path);

}  // namespace plan_review
}  // namespace quilm::engine
