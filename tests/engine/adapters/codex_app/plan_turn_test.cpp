// Decisions on Codex plan reviews end to end: the decision command against a real app database,
// with a small shell stand-in as the codex program that answers the app-server's requests and
// records what it was sent.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/codex_app/plan_turn.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/plans/decisions.h"
#include "engine/support.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/wait.h"

namespace quilm::engine::codex_app {
namespace {

namespace stdfs = std::filesystem;
namespace pr = plan_review;
using S = PlanReviewStatus;
using D = PlanDecision;

// The approve case compares the turn's input with this text in full, so a change of wording in the
// engine has to be made here too.
constexpr const char* kApproval =
    "The plan has been reviewed and approved. Leave plan mode and implement it exactly as approved: do not "
    "rewrite the plan, start executing now.";

// The thread's answers up to the decision's turn: the handshake, the resumed thread (model gpt-x),
// a turn page holding the plan item `item`, then turn/start and the turn's end.
std::string plan_thread_script(const std::string& item_text = "the plan") {
  // Each req waits for one request line, so answer n is written only after request n has arrived.
  // The ids 1 to 4 are fixed, which ties the engine to this order of requests. The final sleep
  // keeps the program alive after turn/completed, so the run has to end because of that frame and
  // not because the output closed; exec makes the sleep take over the shell's process. item_text
  // is pasted into JSON inside a single-quoted shell string, so it must not contain quotes or
  // backslashes.
  return R"(req; echo '{"id":1,"result":{}}'
req; echo '{"id":2,"result":{"thread":{"id":"t-1"},"model":"gpt-x"}}'
req; echo '{"id":3,"result":{"data":[{"items":[{"type":"userMessage","id":"u"},{"type":"plan","id":"item-p","text":")" +
         item_text + R"("}]}]}}'
req; echo '{"id":4,"result":{"turn":{"id":"turn-2"}}}'
echo '{"method":"item/agentMessage/delta","params":{"itemId":"m","delta":"working"}}'
echo '{"method":"turn/completed","params":{"turn":{"id":"turn-2","status":"completed"}}}'
exec sleep 30
)";
}

// A case goes through the fixture in a fixed order: fresh() clears the state, codex() installs the
// scripted program, put() stores the review, and respond() sends the decision. After that row()
// shows what the database holds, requests() what the program was sent, and ended_run() or sink_
// what the run reported. services_ is the shared state behind all of them.
class CodexPlanTurnTest : public ::testing::Test {
 public:
  void SetUp() override {
    stdfs::create_directories(ws_);
    // Syncing the provider files is replaced by a step that succeeds and writes nothing.
    services_.hooks.sync_provider_files = [](std::string_view, const config::ProviderSection&) {
      return Result<void>{};
    };
    ASSERT_TRUE(paths::ensure_app_home());
    fresh();
  }

  // A new database, registry, event sink and request log (one per case of a table).
  void fresh() {
    // The old runs must be ended before the registry is replaced, because the new one does not
    // know them and could not stop them.
    services_.runs->kill_all_runs();
    services_.runs = RunRegistry::create();
    // The counter gives each case a file of its own, app-1.db, app-2.db and so on, so no review or
    // remembered provider is carried over.
    auto opened = db::Db::open(home_.root() / ("app-" + std::to_string(++databases_) + ".db"));
    ASSERT_TRUE(opened) << opened.error();
    services_.db = *opened;
    // The fixture reads events from the same sink the services write to, so both pointers have to
    // be replaced together.
    sink_ = std::make_shared<engine::testing::CollectingSink>();
    services_.engine_events = sink_;
    // The script appends to this log, so a leftover file would add the requests of the previous
    // case to the count.
    stdfs::remove(requests_);
    // This undoes a case that switched the engine off. The settings file is left in place, since
    // each case names its own program there.
    stdfs::remove(paths::config_json_path());
  }
  // The scripts sleep for 30 seconds, so runs that are still going are ended here and not left to
  // run out.
  void TearDown() override { services_.runs->kill_all_runs(); }

  // The codex program becomes `/bin/sh` running `script`; `req` reads one request into the log.
  void codex(const std::string& script) {
    const stdfs::path program = home_.root() / "bin" / "codex";
    // Reading with an empty IFS and -r keeps blanks and backslashes as they were sent, so every
    // logged line is still the JSON of one request.
    quilm::testing::write_script(program, "req() { IFS= read -r l; printf '%s\\n' \"$l\" >> '" +
                                              requests_.string() + "'; }\n" + script);
    // The engine finds the script through this setting and not through the search path.
    quilm::testing::write_file(paths::settings_json_path(), json::dump(Json{{"codexBin", program.string()}}));
  }

  // Revision 1 of the thread's plan review, awaiting review (or as `edit` leaves it).
  void put(const std::function<void(PlanReview&)>& edit = nullptr) {
    PlanReview r;
    r.plan_id = "t-1/plan";
    r.engine = "codex";
    r.session_id = "t-1";
    r.workspace_path = ws_.string();
    r.run_id = "run-0";
    r.title = "Plan";
    r.content = "the plan";
    // The hash is computed before edit runs, so an edit that changes the content also has to set
    // the hash again.
    r.content_hash = pr::content_hash(r.content);
    r.complete = true;
    r.review_kind = PlanReviewKind::NextTurn;
    // This id and the content "the plan" match the plan item that plan_thread_script() returns by
    // default. The stale-plan cases break one of the two matches at a time.
    r.native_plan_id = "item-p";
    r.exec_permission = "auto";
    r.status = S::AwaitingReview;
    // The edit comes after all the defaults, so it can override or reset each of them.
    if (edit) edit(r);
    auto n = pr::upsert_revision(*services_.db, r);
    ASSERT_TRUE(n) << n.error();
  }

  // The decision command as the dispatcher runs it: with the real codex turn.
  Result<PlanRespondOutcome> respond(D d, std::optional<std::string> feedback = {}) {
    RespondPlanReviewArgs args{"t-1/plan", 1, d, std::move(feedback)};
    PlanDeliveryRoutes routes;
    // This route passes the decision on to the code under test. The other routes keep whatever
    // they have by default.
    routes.codex_turn = [this](PlanReview review, PlanDecision decision, std::optional<std::string> fb) {
      return start_plan_decision_turn(services_, std::move(review), decision, std::move(fb));
    };
    // The call returns once the decision is settled, which can be before the turn it started has
    // ended. ended_run() does the waiting for that.
    return runtime::block_on(respond_plan_review_task(services_, std::move(args), std::move(routes)));
  }

  // A missing row and a failed read both give an empty review, so an empty plan_id can be used to
  // ask whether a review has been stored yet.
  PlanReview row() {
    auto r = pr::get_revision(*services_.db, "t-1/plan", 1);
    return r && *r ? **r : PlanReview{};
  }

  // The log grows while the script runs, so it should be read only when the requests of interest
  // are sure to have arrived, for example after ended_run().
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream f(requests_);
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // The one run the decision started, once it has ended: its id and its events as "kind data".
  std::pair<std::string, std::vector<std::string>> ended_run() {
    // The run's id is not known in advance and is taken from the first event. Without events the
    // result is an empty id and an empty list.
    const auto items = sink_->items();
    if (items.empty()) return {};
    const std::string run_id = items.front().at("runId").get<std::string>();
    EXPECT_TRUE(sink_->wait_terminal(run_id));
    // The terminal event alone does not prove that the registry has been cleaned up, so the
    // entries are waited for separately.
    EXPECT_TRUE(quilm::testing::wait_until([&] { return services_.runs->active_run_count() == 0; }))
        << "the run's entries are removed at its end";
    std::vector<std::string> shown;
    for (const Json& e : sink_->of_run(run_id))
      shown.push_back(e.at("kind").get<std::string>() + " " + json::dump(e.at("data")));
    return {run_id, shown};
  }

  // Members are initialized in the order they are declared, and ws_ and requests_ are built from
  // home_, so home_ has to stay above them.
  quilm::testing::PrivateHome home_;
  stdfs::path ws_ = home_.root() / "ws";
  stdfs::path requests_ = home_.root() / "requests.jsonl";
  std::shared_ptr<engine::testing::CollectingSink> sink_ =
      std::make_shared<engine::testing::CollectingSink>();
  EngineServices services_ = adapters::services_with_adapters();
  int databases_ = 0;
};

TEST_F(CodexPlanTurnTest, ADecisionResumesTheThreadAndStartsItsTurn) {
  struct Case {
    const char* name;
    D decision;
    std::optional<std::string> feedback;
    std::string text;  // the turn's input
    std::string mode;  // its collaboration mode
    S status;
    PlanExecution execution;
  };
  // The feedback "  split step 2 \n" must reach the thread trimmed, as "split step 2", in plan
  // mode. An approval sends the fixed text in default mode instead. Only the approval marks the
  // execution as starting; after a request for changes there is nothing to execute yet.
  const Case cases[] = {
      {"approve executes the plan", D::Approve, std::nullopt, kApproval, "default", S::Approved,
       PlanExecution::Starting},
      {"request_changes plans again with the feedback", D::RequestChanges, std::string("  split step 2 \n"),
       "split step 2", "plan", S::ChangesRequested, PlanExecution::NotStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    put();
    codex(plan_thread_script());

    auto r = respond(c.decision, c.feedback);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, "applied");
    EXPECT_EQ(r->review.status, c.status);
    EXPECT_EQ(r->review.execution, c.execution);

    // Waiting for the end of the run also makes sure that all four requests are in the log before
    // they are read below.
    auto [run_id, events] = ended_run();
    EXPECT_NE(run_id, "run-0") << "the decision runs under a run of its own";
    EXPECT_EQ(run_id.size(), 36u);
    // The thread is the one the run resumes: no new session event.
    EXPECT_EQ(events, (std::vector<std::string>{R"(model "gpt-x")", R"(served {"model":"gpt-x"})",
                                                R"(delta "working")", R"(done {"usage":null})"}));

    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0]["method"], "initialize");
    EXPECT_EQ(reqs[0]["params"]["capabilities"]["experimentalApi"], true);
    EXPECT_EQ(reqs[1]["method"], "thread/resume");
    EXPECT_EQ(reqs[1]["params"]["threadId"], "t-1");
    EXPECT_EQ(reqs[1]["params"]["cwd"], ws_.string());
    EXPECT_FALSE(reqs[1]["params"].contains("model")) << "the thread keeps its own model";
    EXPECT_EQ(reqs[2]["method"], "thread/turns/list");
    EXPECT_EQ(reqs[2]["params"]["threadId"], "t-1");
    EXPECT_EQ(reqs[3]["method"], "turn/start");
    EXPECT_EQ(reqs[3]["params"]["threadId"], "t-1");
    EXPECT_EQ(reqs[3]["params"]["input"], Json::array({Json{{"type", "text"}, {"text", c.text}}}));
    // No model was sent with thread/resume, so gpt-x can only come from the reply to it. The
    // engine has to keep that value until turn/start, because the collaboration mode names a
    // model.
    EXPECT_EQ(reqs[3]["params"]["collaborationMode"],
              (Json{{"mode", c.mode}, {"settings", {{"model", "gpt-x"}}}}));
  }
}

TEST_F(CodexPlanTurnTest, AnUndeliveredDecisionRevertsTheReview) {
  // The program gives two reasons here, one on stderr and one in the error reply. The user must be
  // told the one from the reply, "no such thread".
  const std::string resume_refused = R"(req; echo '{"id":1,"result":{}}'
req; echo 'thread store is locked' >&2; echo '{"id":2,"error":{"code":-32600,"message":"no such thread"}}'
exec sleep 30
)";
  struct Case {
    const char* name;
    std::function<void(CodexPlanTurnTest&)> setup;
    std::string error;  // exact, or its beginning when it ends with "*"
    // Only a failure that comes after the program has started produces events. The others are
    // found earlier and are reported by the returned error alone.
    bool run_events;    // whether a run was started and finished with the error
  };
  const std::vector<Case> cases = {
      {"the engine is switched off",
       [](CodexPlanTurnTest& t) {
         t.codex(plan_thread_script());
         quilm::testing::write_file(paths::config_json_path(),
                                    R"({"codex": {"providers": {}, "current": "__disabled__"}})");
       },
       "plan decision was NOT delivered: engine codex is disabled", false},
      {"the review lost its plan item",
       [](CodexPlanTurnTest& t) {
         t.codex(plan_thread_script());
         // This case stores its own review, without the item id that the decision is checked
         // against.
         t.put([](PlanReview& r) { r.native_plan_id.reset(); });
       },
       "plan decision was NOT delivered: the plan review lost its native plan item id", false},
      {"the thread's recorded provider is gone",
       [](CodexPlanTurnTest& t) {
         t.codex(plan_thread_script());
         // The provider is remembered for the session but is not defined in the configuration, so
         // the lookup for the resumed thread fails.
         ASSERT_TRUE(t.services_.db->remember_session_provider("codex", "t-1", "gone", 1));
       },
       "plan decision was NOT delivered: provider gone not found for engine codex", false},
      {"the program cannot start",
       [](CodexPlanTurnTest& t) {
         // A file that cannot be executed, so that no other codex on this machine stands in.
         const stdfs::path program = t.home_.root() / "bin" / "codex-text";
         quilm::testing::write_file(program, "not a program\n", 0644);
         quilm::testing::write_file(paths::settings_json_path(),
                                    json::dump(Json{{"codexBin", program.string()}}));
       },
       "plan decision was NOT delivered: failed to spawn codex app-server: *", false},
      {"every run slot is taken",
       [](CodexPlanTurnTest& t) {
         t.codex(plan_thread_script());
         // These 64 reservations have no process behind them; they only use up the slots, so that
         // the decision's own run is the one refused.
         for (int i = 0; i < 64; ++i) {
           RunEntry e =
               RunEntry::fresh("busy-" + std::to_string(i), std::make_shared<std::atomic<bool>>(false),
                               std::make_shared<TaskSlot>());
           ASSERT_TRUE(t.services_.runs->reserve(e, std::nullopt));
         }
       },
       "plan decision was NOT delivered: too many concurrent runs (64); wait for one to finish", false},
      {"the thread cannot be resumed", [&](CodexPlanTurnTest& t) { t.codex(resume_refused); },
       "plan decision was NOT delivered: no such thread", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.setup(*this);
    // The standard review is added only if the setup has not stored one, since storing it again
    // would hide the setup's change.
    if (row().plan_id.empty()) put();

    auto r = respond(D::Approve);
    ASSERT_FALSE(r);
    // The asterisk is cut off and the rest compared as a beginning, because the end of a spawn
    // error comes from the system and can differ.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    // The row is read again from the database, so this checks the stored state and not just the
    // returned error.
    const PlanReview after = row();
    EXPECT_EQ(after.status, S::AwaitingReview) << "back to the status it had";
    EXPECT_EQ(after.execution, PlanExecution::NotStarted);

    const auto events = sink_->items();
    if (c.run_events) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().at("kind"), "error");
    } else {
      EXPECT_TRUE(events.empty()) << json::dump(Json(events));
    }
    std::size_t left = services_.runs->active_run_count();
    // The 64 reservations of the full case must still be there, no more and no fewer; in the other
    // cases the registry has to be empty.
    EXPECT_EQ(left, std::string_view(c.name) == "every run slot is taken" ? 64u : 0u)
        << "the decision's run leaves no entry behind";
  }
}

// Here the review does not go back to awaiting review as it does after a failed delivery: the
// reviewed plan no longer matches the thread, so answering the same revision again could not
// succeed.
TEST_F(CodexPlanTurnTest, AStalePlanExpiresTheRevisionAndStartsNoTurn) {
  struct Case {
    const char* name;
    std::string turns;  // the thread/turns/list result
    std::string error;
  };
  // The first case keeps the text but changes the item's id, which shows that the item is looked
  // up by id and not by its content. The second keeps the id and changes the text, so finding the
  // item is not enough either.
  const Case cases[] = {
      {"the plan item is gone", R"({"data":[{"items":[{"type":"plan","id":"other","text":"the plan"}]}]})",
       "codex plan is stale: the reviewed plan item is no longer in the thread"},
      {"the plan text changed",
       R"({"data":[{"items":[{"type":"plan","id":"item-p","text":"another plan"}]}]})",
       "codex plan is stale: plan content changed while awaiting review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    put();
    // The handshake and the resume succeed, so the failure can only come from the turn page in the
    // third answer.
    codex(R"(req; echo '{"id":1,"result":{}}'
req; echo '{"id":2,"result":{"thread":{"id":"t-1"},"model":"gpt-x"}}'
req; echo '{"id":3,"result":)" +
          c.turns + R"(}'
exec sleep 30
)");
    auto r = respond(D::RequestChanges, std::string("more tests"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "plan decision was NOT delivered: " + c.error);
    EXPECT_EQ(row().status, S::Expired);
    EXPECT_EQ(requests().size(), 3u) << "no turn/start";
    EXPECT_EQ(services_.runs->active_run_count(), 0u);
    const auto events = sink_->items();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("kind"), "error");
    // The event carries the bare reason. The "NOT delivered" beginning appears only in the error
    // returned to the caller.
    EXPECT_EQ(events.back().at("data"), c.error);
  }
}

}  // namespace
}  // namespace quilm::engine::codex_app
