// Mission runs through the IPC socket: the dispatcher, the engine core's run start, the registry
// and the mission sink, with the scripted fake agent behind the launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>

#include "app/app_state.h"
#include "app/dispatch/mission_commands.h"
#include "app/engine_runs.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "core/env.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/model_server.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "platform/host/host.h"
#include "settings/paths.h"
#include "support/front_end.h"
#include "support/gateway_account.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::app {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::FakeAgentLauncher;
using engine::testing::process_running;
using engine::testing::write_file;
using quilm::testing::FrontEnd;
using quilm::testing::TempDir;
using quilm::testing::wait_until;
using namespace std::chrono_literals;

constexpr auto kPatience = testing::kRunPatience;
// The tests below read this channel and also check that nothing for the same run turns up on
// kEngineEvents, so a run sent to the wrong sink fails twice.
constexpr std::string_view kMissionEvents = "mission-agent://event";

// The fake agent behind a launcher that keeps every request it was handed.
class RecordingLauncher final : public engine::Launcher {
 public:
  explicit RecordingLauncher(std::shared_ptr<FakeAgentLauncher> inner) : inner_(std::move(inner)) {}
  // Runs as a coroutine: the request is copied first because input is moved into the inner
  // launcher on the last line. The inner block releases the mutex before co_await, so the lock is
  // never held while the coroutine is suspended.
  runtime::Task<Result<engine::SendResult>> launch(engine::LaunchInput input) override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(input.request);
    }
    co_return co_await inner_->launch(std::move(input));
  }
  // Hands out a copy made under the lock, so a test can go through it while a launch on another
  // thread adds to the list.
  std::vector<engine::RunRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<FakeAgentLauncher> inner_;
  mutable std::mutex mu_;
  std::vector<engine::RunRequest> requests_;
};

// The engine runs' fixture with the recording launcher in front of its fake agent.
class MissionRuns : public testing::EngineRuns {
 protected:
  // The base SetUp has to come first, since it supplies the served host whose EngineServices is
  // changed here. Runs started afterwards go through the recorder, which passes them on to the
  // same fake agent that launcher_ gives access to.
  void SetUp() override {
    EngineRuns::SetUp();
    served_->host().state<engine::EngineServices>()->launcher = recorder_;
  }
  // The prompt carries the path of the script that the fake agent is to play. There is no runId
  // here: a test that leaves it out gets a generated id, the others add their own.
  Json start_args(const stdfs::path& s) {
    return Json{{"engine", "api"}, {"workspacePath", "/tmp"}, {"prompt", s.string()}};
  }

  // Initialised while the fixture is constructed, before SetUp, so it shares whatever launcher_
  // the base class constructor has put in place.
  std::shared_ptr<RecordingLauncher> recorder_ = std::make_shared<RecordingLauncher>(launcher_);
};

// One JSON event a line: a delta and then the done event that ends the run, so a test can wait for
// a terminal event without interrupting anything.
const char* const kShort = R"({"kind":"delta","data":{"text":"hi"}}
{"kind":"done","data":{"usage":null}}
)";

TEST_F(MissionRuns, StartMakesAMissionIdAndSendsOnTheMissionChannel) {
  const auto s = script("short", kShort);
  FrontEnd fe(served_->socket());
  Json args = start_args(s);
  args["allowedTools"] = {"Read", "Grep"};
  args["model"] = "m1";
  auto sent = fe.call("mission_agent_start", args);
  ASSERT_TRUE(sent) << sent.error();
  const std::string run_id = (*sent)["runId"];
  // The part after the prefix has the form of a version 4 UUID: the third group starts with 4, the
  // fourth with 8, 9, a or b, and the hexadecimal digits are lower case.
  EXPECT_TRUE(std::regex_match(
      run_id, std::regex("mission-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << run_id;
  // Waiting for the end comes before the two envelope checks. Without it, the last envelope could
  // still be the delta, and an empty engine channel would prove little.
  ASSERT_TRUE(fe.until_terminal(run_id, kMissionEvents));
  EXPECT_EQ(fe.envelopes(kMissionEvents, run_id).back()["kind"], "done");
  EXPECT_TRUE(fe.envelopes(quilm::testing::kEngineEvents, run_id).empty());

  // What reached the launcher: the arguments, no permission, nothing else set.
  auto requests = recorder_->requests();
  // One start must give one launch; the assertion also guards the access to requests[0].
  ASSERT_EQ(requests.size(), 1u);
  const engine::RunRequest& r = requests[0];
  EXPECT_EQ(r.engine, "api");
  EXPECT_EQ(r.workspace_path, "/tmp");
  EXPECT_EQ(r.run_id, run_id);
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_FALSE(r.permission);
  // The fields are joined with ||, so a single one that is set makes the expectation fail.
  EXPECT_FALSE(r.effort || r.provider_id || r.session_id || r.image_paths || r.memory_bot);
  EXPECT_TRUE(r.prompt_contributions.empty());
  EXPECT_FALSE(r.native_compact || r.computer_use);
  auto services = served_->host().state<engine::EngineServices>();
  ASSERT_TRUE(services);
  // The run's channel is decided by the sink in the request, so this ties the envelopes seen above
  // to the mission sink of the engine services.
  EXPECT_EQ(r.sink, services->mission_agent_events);
}

// Two layers refuse an id: the mission command looks at the prefix, then the engine core checks
// the characters and whether the id is in use. The different error texts show which layer
// answered.
TEST_F(MissionRuns, RefusedRunIdsStartNothing) {
  const auto s = script("short", kShort);
  const auto hang = script("hang", "@hang\n");
  FrontEnd fe(served_->socket());
  struct Case {
    std::string id;
    std::string error;
  };
  // An empty id that is given counts as a bad id, not as one left out. The third case has the
  // prefix after a line break, which a line by line match would accept; its error shows the break
  // as a backslash and an n. The fourth shows that case matters.
  const Case cases[] = {
      {"chat-1", R"(run id "chat-1" is not a mission run id)"},
      {"", R"(run id "" is not a mission run id)"},
      {"evil\nmission-", R"(run id "evil\nmission-" is not a mission run id)"},
      {"Mission-x", R"(run id "Mission-x" is not a mission run id)"},
  };
  for (const Case& c : cases) {
    Json args = start_args(s);
    args["runId"] = c.id;
    EXPECT_EQ(fe.call("mission_agent_start", args), Result<Json>(fail(c.error)));
  }
  // None of the four refusals got as far as the launcher, so no agent was started for them.
  EXPECT_TRUE(recorder_->requests().empty());
  // Past the prefix, the engine core's own checks, unchanged.
  Json accented = start_args(s);
  accented["runId"] = "mission-é";
  EXPECT_EQ(fe.call("mission_agent_start", accented), Result<Json>(fail("invalid run id")));
  // The hanging script keeps mission-x active, so the second start with the same arguments meets
  // an id in use. With the short script the first run could be over by then.
  Json first = start_args(hang);
  first["runId"] = "mission-x";
  ASSERT_TRUE(fe.call("mission_agent_start", first));
  EXPECT_EQ(fe.call("mission_agent_start", first), Result<Json>(fail("run id already active")));
  // The one request is that of the first mission-x start; neither the accented id nor the
  // duplicate was handed on.
  EXPECT_EQ(recorder_->requests().size(), 1u);
}

// The same script runs once as a chat and once as a mission, so the two differ in id and command,
// not in what the agent does.
TEST_F(MissionRuns, InterruptStopsOnlyMissionRuns) {
  const auto hang = script("hang", "{\"kind\":\"delta\",\"data\":{\"text\":\"working\"}}\n@hang\n");
  FrontEnd fe(served_->socket());

  // A chat run, whose id the mission workbench does not own.
  auto chat = fe.call("send_message", Json{{"engine", "api"},
                                           {"workspacePath", "/tmp"},
                                           {"prompt", hang.string()},
                                           {"promptContributions", Json::array()},
                                           {"runId", "chat-1"}});
  ASSERT_TRUE(chat) << chat.error();
  Json args = start_args(hang);
  args["runId"] = "mission-live";
  ASSERT_TRUE(fe.call("mission_agent_start", args));
  // The launches follow one another, the chat first: pids[0] is the chat agent and pids[1] the
  // mission agent. The checks at the end depend on this order.
  const auto pids = launcher_->pids();
  ASSERT_EQ(pids.size(), 2u);

  EXPECT_EQ(fe.call("mission_agent_interrupt", Json{{"runId", "chat-1"}}),
            Result<Json>(fail(R"(run id "chat-1" not owned by the mission workbench)")));
  // Three outcomes are kept apart: an id without the prefix is an error, a mission id with no live
  // run answers false, and a live one answers true.
  EXPECT_EQ(fe.call("mission_agent_interrupt", Json{{"runId", "mission-idle"}}), Result<Json>(false));
  EXPECT_EQ(fe.call("mission_agent_interrupt", Json{{"runId", "mission-live"}}), Result<Json>(true));
  ASSERT_TRUE(fe.until_terminal("mission-live", kMissionEvents));
  // Both ids are asked about and a list with chat-1 alone comes back. The terminal event is
  // awaited first, so that the mission run has had its end.
  EXPECT_EQ(fe.call("live_runs", Json{{"runIds", {"chat-1", "mission-live"}}}), Result<Json>(Json{"chat-1"}));
  EXPECT_TRUE(wait_until([&] { return !process_running(pids[1]); }, kPatience)) << "the mission agent ended";
  EXPECT_TRUE(process_running(pids[0])) << "the chat agent goes on";
  // A run that has ended is treated like one that never was: false, not an error.
  EXPECT_EQ(fe.call("mission_agent_interrupt", Json{{"runId", "mission-live"}}), Result<Json>(false));
}

// The api engine's own run, no stand-in launcher: the gateway is the scripted model server.
TEST(MissionApiRun, EndsDoneOnTheMissionChannel) {
  TempDir home;
  // HOME is set before the paths are reset and before the settings file is written, so the host
  // started below works inside the temporary folder.
  env::set("HOME", home.path().string());
  paths::reset_for_tests();
  const auto ws = home / "ws";
  stdfs::create_directories(ws);
  stdfs::create_directories(home / ".quilm-next");
  // The reply comes in two deltas, "mission " and "done", so the joined text also shows that their
  // order is kept. The server must be up before the settings are written, as they contain its base
  // URL.
  quilm::testing::ScriptedModelServer model(
      home.path(), R"({"turns":[{"output":[{"type":"message","deltas":["mission ","done"]}]}]})");
  ASSERT_TRUE(model.ok()) << model.error();
  write_file(home / ".quilm-next" / "settings.json",
             quilm::testing::gateway_settings(model.base_url(), "sk-mission"));
  {
    testing::ServedHost served(home.path());
    // The application state is put on the host before start() lets a front end connect and send
    // commands.
    auto state = manage_app_state(served.host(), nullptr);
    served.start();
    FrontEnd fe(served.socket());
    auto sent = fe.call(
        "mission_agent_start",
        Json{{"engine", "api"}, {"workspacePath", ws.string()}, {"prompt", "go"}, {"model", "gem-3-flash"}});
    ASSERT_TRUE(sent) << sent.error();
    const std::string run_id = (*sent)["runId"];
    auto end = fe.terminal(run_id, kMissionEvents);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["kind"], "done") << *end;
    std::string text;
    // Here the data of a delta is the text itself, while the events in kShort hold an object with
    // a text field.
    for (const Json& e : fe.envelopes(kMissionEvents, run_id))
      if (e["kind"] == "delta") text += e["data"].get<std::string>();
    EXPECT_EQ(text, "mission done");
    EXPECT_TRUE(fe.envelopes(quilm::testing::kEngineEvents, run_id).empty());
    // Ends whatever still runs while the host and its state exist; both go away at the close of
    // this block, before the environment is restored.
    state->engine_runs->kill_all_runs();
  }
  // The overlay is undone first and the paths after it, so later tests do not go on using the
  // temporary home.
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

// The bare prefix passes, and so does an id ending in a line break: what follows the prefix is
// left to the engine core's check, as with the accented id above. A missing hyphen, other case or
// a leading space fails.
TEST(MissionRunIds, PrefixIsBytes) {
  EXPECT_TRUE(mission::is_mission_run_id("mission-"));
  EXPECT_TRUE(mission::is_mission_run_id("mission-x\n"));
  EXPECT_FALSE(mission::is_mission_run_id("mission"));
  EXPECT_FALSE(mission::is_mission_run_id("MISSION-x"));
  EXPECT_FALSE(mission::is_mission_run_id(" mission-x"));
}

}  // namespace
}  // namespace quilm::app
