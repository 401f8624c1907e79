// The run task against small shell stand-ins for the app-server: what it sends, how replies,
// failures and the turn's end finish the run.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <fstream>

#include "core/runtime_asio.h"
#include "engine/adapters/codex_app/app_server.h"
#include "engine/launch/session_driver.h"
#include "engine/support.h"
#include "support/temp_dir.h"

namespace quilm::engine::codex_app {
namespace {

namespace stdfs = std::filesystem;
using testing::CollectingSink;

// Blank lines are skipped for a reason: when the app-server's stdin closes while the script waits
// in `req`, `read` fails with `l` empty, and `printf` still appends a bare newline. That is not a
// request and must not be counted. A file that was never created gives an empty vector.
std::vector<Json> read_lines(const stdfs::path& p) {
  std::vector<Json> out;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// Holds what one run needs. `dir` must stay the first member, because `ws` and `requests` are
// initialised from its path. The sink and the requests file only accumulate and the run id is
// fixed, so each run in these tests gets a fresh StandIn.
struct StandIn {
  quilm::testing::TempDir dir;
  stdfs::path ws = dir.path() / "ws";
  stdfs::path requests = dir.path() / "requests.jsonl";
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<RunRegistry> registry = RunRegistry::create();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  StandIn() { stdfs::create_directories(ws); }

  // Runs the run task with `/bin/sh -c script` as the app-server; the script's own lines read the
  // requests (each one appended to requests.jsonl by `req`).
  std::vector<Json> run(const std::string& script, RunSpec spec = {}, std::string program = "/bin/sh") {
    launch::SessionRun r;
    r.ctx = RunContext{.engine = "codex",
                       .run_id = "run-1",
                       .launch_key = std::nullopt,
                       .sink = sink,
                       .registry = registry,
                       .db = nullptr};
    spec.cwd = ws;
    // The expected `turn/start` input in the new-conversation test relies on this default text.
    if (spec.prompt.empty()) spec.prompt = "hello";
    r.spec = spec;
    r.command.program = std::move(program);
    // `req` blocks until one request line arrives, so a reply echoed after it cannot overtake its
    // request. `IFS=` and `-r` keep the JSON's spaces and backslashes unchanged. The path sits
    // inside single quotes, so it must not contain one itself.
    r.command.args = {
        "-c", "req() { IFS= read -r l; printf '%s\\n' \"$l\" >> '" + requests.string() + "'; }\n" + script};
    // An empty Codex home of its own: no provider keys to look up in a login shell.
    r.command.set_env("CODEX_HOME", (dir.path() / "codex-home").string());
    r.workspace_path = ws.string();
    r.cancelled = cancelled;
    r.task = std::make_shared<TaskSlot>();
    r.generation = registry::next_run_generation();
    RunEntry entry = RunEntry::fresh("run-1", cancelled, r.task);
    // The entry's `pid` carries the run's generation here, not a process id. Both this and the
    // shared task slot have to be read from `r` before it is moved into the task below.
    entry.pid = r.generation;
    registry->update_run("run-1", entry);
    runtime::block_on(run_codex_task(std::move(r)));
    // A non-fatal check, since gtest's ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_FALSE(registry->get_run("run-1")) << "the run's entry is gone at its end";
    return sink->of_run("run-1");
  }
};

// Flattens each event to its kind and its data as JSON text, so string data keeps its quotes: a
// session event for t-9 becomes `session "t-9"`.
std::vector<std::string> shown(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["kind"].get<std::string>() + " " + json::dump(e["data"]));
  return out;
}

TEST(CodexDriver, ANewConversationSendsTheHandshakeThreadAndTurn) {
  StandIn s;
  // The stray text, the empty line and the early `thread/started` notification must neither stop
  // the run nor add a second session event. The closing `exec sleep 30` keeps stdout open, so the
  // run has to end because of `turn/completed` and not because the output ended.
  auto events = s.run(R"(
req; echo '{"id":1,"result":{"userAgent":"codex/0.169.0"}}'
req; echo 'not json'; echo; echo '{"method":"thread/started","params":{"thread":{"id":"t-9"}}}'
echo '{"id":2,"result":{"thread":{"id":"t-9"},"model":"gpt-x"}}'
req; echo '{"method":"item/agentMessage/delta","params":{"itemId":"m","delta":"hi"}}'
echo '{"id":3,"result":{"turn":{"id":"u-1"}}}'
echo '{"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":3,"outputTokens":1}}}}'
echo '{"method":"turn/completed","params":{"turn":{"id":"u-1","status":"completed"}}}'
exec sleep 30
)");
  const auto reqs = read_lines(s.requests);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["id"], 1);
  EXPECT_EQ(reqs[0]["method"], "initialize");
  EXPECT_EQ(reqs[0]["params"]["capabilities"], Json::parse(R"({"experimentalApi":false})"));
  EXPECT_EQ(reqs[0]["params"]["clientInfo"]["name"], "quilm");
  EXPECT_EQ(reqs[1]["method"], "thread/start");
  // The doubled braces are fmt's escape for literal ones. The workspace path goes into the JSON
  // unescaped, so it must hold no quotes or backslashes.
  EXPECT_EQ(reqs[1]["params"],
            Json::parse(fmt::format(R"({{"cwd":"{}","sandbox":"workspace-write","approvalPolicy":"never"}})",
                                    s.ws.string())));
  EXPECT_EQ(reqs[2]["method"], "turn/start");
  EXPECT_EQ(reqs[2]["params"], Json::parse(R"({"threadId":"t-9","input":[{"type":"text","text":"hello"}]})"));
  // The model comes from the thread reply, as the spec names none. Token usage makes no event of
  // its own: its `last` counts turn up, renamed, in the final done event.
  EXPECT_EQ(shown(events), (std::vector<std::string>{
                               R"(session "t-9")", R"(model "gpt-x")", R"(served {"model":"gpt-x"})",
                               R"(delta "hi")", R"(done {"usage":{"input_tokens":3,"output_tokens":1}})"}));
  EXPECT_EQ(events.back()["sessionId"], "t-9");
  EXPECT_GE(s.sink->flushes(), 1);
}

TEST(CodexDriver, PlanModeCarriesTheCollaborationModeAndNeedsAModel) {
  // The thread reply leaves out the model on purpose, so that in the second block neither side
  // supplies one.
  const char* script = R"(
req; echo '{"id":1,"result":{}}'
req; echo '{"id":2,"result":{"thread":{"id":"t-1"}}}'
req; echo '{"id":3,"result":{"turn":{"id":"u"}}}'
echo '{"method":"turn/completed","params":{"turn":{"status":"completed"}}}'
exec sleep 30
)";
  {
    StandIn s;
    RunSpec spec;
    spec.permission = "plan";
    spec.model = "m-1";
    spec.effort = "high";
    auto events = s.run(script, spec);
    const auto reqs = read_lines(s.requests);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["params"]["capabilities"]["experimentalApi"], true);
    EXPECT_EQ(reqs[1]["params"]["model"], "m-1");
    EXPECT_EQ(reqs[1]["params"]["config"], Json::parse(R"({"model_reasoning_effort":"high"})"));
    EXPECT_EQ(reqs[2]["params"]["collaborationMode"],
              Json::parse(R"({"mode":"plan","settings":{"model":"m-1","reasoning_effort":"high"}})"));
    // In plan mode the model and effort travel inside the `collaborationMode` settings, so they
    // must not be repeated at the top level of the turn.
    EXPECT_FALSE(reqs[2]["params"].contains("model"));
    EXPECT_FALSE(reqs[2]["params"].contains("effort"));
    EXPECT_EQ(events.back()["kind"], "done");
  }
  {
    StandIn s;
    RunSpec spec;
    spec.permission = "plan";
    auto events = s.run(script, spec);
    // Just `initialize` and `thread/start` were sent; the missing model is found after the thread
    // reply, while the script still waits in its third `req`.
    EXPECT_EQ(read_lines(s.requests).size(), 2u) << "no turn starts";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "error");
    EXPECT_EQ(events.back()["data"],
              "codex plan mode needs a model for collaborationMode.settings, but neither the request nor the "
              "thread "
              "reported one");
  }
}

TEST(CodexDriver, FailuresBecomeTheRunsError) {
  struct Case {
    const char* name;
    const char* script;
    std::string program;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  // In the oversized case 17000000 bytes exceed 16 MiB, which is 16777216, before any newline
  // comes. The first case writes noise to stderr to show that an error reply leaves it out,
  // whereas the closed-stdout case expects stderr after the message.
  const Case cases[] = {
      {"an error reply shows the app-server's message alone",
       R"(req; echo '{"id":1,"error":{"code":-32600,"message":"bad"}}'; echo 'noise' >&2; exec sleep 30)",
       "/bin/sh", "bad"},
      {"output that ends shows the method and the standard error",
       R"(req; echo 'boom on stderr' >&2; exit 0)", "/bin/sh",
       "initialize: the codex app-server closed stdout\nboom on stderr"},
      {"a program that cannot start", "", "/nonexistent/codex", "failed to spawn codex app-server: *"},
      {"a 16 MiB line without its end", R"(req; head -c 17000000 /dev/zero | tr '\0' x; echo; exec sleep 30)",
       "/bin/sh", "codex emitted a line over 16 MiB without a newline; run terminated*"},
      {"a failed turn is the turn's own error",
       R"(req; echo '{"id":1,"result":{}}'
req; echo '{"id":2,"result":{"thread":{"id":"t"}}}'
req; echo '{"id":3,"result":{"turn":{"id":"u"}}}'
echo '{"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"quota exceeded"}}}}'
exec sleep 30)",
       "/bin/sh", "quota exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn s;
    auto events = s.run(c.script, {}, c.program);
    ASSERT_FALSE(events.empty());
    const auto kinds = shown(events);
    EXPECT_EQ(events.back()["kind"], "error") << json::dump(Json(events));
    // An error has to be the run's only ending, with no done event anywhere before it.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["kind"] == "done"; }),
              0);
    const std::string text = events.back()["data"].get<std::string>();
    // The star is cut off before comparing, so `failed to spawn codex app-server: *` accepts
    // whatever reason follows the colon and space.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
    else
      EXPECT_EQ(text, c.error);
  }
}

// Replies whose ids are strings ("1" for the request numbered 1) answer their requests.
TEST(CodexDriver, RepliesWithStringIdsAnswerTheirRequests) {
  StandIn s;
  // The id "02" equals 2 as a number but must not answer request 2. If it did, the session would
  // be `wrong` instead of `t-s`.
  auto events = s.run(R"(
req; echo '{"id":"1","result":{}}'
req; echo '{"id":"02","result":{"thread":{"id":"wrong"}}}'; echo '{"id":"2","result":{"thread":{"id":"t-s"}}}'
req; echo '{"id":"3","result":{"turn":{"id":"u-s"}}}'
echo '{"method":"turn/completed","params":{"turn":{"id":"u-s","status":"completed"}}}'
exec sleep 30
)");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "done") << json::dump(Json(events));
  EXPECT_EQ(events.back()["sessionId"], "t-s");
  EXPECT_EQ(read_lines(s.requests).size(), 3u);
}

TEST(CodexDriver, ATurnThatEndsBeforeItsStartIsAnsweredFinishesNormally) {
  StandIn s;
  // Request 3 never gets its reply, so the completed turn alone has to finish the run. Usage is
  // null because no token counts were reported.
  auto events = s.run(R"(
req; echo '{"id":1,"result":{}}'
req; echo '{"id":2,"result":{"thread":{"id":"t"}}}'
req; echo '{"method":"item/agentMessage/delta","params":{"delta":"quick"}}'
echo '{"method":"turn/completed","params":{"turn":{"status":"completed"}}}'
exec sleep 30
)");
  EXPECT_EQ(shown(events),
            (std::vector<std::string>{R"(session "t")", R"(delta "quick")", R"(done {"usage":null})"}));
}

TEST(CodexDriver, ACancelledRunBeforeAnyThreadEndsQuietly) {
  StandIn s;
  // The flag is set before the run starts, and the script never replies, so the run has to end
  // through the flag. With no thread there is no session event, and the ending is done rather than
  // an error.
  s.cancelled->store(true);
  auto events = s.run(R"(req; exec sleep 30)");
  EXPECT_EQ(shown(events), (std::vector<std::string>{R"(done {"usage":null})"}));
}

// Parked questions are settled when the run ends, and answers still waiting fail.
TEST(CodexDriver, TheEndOfTheRunSettlesItsQuestions) {
  StandIn s;
  // The question is a request from the app-server with its own id, and nothing answers it before
  // the turn completes.
  auto events = s.run(R"(
req; echo '{"id":1,"result":{}}'
req; echo '{"id":2,"result":{"thread":{"id":"t"}}}'
req; echo '{"id":3,"result":{"turn":{"id":"u"}}}'
echo '{"id":"q-1","method":"item/tool/requestUserInput","params":{"questions":[{"id":"a","question":"Go?"}]}}'
echo '{"method":"turn/completed","params":{"turn":{"status":"completed"}}}'
exec sleep 30
)");
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["kind"].get<std::string>());
  // The settling event has to come before done, which stays the last event of the run.
  EXPECT_EQ(kinds, (std::vector<std::string>{"session", "question", "question_settled", "done"}));
  // The request id is kept as JSON text, so a string id includes its quotes.
  EXPECT_EQ(events[2]["data"]["requestId"], R"("q-1")") << json::dump(events[2]);
}

}  // namespace
}  // namespace quilm::engine::codex_app
