// The real agents start our memory server from the entries our launchers write: Codex's app server
// from the session command's overrides, Claude from the MCP configuration entry. Each runs in a
// temporary HOME; neither needs a model or the network for this.
#include <gtest/gtest.h>
#include <unistd.h>

#include "child.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/claude/claude.h"
#include "engine/adapters/wiring.h"
#include "engine/run_start.h"
#include "support.h"

namespace quilm::memory {
namespace {

using testing::base_env;
using testing::Child;
using testing::Home;
using testing::peers_dir;
using testing::program_path;

// What the application's services hand the launchers: the unbound entry of quilm-next.
engine::EngineServices memory_services_of_app() {
  engine::EngineServices s;
  engine::adapters::install(s);
  // Set after install so that this entry is the one that stands. It names no bot; the launchers
  // have to add --bot-id from the run's memory_bot, which is what both tests below depend on.
  s.memory_server = [] {
    return Result<engine::McpServerSpec>(
        engine::McpServerSpec{"quilm-memory", program_path(), {"--memory-mcp"}, {}});
  };
  return s;
}

// access returns 0 when the file exists and may be executed. Anything else counts as missing, so a
// peer without its execute bit skips the test instead of failing it.
bool peer_missing(const std::string& name) {
  return ::access((peers_dir() + "/node_modules/.bin/" + name).c_str(), X_OK) != 0;
}

TEST(MemoryServerPeers, CodexAppServerStartsTheBoundServer) {
  if (peer_missing("codex")) GTEST_SKIP() << "the codex peer is not installed (scripts/setup installs it)";
  Home h;
  // CODEX_HOME points at this folder and the thread runs in ws, so both are made before the agent
  // starts.
  std::filesystem::create_directories(h.dir.path() / ".codex");
  std::filesystem::create_directories(h.dir.path() / "ws");
  const engine::EngineServices services = memory_services_of_app();  // the engine keeps a reference
  engine::CodexEngine codex;
  codex.use_services(services);
  engine::RunSpec spec;
  spec.cwd = (h.dir.path() / "ws").string();
  spec.memory_bot = "bot-1";
  auto cmd = codex.build_session_command(spec, peers_dir() + "/node_modules/.bin/codex");
  ASSERT_TRUE(cmd) << cmd.error();
  // The command must leave the variable alone: the binding has to reach the server through the
  // arguments.
  EXPECT_EQ(cmd->env_change("QUILM_MEMORY_BOT"), std::nullopt);

  // Just the argument list of the built command is used, with the clean test environment in place
  // of the command's own changes. The memory server therefore has to be described completely by
  // the arguments.
  Child agent(cmd->argv(), base_env(h.dir.path(), {{"CODEX_HOME", (h.dir.path() / ".codex").string()}}));
  agent.send(
      R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"t","title":"t","version":"1"}}})");
  // The reply to initialize is not read here; the loop below passes over it like any other line
  // that is not a startup status.
  agent.send(R"({"method":"initialized"})");
  agent.send(json::dump(Json{{"method", "thread/start"}, {"id", 1}, {"params", {{"cwd", spec.cwd}}}}));
  std::string status;
  std::optional<Json> failure;
  // Reads until quilm-memory reports something other than "starting", or until the output ends.
  // Lines that do not parse, other methods and other servers are skipped. The last status seen is
  // kept, so output that ends early shows "starting" or an empty string in the failure.
  while (auto line = agent.read_line()) {
    auto msg = json::parse(*line);
    if (!msg || !msg->is_object() || msg->value("method", "") != "mcpServer/startupStatus/updated") continue;
    const Json& p = (*msg)["params"];
    if (p.value("name", "") != "quilm-memory") continue;
    status = p.value("status", "");
    if (status != "starting") {
      // Holds the parameters of the final status whether it is "ready" or not; they are printed
      // only when the expectation below fails.
      failure = p;
      break;
    }
  }
  EXPECT_EQ(status, "ready") << (failure ? failure->dump() : "") << agent.stderr_text().substr(0, 2000);
  agent.finish();
}

TEST(MemoryServerPeers, ClaudeConnectsToTheLaunchersEntry) {
  if (peer_missing("claude")) GTEST_SKIP() << "the claude peer is not installed (scripts/setup installs it)";
  Home h;
  const std::filesystem::path project = h.dir.path() / "proj";
  std::filesystem::create_directories(project);
  engine::RunSpec spec;
  spec.cwd = project.string();
  spec.memory_bot = "bot-1";
  auto servers = engine::claude::run_mcp_servers(spec, memory_services_of_app());
  ASSERT_TRUE(servers) << servers.error();
  // Stops the test unless there is exactly one server, as the lines below use element 0.
  ASSERT_EQ(servers->size(), 1u);
  Json entry = engine::claude::mcp_server_json(servers->at(0));
  EXPECT_EQ(entry["args"], Json::parse(R"(["--memory-mcp","--bot-id","bot-1"])"));
  // An empty environment is left out of the entry rather than written as an empty object.
  EXPECT_FALSE(entry.contains("env"));

  // Onboarding and the folder's trust question are recorded as settled, so the run does not depend
  // on a dialog. The project key must be the same path string that the shell changes into.
  Json config = {{"hasCompletedOnboarding", true},
                 {"mcpServers", {{servers->at(0).name, entry}}},
                 {"projects",
                  {{project.string(), {{"hasTrustDialogAccepted", true}, {"allowedTools", Json::array()}}}}}};
  quilm::testing::write(h.dir.path() / ".claude.json", json::dump(config));
  // `claude mcp list` reads the project of its working folder: run it there through the shell.
  Child agent({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" mcp list", "sh", project.string(),
               peers_dir() + "/node_modules/.bin/claude"},
              base_env(h.dir.path(),
                       {{"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}));
  agent.close_stdin();
  std::string out;
  while (auto line = agent.read_line()) out += *line + "\n";
  // The output is read to its end first, so the child cannot block on a full pipe while its exit
  // is awaited.
  EXPECT_EQ(agent.finish(), 0) << agent.stderr_text();
  // The line joins the entry's name, command and arguments with the outcome, so one search shows
  // that the launcher's entry was read unchanged and that the server answered.
  EXPECT_NE(out.find("quilm-memory: " + program_path() + " --memory-mcp --bot-id bot-1 - ✔ Connected"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace quilm::memory
