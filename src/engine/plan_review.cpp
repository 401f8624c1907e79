#include "engine/plan_review.h"

#include <array>
#include <cstring>

#include "core/ids.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "settings/db.h"

namespace quilm::engine {

QUILM_JSON_ENUM_DEFINE(PlanReviewStatus, "draft", "awaiting_review", "submitting", "approved",
                       "changes_requested", "deferred", "cancelled", "expired", "superseded");
QUILM_JSON_ENUM_DEFINE(PlanExecution, "not_started", "starting", "running", "completed", "failed", "unknown");
QUILM_JSON_ENUM_DEFINE(PlanReviewKind, "native_request", "next_turn");
QUILM_JSON_ENUM_DEFINE(PlanDecision, "approve", "request_changes", "defer");

namespace {
template <class E>
std::string_view enum_name(E e) {
  return quilm_json_enum(static_cast<const E*>(nullptr)).names.at(static_cast<size_t>(e));
}
}  // namespace

std::string_view status_name(PlanReviewStatus s) { return enum_name(s); }
std::string_view execution_name(PlanExecution e) { return enum_name(e); }
std::string_view review_kind_name(PlanReviewKind k) { return enum_name(k); }
std::string_view decision_name(PlanDecision d) { return enum_name(d); }

bool is_open_status(PlanReviewStatus s) {
  using S = PlanReviewStatus;
  return s == S::Draft || s == S::AwaitingReview || s == S::Submitting || s == S::Deferred;
}

QUILM_JSON_DEFINE(PlanReview, {"planId", &R::plan_id}, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"workspacePath", &R::workspace_path}, {"runId", &R::run_id}, {"revision", &R::revision},
                  {"title", &R::title}, {"content", &R::content}, {"contentHash", &R::content_hash},
                  {"complete", &R::complete}, {"reviewKind", &R::review_kind},
                  {"nativePlanId", &R::native_plan_id}, {"execPermission", &R::exec_permission},
                  {"status", &R::status}, {"execution", &R::execution}, {"decision", &R::decision},
                  {"decisionIntentAt", &R::decision_intent_at}, {"appliedAt", &R::applied_at},
                  {"createdAt", &R::created_at}, {"updatedAt", &R::updated_at},
                  {"supersededBy", &R::superseded_by});

QUILM_JSON_DEFINE(PlanRespondOutcome, {"outcome", &R::outcome}, {"review", &R::review});

namespace plan_review {

namespace {

using S = PlanReviewStatus;

// Every read of whole rows takes these columns in this order; read_row takes them by position.
constexpr std::string_view kColumns =
    "plan_id, engine, session_id, workspace_path, run_id, revision, title, content, content_hash, complete, "
    "review_kind, native_plan_id, exec_permission, status, execution, decision, decision_intent_at, "
    "applied_at, created_at, updated_at, superseded_by";

// A stored word back to its enumerator by exact comparison; unknown words read as `fallback`, so
// that a row written by a newer build never makes the whole list unreadable.
template <class E>
E word_or(std::string_view word, E fallback) {
  const auto& names = quilm_json_enum(static_cast<const E*>(nullptr)).names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == word) return static_cast<E>(i);
  return fallback;
}

Result<PlanReview> read_row(const sqlite::Row& row) {
  PlanReview r;
  r.plan_id = QTRY(row.text(0));
  r.engine = QTRY(row.text(1));
  r.session_id = QTRY(row.text(2));
  r.workspace_path = QTRY(row.text(3));
  r.run_id = QTRY(row.opt_text(4));
  r.revision = QTRY(row.i64(5));
  r.title = QTRY(row.text(6));
  r.content = QTRY(row.text(7));
  r.content_hash = QTRY(row.text(8));
  r.complete = QTRY(row.i64(9)) != 0;
  r.review_kind = word_or(QTRY(row.text(10)), PlanReviewKind::NativeRequest);
  r.native_plan_id = QTRY(row.opt_text(11));
  r.exec_permission = QTRY(row.text(12));
  r.status = word_or(QTRY(row.text(13)), S::Expired);
  r.execution = word_or(QTRY(row.text(14)), PlanExecution::Unknown);
  if (auto text = QTRY(row.opt_text(15))) {
    if (auto parsed = json::parse(*text)) r.decision = std::move(*parsed);
  }
  r.decision_intent_at = QTRY(row.opt_i64(16));
  r.applied_at = QTRY(row.opt_i64(17));
  r.created_at = QTRY(row.i64(18));
  r.updated_at = QTRY(row.i64(19));
  r.superseded_by = QTRY(row.opt_i64(20));
  return r;
}

std::string select_sql(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM plan_reviews ";
  sql += where;
  return sql;
}

Result<std::optional<PlanReview>> get_locked(sqlite::Connection& conn, std::string_view plan_id,
                                             std::int64_t revision) {
  static const std::string sql = select_sql("WHERE plan_id=?1 AND revision=?2");
  auto st = QTRY(conn.prepare(sql));
  QTRY_VOID(st.bind_all(plan_id, revision));
  if (!QTRY(st.step())) return std::optional<PlanReview>();
  return std::optional<PlanReview>(QTRY(read_row(st.row())));
}

S final_status(PlanDecision d) {
  switch (d) {
    case PlanDecision::Approve:
      return S::Approved;
    case PlanDecision::RequestChanges:
      return S::ChangesRequested;
    case PlanDecision::Defer:
      return S::Deferred;
  }
  return S::Deferred;
}

}  // namespace

std::string content_hash(std::string_view content) {
  std::string input;
  input.reserve(content.size() + 9);
  std::uint64_t n = content.size();
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  input.append(content);
  input.push_back(static_cast<char>(0xFF));
  const std::uint64_t h = ids::siphash13(input);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[15 - i] = kHex[(h >> (4 * i)) & 0xF];
  return out;
}

std::string decision_record_text(PlanDecision decision, const std::optional<std::string>& feedback) {
  Json record = Json::object();
  record["decision"] = std::string(decision_name(decision));
  record["feedback"] = feedback ? Json(*feedback) : Json(nullptr);
  return json::dump(record);
}

Result<std::optional<PlanReview>> get_revision(db::Db& db, std::string_view plan_id, std::int64_t revision) {
  auto conn = db.writer();
  return get_locked(*conn, plan_id, revision);
}

Result<std::vector<PlanReview>> list_for_session(db::Db& db, std::string_view engine,
                                                 std::string_view session_id) {
  static const std::string sql = select_sql("WHERE engine=?1 AND session_id=?2 ORDER BY plan_id, revision");
  auto conn = db.writer();
  auto st = QTRY(conn->prepare(sql));
  QTRY_VOID(st.bind_all(engine, session_id));
  std::vector<PlanReview> out;
  while (QTRY(st.step())) out.push_back(QTRY(read_row(st.row())));
  return out;
}

Result<std::int64_t> upsert_revision(db::Db& db, const PlanReview& review, const Clock& clock) {
  auto conn = db.writer();
  // One transaction: without it a failed insert would leave the older revisions superseded by a
  // revision that does not exist, and the plan with no open revision at all.
  auto tx = QTRY(conn->transaction(sqlite::Transaction::Kind::immediate));
  const std::int64_t now = clock.wall_ms();
  const std::int64_t n = QTRY(conn->query_row(
      "SELECT COALESCE(MAX(revision), 0) + 1 FROM plan_reviews WHERE plan_id=?1",
      [](const sqlite::Row& row) { return row.i64(0); }, review.plan_id));
  QTRY(
      conn->execute("UPDATE plan_reviews SET status=?1, superseded_by=?2, updated_at=?3 "
                    "WHERE plan_id=?4 AND status IN (?5, ?6, ?7, ?8)",
                    status_name(S::Superseded), n, now, review.plan_id, status_name(S::Draft),
                    status_name(S::AwaitingReview), status_name(S::Submitting), status_name(S::Deferred)));
  QTRY(conn->execute(
      "INSERT INTO plan_reviews (plan_id, engine, session_id, workspace_path, run_id, revision, "
      "title, content, content_hash, complete, review_kind, native_plan_id, "
      "exec_permission, status, execution, created_at, updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?16)",
      review.plan_id, review.engine, review.session_id, review.workspace_path, review.run_id, n, review.title,
      review.content, review.content_hash, review.complete, review_kind_name(review.review_kind),
      review.native_plan_id, review.exec_permission, status_name(review.status),
      execution_name(review.execution), now));
  QTRY_VOID(tx.commit());
  return n;
}

Result<DecisionStep> record_decision(db::Db& db, std::string_view plan_id, std::int64_t revision,
                                     PlanDecision decision, const std::optional<std::string>& feedback,
                                     const Clock& clock) {
  if (decision == PlanDecision::RequestChanges && (!feedback || text::trim(*feedback).empty()))
    return fail("request_changes requires non-empty feedback");
  auto conn = db.writer();
  std::optional<PlanReview> review = QTRY(get_locked(*conn, plan_id, revision));
  if (!review) return fail("plan review not found for this revision");
  if (!review->complete) return fail("plan content is incomplete; approval is not allowed yet");
  if (review->status != S::AwaitingReview && review->status != S::Deferred)
    return DecisionStep(DecisionConflict{std::move(*review)});
  const std::int64_t now = clock.wall_ms();
  QTRY(conn->execute(
      "UPDATE plan_reviews SET status=?1, decision=?2, decision_intent_at=?3, updated_at=?3 "
      "WHERE plan_id=?4 AND revision=?5",
      status_name(S::Submitting), decision_record_text(decision, feedback), now, plan_id, revision));
  return DecisionStep(DecisionProceed{review->status});
}

Result<void> set_status_applied(db::Db& db, std::string_view plan_id, std::int64_t revision,
                                PlanDecision decision, const Clock& clock) {
  auto conn = db.writer();
  QTRY(conn->execute(
      "UPDATE plan_reviews SET status=?1, applied_at=?2, updated_at=?2 "
      "WHERE plan_id=?3 AND revision=?4 AND status=?5",
      status_name(final_status(decision)), clock.wall_ms(), plan_id, revision, status_name(S::Submitting)));
  return {};
}

Result<void> set_status(db::Db& db, std::string_view plan_id, std::int64_t revision, PlanReviewStatus status,
                        const Clock& clock) {
  auto conn = db.writer();
  QTRY(conn->execute(
      "UPDATE plan_reviews SET status=?1, updated_at=?2 WHERE plan_id=?3 AND revision=?4 AND status=?5",
      status_name(status), clock.wall_ms(), plan_id, revision, status_name(S::Submitting)));
  return {};
}

Result<void> set_execution(db::Db& db, std::string_view plan_id, std::int64_t revision,
                           PlanExecution execution, const Clock& clock) {
  auto conn = db.writer();
  QTRY(conn->execute("UPDATE plan_reviews SET execution=?1, updated_at=?2 WHERE plan_id=?3 AND revision=?4",
                     execution_name(execution), clock.wall_ms(), plan_id, revision));
  return {};
}

Result<std::vector<ExpiredRevision>> expire_pending(
    db::Db& db, const std::vector<std::pair<std::string, std::int64_t>>& revisions, const Clock& clock) {
  std::vector<ExpiredRevision> out;
  if (revisions.empty()) return out;
  auto conn = db.writer();
  const std::int64_t now = clock.wall_ms();
  for (const auto& [plan_id, revision] : revisions) {
    auto status = QTRY(sqlite::optional(conn->query_row(
        "SELECT status FROM plan_reviews WHERE plan_id=?1 AND revision=?2",
        [](const sqlite::Row& row) { return row.text(0); }, plan_id, revision)));
    if (!status) continue;
    const S previous = word_or(*status, S::Expired);
    // An unknown stored word reads as "expired", which is closed: it is left alone.
    if (!is_open_status(previous)) continue;
    QTRY(conn->execute("UPDATE plan_reviews SET status=?1, updated_at=?2 WHERE plan_id=?3 AND revision=?4",
                       status_name(S::Expired), now, plan_id, revision));
    out.push_back({plan_id, revision, previous});
  }
  return out;
}

Result<void> delete_reviews_for_session(sqlite::Connection& conn, std::string_view engine,
                                        std::string_view session_id) {
  QTRY(conn.execute("DELETE FROM plan_reviews WHERE engine=?1 AND session_id=?2", engine, session_id));
  return {};
}

Result<void> delete_reviews_for_workspace(sqlite::Connection& conn, std::string_view workspace_path) {
  QTRY(conn.execute("DELETE FROM plan_reviews WHERE workspace_path=?1", workspace_path));
  return {};
}

}  // namespace plan_review
}  // namespace quilm::engine
