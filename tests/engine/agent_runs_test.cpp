// Runs of the scripted fake agent, end to end through the run start, the registry and the run events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/wiring.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::engine {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;
using testing::FakeAgentLauncher;

// Gives each test its own registry, event sink, launcher and script folder. A test writes a
// script, starts a run on it and then waits on the sink or the launcher, since start() returns
// before the run has ended.
class AgentRuns : public ::testing::Test {
 protected:
  AgentRuns() {
    // A grace far longer than any test: a run that ends has ended by itself, not by the grace task.
    services.runs = RunRegistry::create(RunRegistry::Options{.grace = std::chrono::hours(1)});
    sink = std::make_shared<CollectingSink>();
    services.engine_events = sink;
    launcher = std::make_shared<FakeAgentLauncher>();
    services.launcher = launcher;
  }
  // Ends runs that still hang and waits for the launcher before the members, the script folder
  // among them, are destroyed. gtest does not allow ASSERT in a destructor, hence EXPECT.
  ~AgentRuns() override {
    services.runs->kill_all_runs();
    EXPECT_TRUE(launcher->wait_idle());
  }

  std::string script(const std::string& name, std::string_view text) {
    auto path = dir / name;
    testing::write_file(path, text);
    return path.string();
  }

  // "claude" picks the adapter, while the process is the fake agent. block_on waits for the start
  // alone; what the run does later comes through the sink.
  Result<SendResult> start(std::string run_id, std::string script_path,
                           std::optional<std::string> session = {}) {
    SendMessageArgs a;
    a.run_id = std::move(run_id);
    a.engine = "claude";
    a.workspace_path = dir.path().string();
    a.prompt = std::move(script_path);  // the fake agent's launcher reads its script from here
    a.session_id = std::move(session);
    return runtime::block_on(send_message_task(services, std::move(a)));
  }

  quilm::testing::TempDir dir;
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink;
  std::shared_ptr<FakeAgentLauncher> launcher;
};

TEST_F(AgentRuns, EventsArriveInOrderWithIncreasingSeq) {
  const std::string s = script("run.jsonl",
                               R"({"kind":"session","data":"sess-1"}
{"kind":"delta","data":"Hel"}
@sleep 5
{"kind":"delta","data":"lo"}
not json: ignored by this reader
{"kind":"message","data":{"role":"assistant","text":"Hello"}}
{"kind":"usage","data":{"output_tokens":2}}
)");
  auto r = start("run-order", s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->run_id, "run-order");
  ASSERT_TRUE(sink->wait_terminal("run-order"));
  // Waits for the launcher as well as the terminal event, so that the count of active runs further
  // down is read after the agent is gone.
  ASSERT_TRUE(launcher->wait_idle());

  auto events = sink->of_run("run-order");
  std::vector<std::string> kinds;
  for (const Json& e : events) kinds.push_back(e["kind"]);
  // Five of the seven script lines give an event. The sleep and the line that is not JSON give
  // none, and the run adds "done" itself.
  EXPECT_EQ(kinds, (std::vector<std::string>{"session", "delta", "delta", "message", "usage", "done"}));
  for (size_t i = 0; i < events.size(); ++i) {
    // Numbering starts at 1, leaves no gap for the skipped line and includes "done", which gets 6.
    EXPECT_EQ(events[i]["seq"], i + 1);
    EXPECT_EQ(events[i]["engine"], "claude");
    EXPECT_GT(events[i]["ts"].get<std::int64_t>(), 0);
  }
  EXPECT_EQ(events[0]["sessionId"], "sess-1");  // the envelope already carries the id it announces
  EXPECT_EQ(events[2]["sessionId"], "sess-1");
  // "done" has a null usage although the script sent a usage event: the two are not merged.
  EXPECT_EQ(events[5]["data"], Json::parse(R"({"usage":null})"));
  EXPECT_GE(sink->flushes(), 1);
  EXPECT_EQ(services.runs->active_run_count(), 0u);  // the run removed its entries at its end
}

// The agent ignores SIGTERM and "@grandchild" adds a second process, so the test passes only if
// the kill goes further than SIGTERM and reaches more than the direct child.
TEST_F(AgentRuns, InterruptEndsAnAgentThatIgnoresSigtermAndLeavesNoProcess) {
  const auto pidfile = dir / "pids";
  launcher->extra_args = {"--ignore-term", "--pidfile", pidfile.string()};
  const std::string s =
      script("hang.jsonl", "@grandchild\n{\"kind\":\"delta\",\"data\":\"working\"}\n@hang\n");
  ASSERT_TRUE(start("run-stuck", s, "sess-stuck"));
  // The delta is printed after both pids were written.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return !sink->of_run("run-stuck").empty(); }));
  const auto pids = testing::pids_in(pidfile);
  ASSERT_EQ(pids.size(), 2u);
  // Both must be running at this point, or the check after the interrupt would pass for processes
  // that never started.
  for (pid_t pid : pids) ASSERT_TRUE(testing::process_running(pid)) << pid;
  EXPECT_EQ(live_runs_task(services, {"run-stuck"}), (std::vector<std::string>{"run-stuck"}));

  // The interrupt names the session id given to start(), not the run id.
  auto interrupted = runtime::block_on(interrupt_session_task(services, "sess-stuck"));
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_TRUE(*interrupted);
  // The run ends by itself long before its (one hour) grace: the kill reached the whole tree.
  ASSERT_TRUE(sink->wait_terminal("run-stuck"));
  ASSERT_TRUE(launcher->wait_idle());
  for (pid_t pid : pids)
    EXPECT_TRUE(quilm::testing::wait_until([&] { return !testing::process_running(pid); })) << pid;
  auto events = sink->of_run("run-stuck");
  EXPECT_EQ(events.back()["kind"], "done");  // an interrupted run ends with "done", not an error
  EXPECT_EQ(services.runs->active_run_count(), 0u);
  EXPECT_TRUE(live_runs_task(services, {"run-stuck"}).empty());
}

TEST_F(AgentRuns, KillAllWithTenLiveRunsLeavesNone) {
  const auto pidfile = dir / "pids";
  launcher->extra_args = {"--ignore-term", "--pidfile", pidfile.string()};
  const std::string s = script("hang.jsonl", "@grandchild\n{\"kind\":\"delta\",\"data\":\"up\"}\n@hang\n");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(start("run-" + std::to_string(i), s)) << i;
  // Each run must have sent its first event, which is printed after its pids, or the shared pid
  // file could still be short.
  ASSERT_TRUE(quilm::testing::wait_until([&] {
    for (int i = 0; i < 10; ++i)
      if (sink->of_run("run-" + std::to_string(i)).empty()) return false;
    return true;
  }));
  EXPECT_EQ(services.runs->active_run_count(), 10u);
  const auto pids = testing::pids_in(pidfile);
  // Ten runs with an agent and a grandchild each.
  ASSERT_EQ(pids.size(), 20u);

  services.runs->kill_all_runs();
  ASSERT_TRUE(launcher->wait_idle());
  for (pid_t pid : pids)
    EXPECT_TRUE(quilm::testing::wait_until([&] { return !testing::process_running(pid); })) << pid;
}

TEST_F(AgentRuns, StdinWritesReachTheAgentAndTheAgentsEndClosesTheRun) {
  // "ready" tells the test that the agent is up; "@stdin" then makes it print what it reads, so
  // the written line comes back as a "warn" event.
  const std::string s = script("echo.jsonl", "{\"kind\":\"delta\",\"data\":\"ready\"}\n@stdin\n");
  ASSERT_TRUE(start("run-echo", s));
  ASSERT_TRUE(quilm::testing::wait_until([&] { return !sink->of_run("run-echo").empty(); }));
  auto w = runtime::block_on(
      write_session_stdin(services.runs, "run-echo", R"({"kind":"warn","data":"from stdin"})"));
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(sink->wait_terminal("run-echo"));
  auto events = sink->of_run("run-echo");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["kind"], "warn");
  EXPECT_EQ(events[1]["data"], "from stdin");
  ASSERT_TRUE(launcher->wait_idle());
  EXPECT_EQ(runtime::block_on(write_session_stdin(services.runs, "run-echo", "late")).error(),
            "the session is no longer accepting input");
}

TEST_F(AgentRuns, AgentThatFailsEndsWithAnErrorAndFreesItsRunId) {
  launcher->extra_args = {"--no-such-flag"};  // the fake agent refuses and exits with 2
  // start() succeeds although the agent then refuses its arguments: the failure arrives later, as
  // the run's last event.
  ASSERT_TRUE(start("run-bad", script("x.jsonl", "")));
  ASSERT_TRUE(sink->wait_terminal("run-bad"));
  EXPECT_EQ(sink->of_run("run-bad").back()["kind"], "error");
  ASSERT_TRUE(launcher->wait_idle());
  // The same id is accepted again because the first run gave it up. Only the start is checked, as
  // extra_args still holds the bad flag.
  EXPECT_TRUE(start("run-bad", script("y.jsonl", "")).has_value());
}

}  // namespace
}  // namespace quilm::engine
