// Decisions on plan reviews against a real app database and a live run entry whose standard input
// is a pipe the test reads: record, deliver by each route, settle, or revert.
#include "engine/plans/decisions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/wiring.h"
#include "settings/db.h"
#include "support/temp_dir.h"

namespace quilm::engine {
namespace {

namespace pr = plan_review;
using S = PlanReviewStatus;
using D = PlanDecision;

// Fixture that plays the agent's side of a review. `put` stores a revision and parks its context
// in `entry_`, `respond` runs a decision, then `row` shows what was stored and `agent_input` what
// was sent. The run entry holds the pipe's write end and the fixture the read end, so a frame
// stays in the pipe until the test drains it.
class PlanDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    services_.db = *opened;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Both ends are wrapped only after pipe2 has succeeded, since a failed call leaves no usable
    // descriptors in `fds`.
    read_end_ = UniqueFd(fds[0]);
    entry_ =
        RunEntry::fresh("run-1", std::make_shared<std::atomic<bool>>(false), std::make_shared<TaskSlot>());
    entry_.input = std::make_shared<InputChannel>(UniqueFd(fds[1]));
    // The same value is passed to `remove_run_entries` later, when a test takes this entry away.
    entry_.pid = registry::next_run_generation();
    // Reserved under `sess-1`, the session id that `put` gives its reviews. That is how a decision
    // can still find the entry when the review's run id leads nowhere.
    ASSERT_TRUE(services_.runs->reserve(entry_, std::string("sess-1")));
    services_.runs->update_run("run-1", entry_);
  }

  // Stores revision 1 of `plan` awaiting review, with a context parked for it in the run entry.
  void put(const std::string& plan, PlanReviewKind kind = PlanReviewKind::NativeRequest,
           std::string engine = "claude", std::optional<Json> context = Json::object(),
           std::string run_id = "run-1") {
    PlanReview r;
    r.plan_id = plan;
    r.engine = std::move(engine);
    r.session_id = "sess-1";
    r.workspace_path = "/ws";
    r.run_id = std::move(run_id);
    r.content = "the plan";
    r.content_hash = pr::content_hash(r.content);
    // The store refuses any decision on an incomplete plan, so reviews meant to reach delivery
    // have to be complete.
    r.complete = true;
    r.review_kind = kind;
    r.status = S::AwaitingReview;
    auto n = pr::upsert_revision(*services_.db, r);
    ASSERT_TRUE(n) << n.error();
    if (context) {
      Json c = *context;
      // A context without a revision gets the number the store has just assigned, so it matches
      // its review. One that brings its own, such as the 2 in the revert cases, keeps it and can
      // be made to mismatch.
      if (!c.contains("revision")) c["revision"] = *n;
      entry_.plan_reviews->put(plan, std::move(c));
    }
  }

  // Blocks until the task has finished, so the row and the pipe can be checked straight after the
  // call. Revision 1 fits a plan that was stored once.
  Result<PlanRespondOutcome> respond(const std::string& plan, D d, std::optional<std::string> feedback = {},
                                     std::int64_t revision = 1, PlanDeliveryRoutes routes = {}) {
    RespondPlanReviewArgs args{plan, revision, d, std::move(feedback)};
    return runtime::block_on(respond_plan_review_task(services_, std::move(args), std::move(routes)));
  }

  // A failed read or an absent row gives a default review with status Draft, so a check for
  // another status fails without dereferencing an empty result.
  PlanReview row(const std::string& plan, std::int64_t revision = 1) {
    auto r = pr::get_revision(*services_.db, plan, revision);
    return r && *r ? **r : PlanReview{};
  }

  // What the agent read on its standard input so far.
  std::string agent_input() {
    std::string out;
    pollfd p{read_end_.get(), POLLIN, 0};
    // With a zero timeout poll returns 0 at once on an empty pipe, so the read never blocks. Each
    // call drains the pipe, and the next one returns only what was sent in between.
    while (::poll(&p, 1, 0) > 0) {
      char buf[4096];
      ssize_t n = ::read(read_end_.get(), buf, sizeof buf);
      // Needed once the write end is closed: poll then keeps reporting the hang-up while read
      // returns 0, and the loop would never end.
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

  // One plain text frame and one nested object, each with the feedback placeholder. Approve takes
  // the `approve` frame and RequestChanges the `changes` frame; defer has none because it sends
  // nothing.
  static Json stdin_context() {
    return Json{
        {"route", "stdin"},
        {"frames",
         {{"approve", "approve:__QUILM_PLAN_FEEDBACK__"},
          {"changes", {{"type", "reply"}, {"text", Json::array({"fix: __QUILM_PLAN_FEEDBACK__!"})}}}}}};
  }

  quilm::testing::TempDir dir_;
  EngineServices services_ = adapters::services_with_adapters();
  RunEntry entry_;
  UniqueFd read_end_;
};

TEST_F(PlanDecisionTest, StdinRouteWritesTheFrameAndSettles) {
  put("p", PlanReviewKind::NativeRequest, "claude", stdin_context());

  // Defer sends nothing and leaves the parked request for a later decision.
  auto deferred = respond("p", D::Defer);
  ASSERT_TRUE(deferred) << deferred.error();
  EXPECT_EQ(deferred->outcome, "applied");
  EXPECT_EQ(deferred->review.status, S::Deferred);
  EXPECT_EQ(deferred->review.execution, PlanExecution::NotStarted);
  EXPECT_EQ(agent_input(), "");
  EXPECT_TRUE(entry_.plan_reviews->get("p"));

  // Approve without feedback: a string frame goes as its text, the placeholder becomes "".
  auto approved = respond("p", D::Approve);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->outcome, "applied");
  EXPECT_EQ(approved->review.status, S::Approved);
  // Only an approval moves execution to Starting; a deferral and a request for changes leave it at
  // NotStarted.
  EXPECT_EQ(approved->review.execution, PlanExecution::Starting);
  EXPECT_TRUE(approved->review.applied_at);
  // The parked text has no newline. It is added on sending, so the agent reads one line per frame.
  EXPECT_EQ(agent_input(), "approve:\n");
  // Delivery takes the context out, so one native request is not answered twice.
  EXPECT_FALSE(entry_.plan_reviews->get("p"));

  // request_changes: an object frame goes as compact JSON with the feedback in every string.
  put("q", PlanReviewKind::NativeRequest, "claude", stdin_context());
  auto changes = respond("q", D::RequestChanges, std::string("more \"tests\""));
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(changes->review.status, S::ChangesRequested);
  EXPECT_EQ(changes->review.execution, PlanExecution::NotStarted);
  EXPECT_EQ(agent_input(), R"({"type":"reply","text":["fix: more \"tests\"!"]})"
                           "\n");

  // A review whose run id no longer names an entry is answered through the session's entry.
  put("r", PlanReviewKind::NativeRequest, "claude", stdin_context(), "run-of-an-earlier-turn");
  auto by_session = respond("r", D::Approve);
  ASSERT_TRUE(by_session) << by_session.error();
  EXPECT_EQ(agent_input(), "approve:\n");
}

// Each failure has to undo the claim that recording the decision made: the row returns to the
// status it held before, and the caller gets the reason as an error.
TEST_F(PlanDecisionTest, UndeliveredDecisionsRevertToTheirPreviousStatus) {
  const Json frames = stdin_context()["frames"];
  // `error` is compared as a prefix, because one message ends in text that the HTTP client
  // supplies. `what` labels the case when a check fails.
  struct Case {
    std::string what;
    PlanReviewKind kind;
    std::string engine;
    std::optional<Json> context;  // none: nothing parked
    std::string error;
  };
  // Most rows spoil one thing in an otherwise usable context. The two revision rows have a valid
  // route and frames, so only the 2, or the string `1` in place of a number, can stop them; the
  // `no frame` row offers only `changes` while the test approves.
  const Case cases[] = {
      {"nothing parked", PlanReviewKind::NativeRequest, "claude", std::nullopt,
       "the native plan request is no longer parked for this session"},
      {"other revision", PlanReviewKind::NativeRequest, "claude",
       Json{{"revision", 2}, {"route", "stdin"}, {"frames", frames}},
       "the parked native request belongs to a different plan revision"},
      {"revision not a number", PlanReviewKind::NativeRequest, "claude",
       Json{{"revision", "1"}, {"route", "stdin"}, {"frames", frames}},
       "the parked native request belongs to a different plan revision"},
      {"no frame", PlanReviewKind::NativeRequest, "claude",
       Json{{"route", "stdin"}, {"frames", {{"changes", "x"}}}},
       "the parked native context carries no reply frame for this decision"},
      {"no route", PlanReviewKind::NativeRequest, "claude", Json{{"frames", frames}},
       "plan decision was NOT delivered: the parked native context does not declare a reply route"},
      {"odd route", PlanReviewKind::NativeRequest, "claude", Json{{"route", "pigeon"}, {"frames", frames}},
       "plan decision was NOT delivered: the parked native context does not declare a reply route"},
      {"http without path", PlanReviewKind::NativeRequest, "dsh",
       Json{{"route", "http"}, {"origin", "http://127.0.0.1:1"}, {"path", ""}, {"frames", frames}},
       "plan decision was NOT delivered: the parked native context is missing its http origin/path"},
      // Without a delivery route of its own the decision goes to the DSH host, which does not
      // answer here (the rest of the text is the HTTP client's).
      {"http host unreachable", PlanReviewKind::NativeRequest, "dsh",
       Json{{"route", "http"}, {"origin", "http://127.0.0.1:1"}, {"path", "r"}, {"frames", frames}},
       "plan decision was NOT delivered: 无法连接 http://127.0.0.1:1（"},
      {"next turn of another engine", PlanReviewKind::NextTurn, "claude", std::nullopt,
       "no next_turn plan executor is wired for engine claude"},
      {"codex turn not built", PlanReviewKind::NextTurn, "codex", std::nullopt,
       "plan decision was NOT delivered: the codex plan turn is not available in this build"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new plan id for each case keeps every review at revision 1, where a shared id would make
    // each case supersede the one before.
    const std::string plan = "p" + std::to_string(i++);
    put(plan, c.kind, c.engine, c.context);
    auto r = respond(plan, D::Approve);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    EXPECT_EQ(row(plan).status, S::AwaitingReview) << c.what;
    // The decision record stays for the record; the next decision overwrites it.
    EXPECT_TRUE(row(plan).decision) << c.what;
  }
  // One look after the loop covers the whole table: no failed case wrote even part of a frame.
  EXPECT_EQ(agent_input(), "");

  // A live run nowhere to be found.
  services_.runs->remove_run_entries("run-1", entry_.pid);
  put("gone", PlanReviewKind::NativeRequest, "claude", stdin_context());
  // The context is parked in `entry_` as usual, but that entry is no longer registered, so neither
  // the run id nor the session leads to it.
  auto r = respond("gone", D::Approve);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no running session holds this plan's native request");
  EXPECT_EQ(row("gone").status, S::AwaitingReview);

  // A deferred review goes back to deferred.
  ASSERT_TRUE(respond("gone", D::Defer));
  // The defer above succeeds without a run entry because it has nothing to deliver. The approval
  // then fails and must restore Deferred, the status it found, and not a fixed AwaitingReview.
  ASSERT_FALSE(respond("gone", D::Approve));
  EXPECT_EQ(row("gone").status, S::Deferred);
}

// A context may carry the hash of the plan text it was parked for. On a mismatch the row ends as
// Expired, unlike a failed delivery, which puts the earlier status back.
TEST_F(PlanDecisionTest, ChangedContentExpiresTheRevision) {
  Json context = stdin_context();
  context["contentHash"] = pr::content_hash("an older plan text");
  put("p", PlanReviewKind::NativeRequest, "claude", context);
  auto r = respond("p", D::Approve);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plan content changed while awaiting review; the revision was expired");
  EXPECT_EQ(row("p").status, S::Expired);
  EXPECT_EQ(agent_input(), "");

  // The same hash passes.
  context["contentHash"] = pr::content_hash("the plan");
  put("q", PlanReviewKind::NativeRequest, "claude", context);
  ASSERT_TRUE(respond("q", D::Approve));
  EXPECT_EQ(row("q").status, S::Approved);
}

TEST_F(PlanDecisionTest, HttpRouteHandsTheFrameToTheHostRequest) {
  put("p", PlanReviewKind::NativeRequest, "dsh",
      Json{{"route", "http"},
           {"origin", "http://127.0.0.1:7"},
           {"path", "/plan/reply"},
           {"frames", {{"changes", {{"fb", "__QUILM_PLAN_FEEDBACK__"}}}}}});
  std::vector<std::string> sent;
  PlanDeliveryRoutes routes;
  // Stands in for the network call and notes what it was given. The parameters are taken by value
  // so that they live in the coroutine frame; the reference to `sent` lives in the closure, which
  // must outlast the task.
  routes.host_request = [&sent](std::string origin, std::string path,
                                Json frame) -> runtime::Task<Result<void>> {
    sent.push_back(origin + " " + path + " " + json::dump(frame));
    co_return Result<void>{};
  };
  auto r = respond("p", D::RequestChanges, std::string("x"), 1, routes);
  ASSERT_TRUE(r) << r.error();
  // The route receives the finished frame: `x` has already replaced the placeholder.
  EXPECT_EQ(sent, (std::vector<std::string>{R"(http://127.0.0.1:7 /plan/reply {"fb":"x"})"}));
  EXPECT_EQ(r->review.status, S::ChangesRequested);

  // The host's refusal is an undelivered decision.
  put("q", PlanReviewKind::NativeRequest, "dsh",
      Json{
          {"route", "http"}, {"origin", "http://127.0.0.1:7"}, {"path", "/r"}, {"frames", {{"approve", 1}}}});
  routes.host_request = [](std::string, std::string, Json) -> runtime::Task<Result<void>> {
    co_return fail("host said 503");
  };
  auto refused = respond("q", D::Approve, {}, 1, routes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plan decision was NOT delivered: host said 503");
  EXPECT_EQ(row("q").status, S::AwaitingReview);
}

TEST_F(PlanDecisionTest, ConflictsAndStoreErrorsAreAnsweredBeforeDelivery) {
  put("p", PlanReviewKind::NativeRequest, "claude", stdin_context());
  put("p", PlanReviewKind::NativeRequest, "claude", stdin_context());  // revision 2 supersedes 1
  auto stale = respond("p", D::Approve, {}, 1);
  ASSERT_TRUE(stale) << stale.error();
  // A conflict is a successful result that carries the row as it now stands, so a caller has to
  // look at `outcome` as well as at the error.
  EXPECT_EQ(stale->outcome, "conflict");
  EXPECT_EQ(stale->review.status, S::Superseded);
  EXPECT_EQ(stale->review.superseded_by, 2);

  auto missing = respond("nope", D::Approve);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "plan review not found for this revision");
  // Revision 2 is open, so the blank feedback alone causes the refusal; two spaces count as empty.
  auto empty = respond("p", D::RequestChanges, std::string("  "), 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "request_changes requires non-empty feedback");
  EXPECT_EQ(agent_input(), "");
}

// Whichever thread records first claims the revision. The other finds it Submitting or already
// Approved, and both are conflicts, so one frame goes out.
TEST_F(PlanDecisionTest, ConcurrentApprovalsDeliverOnce) {
  put("p", PlanReviewKind::NativeRequest, "claude", stdin_context());
  // Sized before the threads start: each writes its own element and the vector never reallocates
  // under them.
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto r = respond("p", D::Approve);
      outcomes[i] = r ? r->outcome : r.error();
    });
  for (auto& t : threads) t.join();
  // Either thread may win, so the outcomes are sorted before they are compared.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"applied", "conflict"}));
  EXPECT_EQ(agent_input(), "approve:\n");
}

}  // namespace
}  // namespace quilm::engine
