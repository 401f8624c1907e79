// The real pi (tests/peers, pinned) as the "pi" engine: `send_message` runs it in RPC mode against
// the scripted model server's chat-completions dialect, with a private home, agent folder and
// login shell, and nothing fetched from the network.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/runtime_asio.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/model_server.h"
#include "engine/adapters/wiring.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "support/processes.h"
#include "support/programs.h"
#include "support/wait.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::CollectingSink;
using quilm::testing::wait_until;

using ::quilm::testing::source_dir;

// The processes whose command line names `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& [pid, cmdline] : quilm::testing::all_cmdlines())
    if (cmdline.find(needle) != std::string::npos && quilm::testing::process_alive(pid)) out.push_back(pid);
  return out;
}

stdfs::path pi_program() {
  return source_dir() / "tests/peers/node_modules/@mariozechner/pi-coding-agent/dist/cli.js";
}

class PiPeer : public ::testing::Test {
 protected:
  quilm::testing::PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  stdfs::path agent_dir = home.root() / "pi-agent";
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::optional<quilm::testing::ScriptedModelServer> model;

  void SetUp() override {
    const stdfs::path pi = pi_program();
    if (!stdfs::exists(pi) || ::access("/usr/bin/node", X_OK) != 0)
      GTEST_SKIP() << "@mariozechner/pi-coding-agent is not installed in tests/peers (scripts/setup) or node "
                      "is missing";
    stdfs::create_directories(ws);
    stdfs::create_directories(agent_dir);
    std::error_code ec;
    stdfs::create_symlink("/usr/bin/node", home.sys_bin() / "node", ec);
    quilm::testing::write_script(home.sys_bin() / "pi", "exec /usr/bin/node '" + pi.string() + "' \"$@\"\n");
    home.env().set("PI_CODING_AGENT_DIR", agent_dir.string());
    home.env().set("PI_OFFLINE", "1");
    home.env().set("SHELL", "/bin/bash");
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "PI_TEST_KEY"})
      home.env().set(v, std::nullopt);
    services.runs = RunRegistry::create();
    services.engine_events = sink;
  }

  void TearDown() override {
    if (services.runs) services.runs->kill_all_runs();
  }

  // The model server with its turns, and pi's models file pointing at it with `api_key`.
  void script(const std::string& turns, const std::string& api_key) {
    model.emplace(home.root(), turns);
    ASSERT_TRUE(model->ok()) << model->error();
    quilm::testing::write_file(agent_dir / "models.json", fmt::format(R"({{"providers": {{"scripted": {{
      "baseUrl": "{}", "api": "openai-completions", "apiKey": "{}",
      "compat": {{"supportsDeveloperRole": false}},
      "models": [{{"id": "m1", "name": "m1", "reasoning": true, "contextWindow": 64000, "maxTokens": 4096}}]}}}}}})",
                                                                      model->base_url(), api_key));
  }

  SendResult send(const std::string& run_id, std::optional<std::string> effort) {
    SendMessageArgs args;
    args.run_id = run_id;
    args.engine = "pi";
    args.workspace_path = ws.string();
    args.prompt = "Say hello";
    args.model = "scripted/m1";
    args.effort = std::move(effort);
    auto r = runtime::block_on(send_message_task(services, args));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(SendResult{});
  }

  std::vector<Json> of_kind(const std::string& run_id, const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& e : sink->of_run(run_id))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
};

// A turn streams its text, reports the model that served it and its effort reaches the model, and
// ends with "done" (pi 0.73 ends a turn with a bare agent_end and keeps waiting on its input), and
// no pi is left. The key is a bare variable name exported only in the login shell's start-up file:
// the model server receives its value.
TEST_F(PiPeer, ARunStreamsAndEndsWithTheKeyFromTheLoginShell) {
  script(R"({"turns":[{"output":[{"type":"message","deltas":["Hel","lo ","there"]}],
    "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}]})",
         "PI_TEST_KEY");
  quilm::testing::write_file(home.home() / ".bash_profile", "export PI_TEST_KEY=pi-login-shell-value\n");
  send("pi-1", "high");
  ASSERT_TRUE(sink->wait_terminal("pi-1", std::chrono::seconds(120)))
      << json::dump(Json(sink->of_run("pi-1")));
  const std::vector<Json> events = sink->of_run("pi-1");
  const std::string all = json::dump(Json(events));
  EXPECT_EQ(events.back()["kind"], "done") << all;
  EXPECT_TRUE(of_kind("pi-1", "error").empty()) << all;
  std::string text;
  for (const Json& e : of_kind("pi-1", "delta")) text += e["data"].get<std::string>();
  EXPECT_EQ(text, "Hello there") << all;
  // The model that served the turn, as the ask bridge recorded it.
  ASSERT_FALSE(of_kind("pi-1", "model").empty()) << all;
  EXPECT_EQ(of_kind("pi-1", "model").back()["data"], "m1") << all;

  const std::vector<Json> requests = model->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer pi-login-shell-value");
  // The run's effort reaches the model. (pi 0.73 announces a thinking level only when a command
  // changes it; the launch gives it on the command line already, so no change is announced.)
  EXPECT_EQ(requests[0]["body"]["reasoning_effort"], "high") << json::dump(requests[0]["body"]);
  EXPECT_TRUE(wait_until([&] { return services.runs->active_run_count() == 0; }));
  EXPECT_TRUE(
      wait_until([&] { return processes_naming(pi_program().string()).empty(); }, std::chrono::seconds(20)))
      << "a pi process is left";
}

}  // namespace
}  // namespace quilm::engine
