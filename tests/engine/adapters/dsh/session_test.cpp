// The DSH session driver against the stand-in host (turns, questions, interruption), the stream
// item mapping, the answers to interaction requests and the image pieces.
#include "engine/adapters/dsh/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "dsh_support.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/adapters/dsh/images.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/plans/decisions.h"
#include "engine/registry.h"
#include "engine/stream/questions.h"
#include "engine/support.h"
#include "settings/db.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/wait.h"

namespace quilm::dsh_session {
namespace {

using dsh_test::DshHome;
using engine::testing::CollectingSink;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Kinds and data of a run's events, in order.
std::vector<std::pair<std::string, Json>> events_of(const CollectingSink& sink, const std::string& run_id) {
  std::vector<std::pair<std::string, Json>> out;
  for (const Json& e : sink.of_run(run_id)) out.emplace_back(e["kind"].get<std::string>(), e["data"]);
  return out;
}

// A line that does not parse as JSON is skipped, and a record that was never written gives an
// empty list rather than an error, so callers have to check that the call they want is really
// there.
std::vector<Json> recorded(const stdfs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  return out;
}

// One host state, one sink and one registry serve every run of a test, so a test with several
// turns must give each its own run id. home_ is declared first and is therefore destroyed last,
// after the members that may still refer to its folder.
class DshTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = home_.path() / "calls.jsonl";
    env::set("DSH_STANDIN_RECORD", record_.string());
    port_ = dsh_test::free_port();
    settings_ = home_.settings_for(port_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before the driver is used.
    std::ofstream(paths::settings_json_path())
        << json::dump(Json{{"dshPort", port_}, {"dshBin", home_.program().string()}});
    // The driver gets the same host_ that TearDown stops; with a separate state, a host started by
    // a turn would outlive its test.
    add_dsh_session_driver(drivers_, host_);
  }
  // The result is dropped because there may be no host left to stop, as in the test whose host
  // exits at once.
  void TearDown() override { (void)dsh_host::stop_managed_host(*host_); }

  // Runs one turn through the registered driver; the run is in the registry as a launched run.
  void run(engine::RunSpec spec, const std::string& run_id = "r1", bool interrupt = false) {
    // Keeps at() below from throwing. A failed ASSERT leaves only run(), not the test that called
    // it, so the checks in the test still execute.
    ASSERT_TRUE(drivers_.by_engine.contains("dsh"));
    const engine::launch::SessionDriver& driver = drivers_.by_engine.at("dsh");
    engine::launch::SessionRun r;
    r.ctx.engine = "dsh";
    r.ctx.run_id = run_id;
    r.ctx.sink = sink_;
    r.ctx.registry = registry_;
    r.ctx.db = db_;
    r.spec = std::move(spec);
    // Shared with the registry entry made below, so both see one flag. Passing interrupt as true
    // makes the run count as cancelled before the driver has started.
    r.cancelled = std::make_shared<std::atomic<bool>>(interrupt);
    r.task = std::make_shared<engine::TaskSlot>();
    r.generation = 7;
    auto entry = engine::RunEntry::fresh(run_id, r.cancelled, r.task);
    // The same number as r.generation, so the registry entry and the run handed to the driver
    // agree.
    entry.pid = 7;
    // Must come before the driver starts: a question is answered through this registry, and a test
    // checks that the entry is gone after the turn. The entry also has to be built before r is
    // moved from.
    registry_->update_run(run_id, entry);
    // Returns only when the turn is over, so tests can read the sink and the record afterwards
    // without waiting. Whatever has to happen during a turn needs a thread of its own.
    runtime::block_on(driver(std::move(r)));
  }

  engine::RunSpec spec(std::string prompt) {
    engine::RunSpec s;
    s.cwd = home_.path();
    s.prompt = std::move(prompt);
    return s;
  }

  DshHome home_;
  stdfs::path record_;
  std::uint16_t port_ = 0;
  settings::AppSettings settings_;
  std::shared_ptr<dsh_host::DshHostState> host_ = std::make_shared<dsh_host::DshHostState>();
  engine::launch::SessionDrivers drivers_;
  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::shared_ptr<engine::RunRegistry> registry_ = engine::RunRegistry::create();
  // Stays null unless a test opens a database before calling run(), which copies the pointer into
  // the run's context.
  std::shared_ptr<db::Db> db_;
};

TEST_F(DshTurn, StreamsATurnAndEnds) {
  auto s = spec("hello");
  // Only the first slash separates provider and model: this becomes provider "standin" and model
  // "m1/x", as the selectModel check below shows.
  s.model = "standin/m1/x";
  s.effort = "  ";
  run(std::move(s));
  auto ev = events_of(*sink_, "r1");
  std::vector<std::string> kinds;
  for (auto& [k, d] : ev) kinds.push_back(k);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"session", "thinking", "delta", "message", "message", "usage", "done"}))
      << json::dump(Json(sink_->of_run("r1")));
  EXPECT_EQ(ev[0].second, "s-1");
  EXPECT_EQ(ev[2].second, "Hello") << "the complete message repeats no streamed text";
  EXPECT_EQ(ev[3].second["text"], "read");
  EXPECT_EQ(ev[3].second["args"], (Json{{"path", "a.txt"}}));
  EXPECT_EQ(ev[4].second["result"], (Json{{"text", "content"}, {"isError", false}}));
  EXPECT_EQ(ev.back().second["usage"]["output_tokens"], 5);
  EXPECT_FALSE(registry_->get_run("r1")) << "the run's entries are gone";

  // Keyed by method, so a repeated call leaves only its last arguments. Recorded entries without a
  // method are passed over.
  std::map<std::string, Json> args;
  for (const Json& c : recorded(record_))
    if (c.contains("method")) args[c["method"].get<std::string>()] = c.value("args", Json());
  EXPECT_EQ(args["workspace/create"], (Json{{"request", {{"path", home_.path().string()}}}}));
  EXPECT_EQ(args["session/selectModel"],
            (Json{{"request", {{"sessionId", "s-1"}, {"provider", "standin"}, {"model", "m1/x"}}}}))
      << "a blank effort adds no effort keys";
  const Json& prompt = args["session/prompt"]["request"];
  // Only the prefix is fixed; the rest of the id changes with each prompt, and its form is checked
  // in the table test further down.
  EXPECT_TRUE(prompt["requestId"].get<std::string>().starts_with("larkmere-"));
  EXPECT_EQ(prompt["mode"], "queue");
  EXPECT_EQ(prompt["content"], (Json::array({{{"type", "text"}, {"text", "hello"}}})));
  EXPECT_FALSE(prompt.contains("effort"));
}

TEST_F(DshTurn, AQuestionIsParkedAndAnsweredThroughTheEngineCore) {
  // Set before run(), since that is what starts the host and the host reads the switch only then.
  env::set("DSH_STANDIN_TURN", "ask");
  // The answer goes out the moment the question shows: its route must already be parked.
  std::thread answerer([this] {
    // Polls from a second thread because run() blocks until the turn ends, and the turn is waiting
    // for this answer. A failed ASSERT here leaves only the lambda, so the join below still works.
    ASSERT_TRUE(quilm::testing::wait_until([&] {
      for (auto& [k, d] : events_of(*sink_, "r1"))
        if (k == "question") return true;
      return false;
    }));
    // "e1" is the host's event id and comes back as eventId in the recorded result. The answer is
    // keyed by the question's text, not by its id.
    auto r = runtime::block_on(engine::answer_question(registry_, {},
                                                       engine::adapters::engine_adapters().answer_deliverers,
                                                       "r1", "e1", Json{{"Pick one", "B"}}, 10s));
    EXPECT_TRUE(r) << r.error();
  });
  run(spec("ask me"));
  // Joined before the local checks, because destroying a std::thread that is still joinable ends
  // the whole program.
  answerer.join();
  bool question = false;
  for (auto& [k, d] : events_of(*sink_, "r1"))
    if (k == "question") {
      question = true;
      EXPECT_EQ(d["input"]["questions"][0]["question"], "Pick one") << json::dump(d);
    }
  EXPECT_TRUE(question);
  bool answered = false;
  for (const Json& c : recorded(record_))
    if (c.value("method", "") == "$events/result") {
      // The driver turns the text key back into the host's id: {"Pick one": "B"} goes out as id
      // "q1" with selected ["B"].
      answered = true;
      EXPECT_EQ(
          c["args"],
          (Json{{"clientId", "client-1"},
                {"eventId", "e1"},
                {"outcome",
                 {{"kind", "result"}, {"value", {{"answers", {{{"id", "q1"}, {"selected", {"B"}}}}}}}}}}));
    }
  EXPECT_TRUE(answered);
}

// Nobody answers in this test, so the grant found in the record was sent by the driver itself.
// Were it missing, the turn could not be expected to go on to "done".
TEST_F(DshTurn, ApprovalIsGrantedOnce) {
  env::set("DSH_STANDIN_TURN", "approval");
  run(spec("go"));
  bool granted = false;
  for (const Json& c : recorded(record_))
    if (c.value("method", "") == "$events/result")
      granted = c["args"]["outcome"] == Json{{"kind", "result"}, {"value", "allowed-once"}};
  EXPECT_TRUE(granted);
  EXPECT_EQ(events_of(*sink_, "r1").back().first, "done");
}

TEST_F(DshTurn, StreamClosedBeforeTheEndFailsTheTurn) {
  env::set("DSH_STANDIN_TURN", "close");
  run(spec("go"));
  auto ev = events_of(*sink_, "r1");
  // Guards back(), which is undefined on an empty vector.
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (std::pair<std::string, Json>("error", "dsh 会话流已关闭")));
}

// A cancelled run is not a failure: it ends in "done", but with null usage, and the host is still
// told through session/cancel.
TEST_F(DshTurn, InterruptedRunCancelsAndFinishesWithoutUsage) {
  run(spec("go"), "r2", /*interrupt=*/true);
  auto ev = events_of(*sink_, "r2");
  ASSERT_FALSE(ev.empty());
  ASSERT_EQ(ev.back().first, "done") << json::dump(ev.back().second);
  EXPECT_TRUE(ev.back().second["usage"].is_null());
  bool cancelled = false;
  // Accumulates over all entries, so the cancel call may stand anywhere in the record.
  for (const Json& c : recorded(record_)) cancelled |= c.value("method", "") == "session/cancel";
  EXPECT_TRUE(cancelled);
}

TEST_F(DshTurn, HostThatCannotStartEndsTheTurnWithItsText) {
  env::set("DSH_STANDIN_MODE", "exit");
  run(spec("go"));
  auto ev = events_of(*sink_, "r1");
  // Exactly one event: when the host does not come up, no session event precedes the error. Only
  // the start of the text is compared, up to the exit code 3, so what follows may vary.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "error");
  EXPECT_TRUE(ev[0].second.get<std::string>().starts_with("dsh web 启动后立即退出（exit code: 3）"))
      << ev[0].second;
}

// One turn per row against the stand-in host, which records every call and every frame it receives
// in the order and key order they arrived. The record and the run's events are compared with
// tests/data/dsh/turns/<row>.jsonl (QUILM_REGENERATE=1 rewrites them).
TEST_F(DshTurn, EachTurnCallsTheHostAsRecorded) {
  // The database lies in the test's home. It must be in db_ before the first row runs, and the
  // plan decision below uses the same one, so that both sides see the same review.
  auto opened = db::Db::open(home_.path() / "app.db");
  ASSERT_TRUE(opened) << opened.error();
  db_ = *opened;
  // The eight signature bytes of a PNG followed by four filler bytes, which makes the length 12.
  // It is recognisable as a PNG by its start, but it is no complete image.
  quilm::testing::write(home_.path() / "shot.png", std::string("\x89PNG\r\n\x1a\nxxxx", 12));

  // What the user's thread does during a row; with none it returns at once.
  enum class Act { none, answer, dismiss, request_changes };
  // Rows fill these fields by position, and trailing ones keep their defaults. A {} in the place
  // of session, model, effort or permission means not set, which is different from an empty
  // string.
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> session, model, effort, permission;
    bool image = false;
    Act act = Act::none;
    const char* last_kind = "done";
  };
  // The last kind shows which troubles a turn survives. A refused model selection, a missing
  // handshake and one conflict on an image prompt still end in "done"; a second conflict, a
  // refused image prompt and a missing plan command end in "error".
  const Row rows[] = {
      {"resume", {}, "s-old", "standin/m1", "high"},
      {"plan", {}, {}, {}, {}, "plan"},
      {"plan_without_command",
       {{"DSH_STANDIN_PLAN", "absent"}},
       {},
       "standin/m1",
       {},
       "plan",
       false,
       Act::none,
       "error"},
      {"plan_already_on", {{"DSH_STANDIN_PLAN", "active"}}, {}, {}, {}, "plan"},
      {"model_refused", {{"DSH_STANDIN_FAIL", "session/selectModel"}}, {}, "standin/m1"},
      {"image_after_a_conflict", {{"DSH_STANDIN_CONFLICTS", "1"}}, {}, {}, {}, {}, true},
      {"image_after_two_conflicts",
       {{"DSH_STANDIN_CONFLICTS", "2"}},
       {},
       {},
       {},
       {},
       true,
       Act::none,
       "error"},
      {"image_refused",
       {{"DSH_STANDIN_FAIL", "session/prompt"}},
       {},
       "standin/m1",
       {},
       {},
       true,
       Act::none,
       "error"},
      {"no_handshake", {{"DSH_STANDIN_HANDSHAKE", "none"}}},
      {"plan_changes_requested",
       {{"DSH_STANDIN_TURN", "plan"}},
       {},
       {},
       {},
       "plan",
       false,
       Act::request_changes},
      {"questions_answered", {{"DSH_STANDIN_TURN", "questions"}}, {}, {}, {}, {}, false, Act::answer},
      {"questions_dismissed", {{"DSH_STANDIN_TURN", "questions"}}, {}, {}, {}, {}, false, Act::dismiss},
  };
  const std::string home = home_.path().string();
  // The home path and the prompt's random request id are the only parts that change between runs.
  auto normalised = [&home](std::string line) {
    // Replaces every occurrence in the line. The loop ends because "$HOME" does not itself contain
    // the path.
    for (std::string::size_type at; (at = line.find(home)) != std::string::npos;)
      line.replace(at, home.size(), "$HOME");
    // The opening quote ties the match to the start of a JSON string, so the same word inside a
    // longer text is left alone.
    const std::string prefix = "\"larkmere-";
    if (auto at = line.find(prefix); at != std::string::npos) {
      // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens. Index 8 is the first
      // hyphen and index 14 the version digit, so the check below accepts lower-case version 4 ids
      // only.
      const std::string id = line.substr(at + prefix.size(), 36);
      EXPECT_TRUE(id.size() == 36 && id[8] == '-' && id[14] == '4' &&
                  id.find_first_not_of("0123456789abcdef-") == std::string::npos)
          << line;
      // The id is checked before it is replaced, since afterwards the golden file could no longer
      // reveal a malformed one.
      line.replace(at + prefix.size(), 36, "$UUID");
    }
    return line;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comes before run(), which starts this row's host; a host that was already running would not
    // notice the change.
    for (auto [k, v] : row.env) env::set(k, v);
    // Leaves only this row's calls in the record. The previous host was stopped at the end of its
    // row, so nothing is writing to the file now.
    std::filesystem::remove(record_);
    // All rows share one sink, so the id is what keeps their events apart.
    const std::string run_id = std::string("run-") + row.name;

    // The user's side: answers the question or decides the plan the moment it shows.
    std::thread user([&] {
      if (row.act == Act::none) return;
      const char* shown = row.act == Act::request_changes ? "plan_review" : "question";
      // The wait has to see the event of this very run; an answer sent before the question is
      // shown would find nothing to settle.
      ASSERT_TRUE(quilm::testing::wait_until([&] {
        for (auto& [k, d] : events_of(*sink_, run_id))
          if (k == shown) return true;
        return false;
      }));
      if (row.act == Act::request_changes) {
        // Separate services that share the run's database and registry, which is how a decision
        // taken on this thread reaches the turn waiting in run().
        engine::EngineServices services;
        engine::adapters::install(services);
        services.db = db_;
        services.runs = registry_;
        engine::RespondPlanReviewArgs args{"dsh-plan-e4", 1, engine::PlanDecision::RequestChanges,
                                           std::string("keep \"a.txt\" as it is")};
        auto r = runtime::block_on(engine::respond_plan_review_task(services, std::move(args)));
        EXPECT_TRUE(r) << r.error();
        return;
      }
      // Left empty for a dismissal, which the host is told as an error outcome instead of a list
      // of answers.
      std::optional<Json> answers;
      // A question with a detail is keyed by its text, a blank line and the detail, hence
      // "Why?\n\nin a few words". A list gives several choices for one question.
      if (row.act == Act::answer)
        answers = Json{{"Which file?", "b.txt"},
                       {"Why?\n\nin a few words", "it is faster"},
                       {"Which checks?", Json::array({"lint", "docs"})}};
      auto r = runtime::block_on(engine::answer_question(
          registry_, {}, engine::adapters::engine_adapters().answer_deliverers, run_id, "e3", answers, 10s));
      EXPECT_TRUE(r) << r.error();
    });
    engine::RunSpec s = spec("do it");
    s.session_id = row.session;
    s.model = row.model;
    s.effort = row.effort;
    s.permission = row.permission;
    if (row.image) s.image_paths = {(home_.path() / "shot.png").string()};
    run(std::move(s), run_id);
    // Must come before the events are read and before the loop goes on, as the thread refers to
    // this row's variables and writes through the shared registry.
    user.join();

    std::string got;
    // Calls are cut down to method and arguments, with null for missing arguments; frames, which
    // have no method, are kept whole. Entries with a pid or a status differ from run to run and
    // are left out.
    for (const Json& c : recorded(record_))
      if (!c.contains("pid") && !c.contains("status")) {  // 401 probes before the sign-in vary
        Json kept =
            c.contains("method") ? Json{{"method", c["method"]}, {"args", c.value("args", Json())}} : c;
        got += normalised(json::dump(kept)) + "\n";
      }
    auto ev = events_of(*sink_, run_id);
    for (auto& [kind, data] : ev) {
      // The user's side settles its question or plan from its own thread, racing the turn's end.
      if (kind == "question_settled" || kind == "plan_review_settled") continue;
      // A copy, so that the times, which change with every run, can be removed without touching
      // the collected event.
      Json d = data;
      if (kind == "plan_review")
        for (const char* k : {"createdAt", "updatedAt"}) d.erase(k);
      got += normalised(json::dump(Json{{"event", kind}, {"data", d}})) + "\n";
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().first, row.last_kind) << got;

    // QUILM_TEST_DATA has to be set before the tests start, because the path is built directly
    // from it.
    const stdfs::path golden =
        stdfs::path(std::getenv("QUILM_TEST_DATA")) / "dsh" / "turns" / (std::string(row.name) + ".jsonl");
    // When regenerating, the file is written first and then read back, so the comparison below
    // holds by itself and only the other checks of the row still mean something.
    if (quilm::testing::regenerate_golden()) quilm::testing::write(golden, got);
    EXPECT_EQ(got, quilm::testing::slurp(golden));
    // The switches are read when the host starts: the next row starts a host of its own.
    for (auto [k, v] : row.env) env::set(k, std::nullopt);
    (void)dsh_host::stop_managed_host(*host_);
  }
}

// ---- pieces ----

TEST(DshPieces, AnswersToQuestions) {
  const Json request = Json::parse(R"({"questions":[
      {"id":"a","question":"Q1","options":[{"label":"x"},{"label":"y"}]},
      {"id":"b","question":"Q2","detail":"more"},
      {"id":"c","question":"Q3"},
      {"question":"Q4"}]})");
  Json answers{{"Q1", "y"}, {"Q2\n\nmore", "free"}, {"Q3", Json::array({"p", "q"})}};
  // "y" is an option's label and is selected. "free" matches no option of Q2 and becomes custom
  // text with an empty selection. The list for Q3 is taken over as selected. Q4 has neither an id
  // nor an answer, so both come out empty.
  EXPECT_EQ(answer_question(request, answers), Json::parse(R"({"kind":"result","value":{"answers":[
                {"id":"a","selected":["y"]},{"id":"b","selected":[],"custom":"free"},
                {"id":"c","selected":["p","q"]},{"id":"","selected":[]}]}})"));
  // No answers at all means a dismissal, which differs from an empty set of answers: the host gets
  // an error.
  EXPECT_EQ(answer_question(request, std::nullopt)["error"]["message"],
            "the user cancelled ask_user_question");
  // A blank detail is not added to the question, and the missing header, multiSelect and options
  // get defaults.
  EXPECT_EQ(parse_question(Json::parse(R"({"question":"Q","detail":"  "})")),
            Json::parse(R"({"question":"Q","header":"提问","multiSelect":false,"options":[]})"));
}

TEST(DshPieces, PlanTitles) {
  // A title is the text of the first line that starts with one to six hashes, then a space or tab,
  // then some text. Lines that only resemble a heading are passed over: in the fourth case
  // "#nospace" and the bare "# " are skipped and the third line supplies "Tab title".
  struct Case {
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"intro\n## Second level  \nbody", "Second level"},
      {"####### seven\n", std::nullopt},
      {"  # indented\n", std::nullopt},
      {"#nospace\n# \n#\tTab title", "Tab title"},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_title(c.text), c.title) << c.text;
}

TEST(DshPieces, UsageContextWindow) {
  // A window found in the usage wins over the fallback: 100 is taken, not 50.
  EXPECT_EQ(context_window(Json{{"context_window", 100}}, true, 50)["model_context_window"], 100);
  // The camel-case key is understood too, and a number given as a string is converted.
  EXPECT_EQ(context_window(Json{{"contextWindow", "70"}}, false, 0)["model_context_window"], 70);
  // A value already under the target key is left as it is, and nothing is added.
  EXPECT_EQ(context_window(Json{{"model_context_window", 1}}, true, 50), (Json{{"model_context_window", 1}}));
  // The fallback of 50 is used only when the flag is true; the next line has the same input with
  // false and gets no window.
  EXPECT_EQ(context_window(Json{{"x", 1}}, true, 50)["model_context_window"], 50);
  EXPECT_FALSE(context_window(Json{{"x", 1}}, false, 50).contains("model_context_window"));
  // Usage that is not an object is returned unchanged.
  EXPECT_EQ(context_window(Json(3), true, 50), Json(3));
}

TEST(DshPieces, SmallTurnPieces) {
  // Both http and https addresses become ws, and the host and port are kept.
  EXPECT_EQ(stream_address("https://127.0.0.1:3080"), "ws://127.0.0.1:3080/api/remote.mux");
  EXPECT_EQ(stream_address("http://h:1"), "ws://h:1/api/remote.mux");
  EXPECT_TRUE(has_plan_command(Json::parse(R"([{"name":"x"},{"name":"plan"}])")));
  // Only a list of commands counts; a single object with the right name does not.
  EXPECT_FALSE(has_plan_command(Json::parse(R"({"name":"plan"})")));
  // An empty reply is an error with its own text, since nothing confirms that the command ran. A
  // reply with a commandId and no error result, as in the last of these checks, gives no text and
  // so means success.
  EXPECT_EQ(command_result_text(Json::object()),
            "host 未确认 /plan 命令（应答为 undefined）：plan-mode 插件可能未组合，无法进入计划审批模式");
  EXPECT_EQ(command_result_text(Json::parse(R"({"commandId":"c","result":{"kind":"error","text":"no"}})")),
            "/plan 命令执行失败：no");
  EXPECT_FALSE(command_result_text(Json::parse(R"({"commandId":"c"})")));
  const std::pair<const char*, const char*> zones[] = {
      {"\"Europe/Berlin\"", "Europe/Berlin"}, {"CET", "UTC"}, {"", "UTC"}};
  for (auto [tz, want] : zones) {
    env::set("TZ", tz);
    EXPECT_EQ(client_time_zone(), want) << tz;
  }
  // This test has no fixture to restore TZ, so the overlay is cleared here to keep it from
  // reaching later tests.
  env::reset_overlay_for_tests();
}

TEST(DshImages, LoadAndContent) {
  quilm::testing::TempDir ws;
  std::ofstream(ws / "a.png") << "\x89PNG\r\n\x1a\nxxxx";
  // Blank paths are ignored, so a list of nothing else loads no images and is still a success.
  auto none = dsh_images::load_images({" ", ""}, ws.path().string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One unreadable image fails the whole set. The message counts 1 of 3 and names only the missing
  // one, which shows that the relative path and the file address were both resolved.
  auto bad = dsh_images::load_images({"a.png", "missing.png", "file://" + (ws / "a.png").string()},
                                     ws.path().string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("DSH 图片读取失败：3 张附件中有 1 张无法读取（missing.png: "))
      << bad.error();
  auto good = dsh_images::load_images({"file://" + (ws / "a.png").string(), "data:image/png;base64,QUJD"},
                                      ws.path().string());
  ASSERT_TRUE(good) << good.error();
  // The text piece comes first even when it is empty, and the images follow in their given order,
  // so index 1 is the file and index 2 the data address, which has no file name to offer.
  Json content = dsh_images::prompt_content("", *good);
  EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", ""}}));
  EXPECT_EQ(content[1]["name"], "a.png");
  EXPECT_FALSE(content[2].contains("name"));
  EXPECT_EQ(content[2]["data"], "QUJD");
}

TEST(DshImages, DeclareImageInput) {
  const Json providers =
      Json::parse(R"([{"provider":"p","settingsNs":"llm-pi-ai"},{"provider":"o","settingsNs":"other"}])");
  // Builds a settings description with one namespace; value and user are passed separately, so a
  // case can have a setting in one and not in the other.
  auto describe = [](Json value, Json user, bool writable = true, Json revision = 3) {
    return Json{
        {"writable", writable},
        {"namespaces",
         Json::array({{{"ns", "llm-pi-ai"}, {"revision", revision}, {"value", value}, {"user", user}}})}};
  };
  const Json text_only =
      Json::parse(R"({"providers":{"p":{"models":[{"id":"m","input":["text"],"keep":1},{"id":"n"}]}}})");
  // The blanks around the provider are trimmed. The provider's settingsNs selects the namespace to
  // read, whose revision is carried into the plan for the later write.
  auto plan = dsh_images::declare_image_input(describe(text_only, text_only), providers, " p ", "m");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->declare);
  EXPECT_EQ(plan->revision, 3u);
  // The operation sets the whole models list, so it must repeat what it does not change: the model
  // "n" and the unknown key "keep" would otherwise be lost.
  EXPECT_EQ(Json(plan->ops), Json::parse(R"([{"op":"set","path":["providers","p","models"],
      "value":[{"id":"m","input":["text","image"],"keep":1},{"id":"n"}]}])"));

  const Json bare = Json::parse(R"({"providers":{"p":{}}})");
  // With no models list to edit, the plan falls back to a default input for the whole provider.
  plan = dsh_images::declare_image_input(describe(bare, Json::object()), providers, "p", "m");
  ASSERT_TRUE(plan);
  EXPECT_EQ(Json(plan->ops), Json(dsh_images::default_input_op("p")));

  const Json accepts = Json::parse(R"({"providers":{"p":{"defaultInput":["text","image"]}}})");
  // Nothing needs declaring when the provider already accepts images. The next two, a provider of
  // another namespace and an unknown one, also succeed with nothing to declare.
  EXPECT_FALSE(dsh_images::declare_image_input(describe(accepts, accepts), providers, "p", "m")->declare);
  EXPECT_FALSE(dsh_images::declare_image_input(describe(bare, bare), providers, "o", "m")->declare);
  EXPECT_FALSE(dsh_images::declare_image_input(describe(bare, bare), providers, "zz", "m")->declare);
  // These settings already accept images, yet the result is an error: whether they can be written
  // is decided before whether a change is needed.
  EXPECT_EQ(dsh_images::declare_image_input(describe(accepts, accepts, false), providers, "p", "m").error(),
            "DSH 设置不可写，无法为 `p/m` 声明图片输入。请在本机可写的 DSH host 上配置后重试。");
  // A provider without an entry is refused, not created, so sending an image cannot add a route to
  // the user's settings.
  EXPECT_EQ(
      dsh_images::declare_image_input(describe(Json::object(), Json::object()), providers, "p", "m").error(),
      "DSH 的 `llm-pi-ai` 中没有 `p` 的配置，quilm 不会仅为发图而凭空创建路由。请先在 DSH "
      "设置中配置该路由。");
  // A revision of -1 is unusable, and without one the write could not be tied to the settings that
  // were read.
  EXPECT_EQ(dsh_images::declare_image_input(describe(bare, bare, true, -1), providers, "p", "m").error(),
            "settings/describe 未返回 llm-pi-ai 的 revision，无法安全写入");
  EXPECT_FALSE(dsh_images::declare_image_input(Json::object(), providers, "p", " "));

  dsh_host::HostRpcError refused{"session/attachment-invalid", "session/prompt 被拒绝：no images",
                                 Json{{"reason", "MODEL_DOES_NOT_SUPPORT_IMAGES"}}};
  // The longer hint needs both the attachment code and the reason. With the same reason under
  // another code, as below, the host's own text is returned unchanged.
  EXPECT_TRUE(
      dsh_images::attach_error_text(refused).starts_with("session/prompt 被拒绝：no images。quilm 已为"));
  refused.code = "other";
  EXPECT_EQ(dsh_images::attach_error_text(refused), "session/prompt 被拒绝：no images");
}

}  // namespace
}  // namespace quilm::dsh_session
