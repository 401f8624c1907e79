// A plugin's agent run driven through the IPC socket as the front end drives it: the plugin is
// installed with the install command, its checks refuse what they must, and a granted start runs the
// scripted fake agent through the engine core's run start with its events on "plugin-agent://event".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_state.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "core/env.h"
#include "core/json.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "engine/support.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "settings/paths.h"
#include "support/files.h"
#include "support/front_end.h"
#include "support/temp_dir.h"

namespace quilm::plugins {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::FakeAgentLauncher;
using quilm::testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

using quilm::testing::write;

using quilm::testing::FrontEnd;

class PluginAgentRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_.path().string());
    paths::reset_for_tests();
    served_ = std::make_unique<app::testing::ServedHost>(home_.path());
    state_ = app::manage_app_state(served_->host(), nullptr);
    served_->host().state<engine::EngineServices>()->launcher = launcher_;
    served_->start();
    client_ = std::make_unique<FrontEnd>(served_->socket());
  }
  void TearDown() override {
    client_.reset();
    state_->engine_runs->kill_all_runs();
    EXPECT_TRUE(launcher_->wait_idle(kPatience));
    served_.reset();
    state_.reset();
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }

  void install(const std::string& id, const std::string& permissions) {
    const auto pkg = home_ / ("pkg-" + id);
    write(pkg / "manifest.json", R"({"id":")" + id +
                                     R"(","name":"P","version":"1.0.0","tier":"declarative","permissions":)" +
                                     permissions + "}");
    auto r = client_->call("plugin_install_from_path", Json{{"path", pkg.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["id"], id);
  }

  Json start_args(const std::string& plugin, const stdfs::path& script) {
    return Json{{"pluginId", plugin},
                {"engine", "api"},
                {"prompt", script.string()},
                {"workspacePath", "/tmp"},
                {"requestId", std::string(32, 'c')}};
  }

  TempDir home_;
  std::shared_ptr<FakeAgentLauncher> launcher_ = std::make_shared<FakeAgentLauncher>();
  std::unique_ptr<app::testing::ServedHost> served_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<FrontEnd> client_;
};

TEST_F(PluginAgentRuns, ChecksRefuseAndAGrantedStartRunsOnThePluginChannel) {
  install("vendor.runner", R"(["agent"])");
  install("nogrant", R"(["storage"])");
  install("off", R"(["agent"])");
  ASSERT_TRUE(client_->call("plugin_set_enabled", Json{{"id", "off"}, {"enabled", false}}));
  // The installs reported their progress to the client, ending with a finished event.
  const auto progress = client_->payloads("plugin://install-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["finished"], true);

  const auto script = home_ / "script";
  write(script, R"({"kind":"session","data":"sess-p"}
{"kind":"delta","data":{"text":"hi"}}
{"kind":"done","data":{"usage":null}}
)");
  struct Case {
    const char* what;
    Json args;
    std::string error;
  };
  Json bad_request = start_args("vendor.runner", script);
  bad_request["requestId"] = std::string(31, 'c');
  Json read_only_claude = start_args("vendor.runner", script);
  read_only_claude["engine"] = "claude";
  read_only_claude["readOnly"] = true;
  const Case cases[] = {
      {"unknown plugin", start_args("ghost", script), "ghost: plugin is not installed"},
      {"disabled", start_args("off", script), "off: plugin is disabled"},
      {"no agent grant", start_args("nogrant", script), "nogrant: missing agent grant"},
      {"hostile id", start_args("../x", script), "../x: plugin is not installed"},
      {"bad request id", bad_request, "requestId must contain exactly 32 ASCII hexadecimal characters"},
      {"read-only claude", read_only_claude,
       "engine claude does not support isolated plugin read-only runs; only Pi and audited local Codex "
       "planning "
       "are supported"},
  };
  for (const auto& c : cases) {
    auto r = client_->call("plugin_agent_start", c.args);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_TRUE(launcher_->pids().empty()) << "a refused start starts nothing";

  auto started = client_->call("plugin_agent_start", start_args("vendor.runner", script));
  ASSERT_TRUE(started) << started.error();
  const std::string run_id = "pa-vendor_runner-" + std::string(32, 'c');
  EXPECT_EQ((*started)["runId"], run_id);
  ASSERT_TRUE(client_->until_terminal(run_id, "plugin-agent://event"));
  std::vector<std::string> kinds;
  for (const Json& e : client_->envelopes("plugin-agent://event", run_id))
    kinds.push_back(e["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"session", "delta", "done"}));
  EXPECT_TRUE(client_->envelopes("engine://event", run_id).empty())
      << "plugin runs stay off the chat channel";
  EXPECT_EQ(launcher_->pids().size(), 1u);

  // A plugin may interrupt only its own runs.
  auto foreign =
      client_->call("plugin_agent_interrupt", Json{{"pluginId", "vendor.runner"}, {"runId", "run-x"}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "vendor.runner: run id run-x not owned by this plugin");
  auto own = client_->call("plugin_agent_interrupt", Json{{"pluginId", "vendor.runner"}, {"runId", run_id}});
  EXPECT_TRUE(own) << own.error();
}

}  // namespace
}  // namespace quilm::plugins
