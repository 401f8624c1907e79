// Engine runs driven through the IPC socket, as the front end drives them: the host, the dispatcher
// and AppState with its sinks and engine services exactly as the setup hook builds them, with the
// scripted fake agent standing in for the agent programs. The forced exit needs a process of its
// own; it runs the desktop start with the same launcher (quilm-test-engine-host).
#include "app/engine_runs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "app/dispatch/dispatcher.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "core/env.h"
#include "core/json.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "engine/support.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "platform/process.h"
#include "settings/paths.h"
#include "support/front_end.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::app {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::FakeAgentLauncher;
using engine::testing::pids_in;
using engine::testing::process_running;
using engine::testing::write_file;
using quilm::testing::FrontEnd;
using quilm::testing::TempDir;
using quilm::testing::wait_until;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // bounds every wait, so that a fault fails instead of hanging

Json send_args(std::string run_id, const stdfs::path& script) {
  return Json{{"engine", "api"},
              {"workspacePath", "/tmp"},
              {"prompt", script.string()},
              {"promptContributions", Json::array()},
              {"runId", std::move(run_id)}};
}

using testing::EngineRuns;

TEST_F(EngineRuns, EventsOfEachRunArriveInOrderWithIncreasingSeq) {
  // Pauses longer than the sink's interval split the run over several batches; two runs at once
  // interleave in the batches but not within a run.
  const auto s = script("chat", R"({"kind":"session","data":"sess-1"}
{"kind":"delta","data":{"text":"one"}}
@sleep 40
{"kind":"delta","data":{"text":"two"}}
{"kind":"thinking","data":{"text":"hm"}}
@sleep 40
{"kind":"delta","data":{"text":"three"}}
{"kind":"message","data":{"text":"onetwothree"}}
@sleep 40
{"kind":"done","data":{"usage":null}}
)");
  FrontEnd fe(socket());
  for (const char* id : {"run-a", "run-b"}) {
    auto sent = fe.call("send_message", send_args(id, s));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, (Json{{"runId", id}, {"sessionId", nullptr}}));
  }
  for (const char* id : {"run-a", "run-b"}) {
    ASSERT_TRUE(fe.until_terminal(id)) << id;
    const auto events = fe.of_run(id);
    std::vector<std::string> kinds;
    for (const Json& e : events) kinds.push_back(e["kind"].get<std::string>());
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"session", "delta", "delta", "thinking", "delta", "message", "done"}))
        << id;
    for (size_t i = 1; i < events.size(); ++i)
      EXPECT_GT(events[i]["seq"].get<uint64_t>(), events[i - 1]["seq"].get<uint64_t>())
          << id << " event " << i;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1]["data"], (Json{{"text", "one"}}));
    EXPECT_EQ(events.back()["engine"], "api");
  }
  EXPECT_GT(fe.payloads(quilm::testing::kEngineEvents).size(), 1u);
  // The script's "done" comes before the agent exits; the run stops being live once its reader has
  // seen the exit.
  EXPECT_TRUE(wait_until(
      [&] {
        return fe.call("live_runs", Json{{"runIds", {"run-a", "run-b"}}}) == Result<Json>(Json::array());
      },
      kPatience));
}

TEST_F(EngineRuns, RefusedStartsAnswerTheirTexts) {
  const auto hang = script("hang", "@hang\n");
  FrontEnd fe(socket());
  for (int i = 0; i < 64; ++i) {
    auto sent = fe.call("send_message", send_args(fmt::format("r{}", i), hang));
    ASSERT_TRUE(sent) << i << ": " << sent.error();
  }
  struct Case {
    const char* what;
    Json args;
    std::string error;
  };
  Json no_contributions = send_args("r-x", hang);
  no_contributions.erase("promptContributions");
  const Case cases[] = {
      {"a 65th run", send_args("r64", hang), "too many concurrent runs (64); wait for one to finish"},
      {"a live run's id", send_args("r7", hang), "run id already active"},
      {"an id with a space", send_args("r 1", hang), "invalid run id"},
      {"no promptContributions", no_contributions,
       "invalid args `promptContributions` for command `send_message`: command send_message missing required "
       "key promptContributions"},
  };
  for (const auto& c : cases) {
    auto sent = fe.call("send_message", c.args);
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error(), c.error) << c.what;
  }
  // The refusals changed nothing: the 64 are live, in the order asked, and nothing else is.
  auto live = fe.call("live_runs", Json{{"runIds", {"r63", "r64", "nope", "r0", "r7"}}});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, (Json{"r63", "r0", "r7"}));
  EXPECT_EQ(launcher_->pids().size(), 64u);

  // One ends: the next start is accepted.
  auto stopped = fe.call("interrupt_session", Json{{"sessionId", "r0"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, true);
  ASSERT_TRUE(fe.until_terminal("r0"));
  auto next = fe.call("send_message", send_args("r64", hang));
  EXPECT_TRUE(next) << next.error();
}

TEST_F(EngineRuns, InterruptEndsAnAgentThatIgnoresSigtermAndItsGrandchild) {
  const auto pidfile = home_ / "pids";
  launcher_->extra_args = {"--ignore-term", "--pidfile", pidfile.string()};
  const auto s =
      script("stubborn", "{\"kind\":\"delta\",\"data\":{\"text\":\"working\"}}\n@grandchild\n@hang\n");
  FrontEnd fe(socket());
  auto sent = fe.call("send_message", send_args("r-int", s));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(wait_until([&] { return pids_in(pidfile).size() == 2; }, kPatience));
  const auto pids = pids_in(pidfile);

  auto live = fe.call("live_runs", Json{{"runIds", {"r-int"}}});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, Json{"r-int"});

  auto stopped = fe.call("interrupt_session", Json{{"sessionId", "r-int"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, true) << "a running agent was found and killed";
  // The run's own reader ends it with "done": the agent died of the kill, not of the grace period
  // (whose abort ends the reader without a word).
  ASSERT_TRUE(fe.until_terminal("r-int"));
  EXPECT_EQ(fe.of_run("r-int").back()["kind"], "done");
  for (pid_t pid : pids) EXPECT_TRUE(wait_until([pid] { return !process_running(pid); }, kPatience)) << pid;

  auto after = fe.call("live_runs", Json{{"runIds", {"r-int"}}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, Json::array());
  auto again = fe.call("interrupt_session", Json{{"sessionId", "r-int"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, false) << "nothing is running under that id any more";
}

TEST_F(EngineRuns, EachRunSinkReachesItsEventName) {
  auto services = served_->host().state<engine::EngineServices>();
  ASSERT_TRUE(services);
  EXPECT_EQ(services->runs, state_->engine_runs)
      << "the forced exit and the tray count runs in AppState's registry";
  struct Case {
    std::shared_ptr<engine::RunSink> sink;
    std::string event;
  };
  const Case cases[] = {{services->engine_events, "engine://event"},
                        {services->plugin_agent_events, "plugin-agent://event"},
                        {services->mission_agent_events, "mission-agent://event"}};
  FrontEnd fe(socket());
  ASSERT_TRUE(fe.call("live_runs", Json{{"runIds", Json::array()}}));  // connected before anything is sent
  for (const auto& c : cases) {
    ASSERT_TRUE(c.sink) << c.event;
    EXPECT_EQ(c.sink->event_name(), c.event);
    c.sink->push(Json{{"runId", "r"}, {"seq", 1}});
    c.sink->push(Json{{"runId", "r"}, {"seq", 2}});
    c.sink->flush();
    auto e = fe.next_event();
    ASSERT_TRUE(e) << c.event;
    EXPECT_EQ(e->first, c.event);
    EXPECT_EQ(e->second, (Json{{{"runId", "r"}, {"seq", 1}}, {{"runId", "r"}, {"seq", 2}}})) << c.event;
  }
}

TEST_F(EngineRuns, EngineListAndUnbuiltEngineCommands) {
  FrontEnd fe(socket());
  auto engines = fe.call("list_engines", Json::object());
  ASSERT_TRUE(engines) << engines.error();
  ASSERT_TRUE(engines->is_array());
  std::vector<std::string> ids;
  for (const Json& e : *engines) ids.push_back(e["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"api", "hermes"}));

  auto answered = fe.call("answer_question", Json{{"sessionId", "s"}, {"requestId", "q"}, {"answers", {}}});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "no running session for this answer");
}

// ---- the forced exit, in a process of its own ----

std::optional<stdfs::path> engine_host() {
  stdfs::path p = QUILM_TEST_ENGINE_HOST;
  if (!stdfs::is_regular_file(p)) return std::nullopt;
  return p;
}

TEST(EngineRunsForcedExit, LeavesNoAgentNorGrandchildRunningHoweverTheApplicationEnds) {
  auto program = engine_host();
  ASSERT_TRUE(program) << "build the quilm-test-engine-host target with the tests";
  // The forced exit and SIGTERM take the quit path; after SIGKILL nothing of ours runs any more and
  // the child guard ends what is left.
  for (int ending : {0, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(ending);
    TempDir home;
    const auto pidfile = home / "pids";
    const auto s = home / "hang";
    write_file(s, "@grandchild\n@hang\n");

    auto child_env = env::snapshot();
    child_env["HOME"] = home.path().string();
    platform::SpawnOptions o;
    o.argv = {program->string(), "--ignore-term", "--pidfile", pidfile.string()};
    o.env = child_env;
    o.err = platform::Stdio::file(home / "host.log");
    auto app = platform::spawn(o);
    ASSERT_TRUE(app) << app.error().text();
    // Whatever happens below, nothing this test started may be left behind.
    struct Reap {
      platform::Child& app;
      stdfs::path pidfile;
      ~Reap() {
        for (pid_t pid : pids_in(pidfile))
          if (pid > 0 && process_running(pid)) ::kill(pid, SIGKILL);
        if (app.pid() > 0 && process_running(app.pid())) (void)app.kill();
        (void)app.wait();
      }
    } reap{*app, pidfile};

    const stdfs::path sock = home.path() / ".quilm-next" / "ipc.sock";
    ASSERT_TRUE(wait_until([&] { return stdfs::exists(sock); }, kPatience));
    FrontEnd fe(sock);
    for (int i = 0; i < 10; ++i) {
      auto sent = fe.call("send_message", send_args(fmt::format("run-{}", i), s));
      ASSERT_TRUE(sent) << i << ": " << sent.error();
    }
    // Every agent and its grandchild (which left the agent's session) is up.
    ASSERT_TRUE(wait_until([&] { return pids_in(pidfile).size() == 20; }, kPatience));
    const auto pids = pids_in(pidfile);
    for (pid_t pid : pids) ASSERT_TRUE(process_running(pid)) << pid;

    if (ending == 0) {
      auto exit = fe.call("norv_force_exit", Json::object());
      ASSERT_FALSE(exit);
      EXPECT_EQ(exit.error(), "transport: the connection closed") << "the forced exit answers nothing";
    } else {
      ASSERT_TRUE(app->signal(ending));
    }
    auto status = app->wait();
    ASSERT_TRUE(status);
    if (ending == 0) {
      EXPECT_EQ(status->code, 0) << status->text();
    }
    if (ending == SIGTERM) {
      EXPECT_EQ(status->code, 128 + SIGTERM) << status->text();
    }
    if (ending == SIGKILL) {
      EXPECT_EQ(status->signal, SIGKILL) << status->text();
    }
    for (pid_t pid : pids) EXPECT_TRUE(wait_until([pid] { return !process_running(pid); }, kPatience)) << pid;
  }
}

}  // namespace
}  // namespace quilm::app
