// The plan-review store against a real app database: revisions, the status machine, supersede and
// expiry, row reading of foreign words, the content hash, and hostile values in every statement.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "engine/plan_review.h"
#include "settings/db.h"
#include "support/temp_dir.h"

namespace quilm::engine {
namespace {

namespace pr = plan_review;
using S = PlanReviewStatus;
using D = PlanDecision;

// Fixture that calls the store functions directly on a fresh database for each test. `put` can
// insert a review in any status, so a test starts at the point of the status machine it needs
// without walking there, and `raw` writes what the store itself would not. Most calls take
// `clock_`, which makes their timestamps exact.
class PlanStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }

  // Builds a review the way a producer would hand it over, with a content hash that matches its
  // text. The last fields are filled with values that must not reach the table, so every insert
  // also tests that they are dropped.
  PlanReview review(std::string plan_id, S status = S::AwaitingReview, bool complete = true,
                    std::string session = "s1") {
    PlanReview r;
    r.plan_id = std::move(plan_id);
    r.engine = "claude";
    r.session_id = std::move(session);
    r.workspace_path = "/work/ws";
    r.run_id = "run-1";
    r.title = "Title";
    r.content = "1. do it";
    r.content_hash = pr::content_hash(r.content);
    r.complete = complete;
    r.status = status;
    // Values the store must ignore on insert.
    r.revision = 99;
    r.decision = Json::object();
    r.applied_at = 5;
    r.superseded_by = 77;
    return r;
  }

  // Returns the assigned revision, or -1 on failure, which equals no expected number. EXPECT is
  // used because gtest's ASSERT macros need a function returning void.
  std::int64_t put(const PlanReview& r) {
    auto n = pr::upsert_revision(*db_, r, clock_);
    EXPECT_TRUE(n) << n.error();
    return n.value_or(-1);
  }

  // The result has two layers: an error when the read fails, and an empty optional when there is
  // no such row. Both fail the test here and give a default review.
  PlanReview get(const std::string& plan, std::int64_t rev) {
    auto r = pr::get_revision(*db_, plan, rev);
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error());
    return r && *r ? **r : PlanReview{};
  }

  // Goes past the store's functions to plant stored words or triggers. The writer handle is held
  // only until this function returns, so it is gone when the test makes its next store call.
  void raw(const std::string& sql) {
    auto w = db_->writer();
    auto r = w->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }

  quilm::testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  // Starts at 1000 ms and moves only when a test advances or sets it.
  ManualClock clock_{1'000};
};

// Storing a new revision closes the earlier one only if it is still open, which here means Draft,
// AwaitingReview, Submitting or Deferred. Settled revisions keep their status and get no
// `superseded_by`.
TEST_F(PlanStoreTest, RevisionsNumberPerPlanAndSupersedeOnlyOpenOnes) {
  // One row per starting status of revision 1: what storing revision 2 does to it.
  struct Case {
    S status;
    S after;
    std::optional<std::int64_t> superseded_by;
  };
  // The last row stores a revision that is already Superseded. Its `superseded_by` stays empty,
  // which shows that the row was left alone and not superseded again.
  const Case cases[] = {
      {S::Draft, S::Superseded, 2},       {S::AwaitingReview, S::Superseded, 2},
      {S::Submitting, S::Superseded, 2},  {S::Deferred, S::Superseded, 2},
      {S::Approved, S::Approved, {}},     {S::ChangesRequested, S::ChangesRequested, {}},
      {S::Cancelled, S::Cancelled, {}},   {S::Expired, S::Expired, {}},
      {S::Superseded, S::Superseded, {}},
  };
  for (const Case& c : cases) {
    // A plan id built from the status name gives each case its own numbering from 1.
    const std::string plan = "plan-" + std::string(status_name(c.status));
    // The review carries revision 99, yet the store assigns 1.
    EXPECT_EQ(put(review(plan, c.status)), 1);
    // Separates the two inserts in time: in the first case revision 1 is stored at 1000 and
    // revision 2 at 1010, so `created_at` below can only come from the second insert.
    clock_.advance(std::chrono::milliseconds(10));
    EXPECT_EQ(put(review(plan)), 2);
    PlanReview first = get(plan, 1);
    EXPECT_EQ(first.status, c.after) << plan;
    EXPECT_EQ(first.superseded_by, c.superseded_by) << plan;
    PlanReview second = get(plan, 2);
    EXPECT_EQ(second.status, S::AwaitingReview);
    EXPECT_EQ(second.created_at, second.updated_at);
    EXPECT_EQ(second.created_at, clock_.wall_ms());
    // Fields the producer does not own start empty whatever the given review carried.
    EXPECT_FALSE(second.decision || second.applied_at || second.decision_intent_at || second.superseded_by);
  }
  // Another plan's numbering is its own.
  EXPECT_EQ(put(review("other")), 1);
}

TEST_F(PlanStoreTest, ListForSessionOrdersByPlanThenRevision) {
  auto empty = pr::list_for_session(*db_, "claude", "s1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Stored as b, a, b with the clock standing still, so neither insertion order nor time can
  // produce the expected order.
  put(review("b"));
  put(review("a"));
  put(review("b"));
  put(review("a", S::AwaitingReview, true, "s2"));  // same plan id, other session: revision 3 of "a"
  auto other_engine = review("c");
  other_engine.engine = "codex";
  put(other_engine);

  auto rows = pr::list_for_session(*db_, "claude", "s1");
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& r : *rows) got.emplace_back(r.plan_id, r.revision);
  // Revision 1 of `b` was superseded by revision 2 and is still listed; the list is not limited to
  // open reviews.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"b", 1}, {"b", 2}}));
}

// `record_decision` has three kinds of result: an error when the request cannot be accepted, a
// conflict when the revision is not open, and proceed when the caller now holds the claim and has
// to settle or revert it.
TEST_F(PlanStoreTest, RecordDecisionChecksInOrderAndClaimsTheRevision) {
  put(review("open"));
  put(review("draft", S::Draft, false));
  put(review("done", S::Approved));
  put(review("deferred", S::Deferred));

  struct Case {
    std::string plan;
    std::int64_t revision;
    D decision;
    std::optional<std::string> feedback;
    std::string error;  // empty: no error
  };
  // The two `missing` rows differ only in decision and feedback, and their different errors show
  // which check runs first. The `draft` rows show that an incomplete plan holds back a deferral
  // too, though the message speaks of approval.
  const Case errors[] = {
      // The feedback check comes first, even for a revision that does not exist.
      {"missing", 1, D::RequestChanges, std::string(" \t\n "), "request_changes requires non-empty feedback"},
      {"open", 1, D::RequestChanges, std::nullopt, "request_changes requires non-empty feedback"},
      {"missing", 1, D::Approve, std::nullopt, "plan review not found for this revision"},
      {"open", 2, D::Approve, std::nullopt, "plan review not found for this revision"},
      {"draft", 1, D::Approve, std::nullopt, "plan content is incomplete; approval is not allowed yet"},
      {"draft", 1, D::Defer, std::nullopt, "plan content is incomplete; approval is not allowed yet"},
  };
  for (const Case& c : errors) {
    auto step = pr::record_decision(*db_, c.plan, c.revision, c.decision, c.feedback, clock_);
    ASSERT_FALSE(step) << c.plan;
    EXPECT_EQ(step.error(), c.error) << c.plan;
  }

  // A closed revision is a conflict that changes nothing.
  const PlanReview before = get("done", 1);
  auto conflict = pr::record_decision(*db_, "done", 1, D::Approve, std::nullopt, clock_);
  ASSERT_TRUE(conflict);
  ASSERT_TRUE(std::holds_alternative<pr::DecisionConflict>(*conflict));
  EXPECT_EQ(std::get<pr::DecisionConflict>(*conflict).review.status, S::Approved);
  // Comparing the whole record as JSON also catches a changed decision or timestamp that the
  // status alone would hide.
  EXPECT_EQ(json::dump(json::to_value(get("done", 1))), json::dump(json::to_value(before)));

  // Moves away from the insertion time of 1000, so the 5000 read below must have been written by
  // the decision.
  clock_.set_wall_ms(5'000);
  auto step = pr::record_decision(*db_, "open", 1, D::RequestChanges, std::string("  more tests "), clock_);
  ASSERT_TRUE(step) << step.error();
  ASSERT_TRUE(std::holds_alternative<pr::DecisionProceed>(*step));
  // The earlier status is handed back because the row no longer shows it; the caller needs it to
  // undo the claim if delivery fails.
  EXPECT_EQ(std::get<pr::DecisionProceed>(*step).previous, S::AwaitingReview);
  PlanReview claimed = get("open", 1);
  // Submitting is the claim itself: it stays until the decision is settled or reverted and turns
  // other decisions into conflicts.
  EXPECT_EQ(claimed.status, S::Submitting);
  EXPECT_EQ(claimed.decision_intent_at, 5'000);
  ASSERT_TRUE(claimed.decision);
  // The feedback is kept exactly as given.
  EXPECT_EQ(json::dump(*claimed.decision), R"({"decision":"request_changes","feedback":"  more tests "})");
  // The claim holds: a second decision is a conflict.
  auto second = pr::record_decision(*db_, "open", 1, D::Approve, std::nullopt, clock_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<pr::DecisionConflict>(*second));

  auto deferred = pr::record_decision(*db_, "deferred", 1, D::Approve, std::nullopt, clock_);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(std::get<pr::DecisionProceed>(*deferred).previous, S::Deferred);
  // Without feedback the key is stored as null and not left out.
  EXPECT_EQ(json::dump(*get("deferred", 1).decision), R"({"decision":"approve","feedback":null})");
}

// Reading the status and claiming the row must be one atomic step. If two threads could both read
// AwaitingReview before either wrote Submitting, both would go on to deliver.
TEST_F(PlanStoreTest, ConcurrentDecisionsOnOneRevisionLetOnlyOneThrough) {
  put(review("p"));
  std::atomic<int> proceeded{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Called without a clock, so the threads do not share the fixture's manual one.
      auto step = pr::record_decision(*db_, "p", 1, D::Approve, std::nullopt);
      // Errors are counted in neither total, so 1 and 7 out of 8 threads also prove that no call
      // failed.
      if (step && std::holds_alternative<pr::DecisionProceed>(*step)) ++proceeded;
      if (step && std::holds_alternative<pr::DecisionConflict>(*step)) ++conflicts;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(proceeded.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
}

// A finish may arrive after the row has moved on, for example by expiry during delivery. It takes
// effect only while the row is Submitting, so it cannot bring a closed revision back.
TEST_F(PlanStoreTest, SettleAndRevertOnlyTouchSubmittingRows) {
  // (status the row holds when the finish arrives, the finish, status afterwards, appliedAt set)
  struct Case {
    S status;
    bool revert;  // set_status(awaiting_review) instead of set_status_applied(approve)
    S after;
    bool applied;
  };
  // The first two rows are the normal finishes. The other three find a row that nobody holds as
  // Submitting, and neither the status nor `applied_at` may change.
  const Case cases[] = {
      {S::Submitting, false, S::Approved, true},
      {S::Submitting, true, S::AwaitingReview, false},
      {S::Expired, false, S::Expired, false},
      {S::Superseded, true, S::Superseded, false},
      {S::AwaitingReview, false, S::AwaitingReview, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string plan = "p" + std::to_string(i++);
    put(review(plan, c.status));
    auto r = c.revert ? pr::set_status(*db_, plan, 1, S::AwaitingReview, clock_)
                      : pr::set_status_applied(*db_, plan, 1, D::Approve, clock_);
    // A finish that changes nothing is still a success, so a caller that needs the final status
    // has to read the row again.
    ASSERT_TRUE(r) << r.error();
    PlanReview after = get(plan, 1);
    EXPECT_EQ(after.status, c.after) << plan;
    // Set only when a decision is settled; a revert leaves it empty.
    EXPECT_EQ(after.applied_at.has_value(), c.applied) << plan;
  }
  // The status each decision settles into. Deferred is the one that can be decided again.
  const std::pair<D, S> finals[] = {
      {D::Approve, S::Approved}, {D::RequestChanges, S::ChangesRequested}, {D::Defer, S::Deferred}};
  for (auto [decision, status] : finals) {
    const std::string plan = "final-" + std::string(decision_name(decision));
    put(review(plan, S::Submitting));
    ASSERT_TRUE(pr::set_status_applied(*db_, plan, 1, decision, clock_));
    EXPECT_EQ(get(plan, 1).status, status);
  }
  // Execution moves whatever the status.
  ASSERT_TRUE(pr::set_execution(*db_, "p2", 1, PlanExecution::Starting, clock_));
  // `p2` is the third case above, still Expired, and its execution changes all the same.
  EXPECT_EQ(get("p2", 1).execution, PlanExecution::Starting);
}

// Walks AwaitingReview, Submitting, Deferred, Submitting, Approved. The deferral has to be settled
// before the second decision, because a row still at Submitting would answer with a conflict.
TEST_F(PlanStoreTest, DeferredReviewCanBeDecidedAgain) {
  put(review("p"));
  ASSERT_TRUE(pr::record_decision(*db_, "p", 1, D::Defer, std::nullopt, clock_));
  ASSERT_TRUE(pr::set_status_applied(*db_, "p", 1, D::Defer, clock_));
  EXPECT_EQ(get("p", 1).status, S::Deferred);
  auto step = pr::record_decision(*db_, "p", 1, D::Approve, std::nullopt, clock_);
  ASSERT_TRUE(step);
  EXPECT_EQ(std::get<pr::DecisionProceed>(*step).previous, S::Deferred);
  ASSERT_TRUE(pr::set_status_applied(*db_, "p", 1, D::Approve, clock_));
  EXPECT_EQ(get("p", 1).status, S::Approved);
}

TEST_F(PlanStoreTest, ExpirePendingExpiresOpenRevisionsInInputOrder) {
  auto none = pr::expire_pending(*db_, {}, clock_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  put(review("a", S::Deferred));
  put(review("b", S::Approved));
  put(review("c", S::Submitting));
  put(review("d", S::Draft, false));
  clock_.set_wall_ms(9'000);
  // Six pairs go in and three come back: `b` is already approved, `missing` has no row, and the
  // second `a` finds the revision expired by the first. Each result carries the status the row
  // held before, so the caller can tell what was cut short.
  auto expired =
      pr::expire_pending(*db_, {{"d", 1}, {"b", 1}, {"missing", 1}, {"a", 1}, {"c", 1}, {"a", 1}}, clock_);
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_EQ(*expired, (std::vector<pr::ExpiredRevision>{
                          {"d", 1, S::Draft}, {"a", 1, S::Deferred}, {"c", 1, S::Submitting}}));
  EXPECT_EQ(get("a", 1).status, S::Expired);
  // Expiry stamps the row with the time of the call, 9000, in place of its insertion time.
  EXPECT_EQ(get("a", 1).updated_at, 9'000);
  EXPECT_EQ(get("b", 1).status, S::Approved);
}

TEST_F(PlanStoreTest, ForeignStoredWordsReadAsTheirFallbacks) {
  put(review("p"));
  raw("UPDATE plan_reviews SET status='reviewing', review_kind='carrier_pigeon', execution='paused', "
      "decision='{not json' WHERE plan_id='p'");
  PlanReview r = get("p", 1);
  // An unknown status reads as a closed one, so a row nobody understands is not offered for a
  // decision.
  EXPECT_EQ(r.status, S::Expired);
  EXPECT_EQ(r.review_kind, PlanReviewKind::NativeRequest);
  EXPECT_EQ(r.execution, PlanExecution::Unknown);
  // Text that does not parse as JSON reads as no decision and does not fail the row.
  EXPECT_FALSE(r.decision);
  // A word that reads as "expired" is not open: expiry leaves it alone.
  auto expired = pr::expire_pending(*db_, {{"p", 1}}, clock_);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->empty());

  // A column of the wrong type fails the read (and the whole list) with the database layer's text.
  raw("UPDATE plan_reviews SET created_at='yesterday' WHERE plan_id='p'");
  // SQLite keeps a value as text when it cannot convert it to the column's type, so the update
  // goes through and the problem shows only on reading.
  auto bad = pr::get_revision(*db_, "p", 1);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(pr::list_for_session(*db_, "claude", "s1"));
}

// Superseding the old revision and inserting the new one must succeed or fail together.
TEST_F(PlanStoreTest, FailedInsertLeavesOlderRevisionsUntouched) {
  put(review("p"));
  // Make the insert fail after the supersede step has run: a trigger refusing revision 2.
  raw("CREATE TRIGGER refuse BEFORE INSERT ON plan_reviews WHEN NEW.revision = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto n = pr::upsert_revision(*db_, review("p"), clock_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "refused by test");
  PlanReview first = get("p", 1);
  // Without the rollback revision 1 would be Superseded and point to a revision 2 that was never
  // stored.
  EXPECT_EQ(first.status, S::AwaitingReview);
  EXPECT_FALSE(first.superseded_by);
  raw("DROP TRIGGER refuse");
  // The failed attempt did not use up a number: the next insert is still revision 2.
  EXPECT_EQ(put(review("p")), 2);
}

// Passes one awkward string through every text field and through the store's calls in turn. Text
// pasted into SQL would break a statement, and a pattern match would touch other rows.
TEST_F(PlanStoreTest, HostileValuesTravelAsBoundValues) {
  // Holds a quote and a statement end, a comment start, the LIKE and GLOB wildcards, a backslash,
  // a newline and bytes outside ASCII.
  const std::string hostile = "x'); DROP TABLE plan_reviews; --\"%_*?\\\n\xe2\x80\x8b";
  PlanReview r = review(hostile, S::AwaitingReview, true, hostile);
  r.engine = hostile;
  r.workspace_path = hostile;
  r.run_id = hostile;
  r.title = hostile;
  r.content = hostile;
  r.native_plan_id = hostile;
  r.exec_permission = hostile;
  EXPECT_EQ(put(r), 1);
  EXPECT_EQ(put(r), 2);
  PlanReview back = get(hostile, 2);
  EXPECT_EQ(back.plan_id, hostile);
  EXPECT_EQ(back.title, hostile);
  EXPECT_EQ(back.native_plan_id, hostile);
  EXPECT_EQ(get(hostile, 1).status, S::Superseded);
  auto rows = pr::list_for_session(*db_, hostile, hostile);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  ASSERT_TRUE(pr::record_decision(*db_, hostile, 2, D::RequestChanges, hostile, clock_));
  EXPECT_EQ((*get(hostile, 2).decision)["feedback"], hostile);
  // Reverts the claim made by the request for changes, so that the approval below can claim the
  // revision again.
  ASSERT_TRUE(pr::set_status(*db_, hostile, 2, S::AwaitingReview, clock_));
  ASSERT_TRUE(pr::set_execution(*db_, hostile, 2, PlanExecution::Running, clock_));
  ASSERT_TRUE(pr::record_decision(*db_, hostile, 2, D::Approve, std::nullopt, clock_));
  ASSERT_TRUE(pr::set_status_applied(*db_, hostile, 2, D::Approve, clock_));
  EXPECT_EQ(get(hostile, 2).status, S::Approved);
  // Revision 1 is superseded and revision 2 approved, so nothing is left to expire; this only runs
  // the statement with the hostile id.
  ASSERT_TRUE(pr::expire_pending(*db_, {{hostile, 1}, {hostile, 2}}, clock_));
  // A wildcard-looking workspace or session must match only itself.
  put(review("bystander", S::AwaitingReview, true, "%"));
  {
    auto w = db_->writer();
    // No row has both the hostile value and `%`, so the first call should delete nothing. The
    // second removes the two hostile revisions. The bystander, whose session is `%`, must outlive
    // both.
    ASSERT_TRUE(pr::delete_reviews_for_session(*w, hostile, "%"));
    ASSERT_TRUE(pr::delete_reviews_for_session(*w, hostile, hostile));
  }
  EXPECT_TRUE(pr::list_for_session(*db_, hostile, hostile)->empty());
  EXPECT_EQ(pr::list_for_session(*db_, "claude", "%")->size(), 1u);
  {
    auto w = db_->writer();
    // As a LIKE pattern `%` would match every workspace, the bystander's `/work/ws` included;
    // compared as plain text it matches none.
    ASSERT_TRUE(pr::delete_reviews_for_workspace(*w, "%"));
  }
  EXPECT_EQ(pr::list_for_session(*db_, "claude", "%")->size(), 1u);
  {
    auto w = db_->writer();
    // The exact name does remove the bystander, so its survival above was not due to a delete that
    // never works.
    ASSERT_TRUE(pr::delete_reviews_for_workspace(*w, "/work/ws"));
  }
  EXPECT_TRUE(pr::list_for_session(*db_, "claude", "%")->empty());
}

// Fixes the key names and their order for readers of the JSON, so renaming or moving a field shows
// up here.
TEST(PlanReviewRecords, JsonCarriesEveryKeyInOrder) {
  PlanReview r;
  r.plan_id = "p";
  const Json j = json::to_value(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"planId",
                                            "engine",
                                            "sessionId",
                                            "workspacePath",
                                            "runId",
                                            "revision",
                                            "title",
                                            "content",
                                            "contentHash",
                                            "complete",
                                            "reviewKind",
                                            "nativePlanId",
                                            "execPermission",
                                            "status",
                                            "execution",
                                            "decision",
                                            "decisionIntentAt",
                                            "appliedAt",
                                            "createdAt",
                                            "updatedAt",
                                            "supersededBy"}));
  // Empty optional fields are written as null, so a reader finds every key in every record.
  for (const char* k : {"runId", "nativePlanId", "decision", "decisionIntentAt", "appliedAt", "supersededBy"})
    EXPECT_TRUE(j[k].is_null()) << k;
  EXPECT_EQ(j["status"], "draft");
  EXPECT_EQ(j["reviewKind"], "native_request");
  EXPECT_EQ(j["execution"], "not_started");
  // The first 33 characters end at the opening quote of the first key in `review`, enough to show
  // that `outcome` comes first and the review is nested as an object.
  EXPECT_EQ(json::dump(json::to_value(PlanRespondOutcome{"conflict", r})).substr(0, 33),
            R"({"outcome":"conflict","review":{")");
}

// Unlike stored words, which read as a fallback, an unknown decision is an error: guessing could
// approve a plan nobody approved.
TEST(PlanReviewRecords, DecisionNamesReadStrictly) {
  EXPECT_EQ(json::read_value<PlanDecision>(Json("request_changes")).value(), D::RequestChanges);
  auto bad = json::read_value<PlanDecision>(Json("approve_all"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown variant `approve_all`, expected one of `approve`, `request_changes`, `defer`");
}

// Vectors from `PYTHONHASHSEED=0 python3 -c 'print(hash(b"..."))'`, whose bytes hash is the same
// SipHash-1-3 with a zero key, fed the same length prefix, bytes and 0xFF as the content hash.
TEST(PlanReviewHash, MatchesReferenceVectors) {
  // A parked context's hash is compared with that of the stored text, so the same bytes must give
  // the same 16 hex digits each time. The texts include multi-byte UTF-8 and one of 100 bytes,
  // which spans many of SipHash's 8-byte blocks.
  const std::pair<std::string, std::string> vectors[] = {
      {"", "8316b05a82fd61e3"},
      {"a", "80903a464d365419"},
      {"Plan: step 1", "4c3730bb65e9279f"},
      {"计划：第一步", "2cbe9c16b3619985"},
      {std::string(100, 'x'), "600f584489f6a995"},
  };
  for (const auto& [text, want] : vectors) EXPECT_EQ(pr::content_hash(text), want) << text;
}

}  // namespace
}  // namespace quilm::engine
