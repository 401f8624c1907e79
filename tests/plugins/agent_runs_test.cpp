// A plugin's agent run driven through the IPC socket as the front end drives it: the plugin is
// installed with the install command, its checks refuse what they must, and a granted start runs the
// scripted fake agent through the engine core's run start with its events on "plugin-agent://event".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/engine_runs.h"
#include "app/served_app.h"
#include "core/json.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "engine/support.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "support/files.h"
#include "support/front_end.h"

namespace quilm::plugins {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;

using quilm::testing::FrontEnd;

// Drives plugin agent runs through a front-end client connected to the fixture's socket. The
// fixture connects that client once the base setup has succeeded, and its helpers build installs
// and start arguments. The single test goes in order: install three plugins, try starts that must
// be refused, run one granted start to its end, then interrupt. The order matters because the
// process checks read the launcher's pids, which must be empty after the refusals and hold one
// entry after the granted run.
class PluginAgentRuns : public app::testing::EngineRuns {
 protected:
  void SetUp() override {
    // A fatal failure in the base setup only returns from that function, so without this wrapper
    // the client would still be created.
    ASSERT_NO_FATAL_FAILURE(EngineRuns::SetUp());
    client_ = std::make_unique<FrontEnd>(socket());
  }
  void TearDown() override {
    // The client goes first, while what the base fixture tears down is still there.
    client_.reset();
    EngineRuns::TearDown();
  }
  void install(const std::string& id, const std::string& permission) {
    app::testing::install_plugin(*client_, home_.path(), id, Json::array({permission}));
  }

  // Arguments that pass every check for a granted plugin; each refused case alters one aspect of
  // them. The prompt carries the script's path.
  Json start_args(const std::string& plugin, const stdfs::path& script) {
    return Json{{"pluginId", plugin},
                {"engine", "api"},
                {"prompt", script.string()},
                {"workspacePath", "/tmp"},
                {"requestId", std::string(32, 'c')}};
  }

  std::unique_ptr<FrontEnd> client_;
};

TEST_F(PluginAgentRuns, ChecksRefuseAndAGrantedStartRunsOnThePluginChannel) {
  // Each plugin isolates one check: "off" holds the agent grant, so only its disabled state can
  // refuse it, while "nogrant" stays enabled with a different permission.
  install("vendor.runner", "agent");
  install("nogrant", "storage");
  install("off", "agent");
  ASSERT_TRUE(client_->call("plugin_set_enabled", Json{{"id", "off"}, {"enabled", false}}));
  // The installs reported their progress to the client, ending with a finished event.
  const auto progress = client_->payloads("plugin://install-progress");
  // Fatal because back() on an empty list is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["finished"], true);

  const auto script = home_ / "script";
  // One JSON object per line; their kinds, in this order, are what the plugin channel must deliver
  // below.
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
  // One character short of the required 32, with every character still a valid hex digit, so
  // length alone is at fault.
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
    // Fatal so that error() is read only from a failed call.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_TRUE(launcher_->pids().empty()) << "a refused start starts nothing";

  auto started = client_->call("plugin_agent_start", start_args("vendor.runner", script));
  ASSERT_TRUE(started) << started.error();
  // The plugin id's dot becomes an underscore: "vendor.runner" gives "pa-vendor_runner-" followed
  // by the request id.
  const std::string run_id = "pa-vendor_runner-" + std::string(32, 'c');
  EXPECT_EQ((*started)["runId"], run_id);
  // Events arrive asynchronously, so the envelopes are complete enough to compare only after the
  // terminal one.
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
  // The run has already ended here, and interrupting it must still succeed for its owner.
  auto own = client_->call("plugin_agent_interrupt", Json{{"pluginId", "vendor.runner"}, {"runId", run_id}});
  EXPECT_TRUE(own) << own.error();
}

}  // namespace
}  // namespace quilm::plugins
