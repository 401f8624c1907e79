// Runs through the whole launch road (send_message, preparation, spawn, the stream reader) with the
// provider layer installed and the scripted agent in place of the real programs.
#include <gtest/gtest.h>

#include "agents/agents.h"
#include "core/runtime.h"
#include "core/runtime_asio.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/hermes/hermes.h"
#include "engine/adapters/wiring.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/wait.h"

namespace quilm::agents {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::CollectingSink;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;
using quilm::testing::write_script;

class ProviderRunTest : public ::testing::Test {
 protected:
  PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  engine::EngineServices services = engine::adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();

  void SetUp() override {
    stdfs::create_directories(ws);
    settings::reset_credentials_for_tests(true);
    ASSERT_TRUE(paths::ensure_app_home());
    services.runs = engine::RunRegistry::create();
    services.engine_events = sink;
    install_provider_services(services.hooks);
  }
  void TearDown() override {
    services.runs->kill_all_runs();
    settings::reset_credentials_for_tests(true);
  }

  void sign_in() {
    auto lock = settings::lock_settings();
    settings::AppSettings s = settings::AppSettings::default_record();
    settings::NorvAccount a;
    a.token = "tok";
    a.userId = 42;
    a.keys = {{"first", "orv-key-one-000000000", "orv-key-"},
              {"second", " orv-key-two-0000000 ", "orv-key-"}};
    a.selectedKey = 7;  // past the list: the last key counts
    a.loginAt = "2026-01-01 00:00";
    s.norvAccount = a;
    s.extra["gatewayBaseUrl"] = "http://127.0.0.1:9/v1";
    auto saved = settings::save_settings(s);
    ASSERT_TRUE(saved) << saved.error();
  }

  Result<engine::SendResult> send(std::string engine, std::string run_id, std::string prompt = "hello") {
    engine::SendMessageArgs args;
    args.engine = std::move(engine);
    args.workspace_path = ws.string();
    args.prompt = std::move(prompt);
    args.run_id = std::move(run_id);
    return runtime::block_on(engine::send_message_task(services, args));
  }

  // Files of this process's Hermes prompts in the temporary folder.
  static std::vector<stdfs::path> hermes_query_files() {
    std::vector<stdfs::path> out;
    const std::string prefix = "quilm-hermes-" + std::to_string(::getpid()) + "-";
    for (const auto& e : stdfs::directory_iterator(stdfs::temp_directory_path()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
};

// The selected provider's variables reach the agent's environment; a blocked one does not.
TEST_F(ProviderRunTest, ARunGetsItsProvidersVariables) {
  config::ConfigStore store{provider_files::provider_file_sync()};
  const Json entry = {{"name", "team"},
                      {"env", {{"QUILM_T_PROVIDER_VAR", "from-provider"}, {"LD_PRELOAD", "/evil.so"}}}};
  ASSERT_TRUE(config::upsert_provider(store, "agy", "team", entry));
  ASSERT_TRUE(config::set_current_provider(store, "agy", "team"));

  const stdfs::path out = home.root() / "child-env";
  const stdfs::path script = home.root() / "agy-script";
  write_file(script, "{\"hello\":1}\n");
  home.env().set("QUILM_T_FAKE", QUILM_FAKE_AGENT);
  home.env().set("QUILM_T_SCRIPT", script.string());
  home.env().set("QUILM_T_OUT", out.string());
  write_script(home.sys_bin() / "agy",
               "printf '%s|%s\\n' \"$QUILM_T_PROVIDER_VAR\" \"${LD_PRELOAD:-unset}\" > \"$QUILM_T_OUT\"\n"
               "exec \"$QUILM_T_FAKE\" --script \"$QUILM_T_SCRIPT\"\n");

  auto r = send("agy", "run-provider");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(sink->wait_terminal("run-provider"));
  EXPECT_EQ(slurp(out), "from-provider|unset\n");
}

// A local Hermes run: the prompt goes through a private file that is gone after the run, and the
// agent's lines reach the timeline.
TEST_F(ProviderRunTest, HermesLocalRun) {
  auto unsigned_in = send("hermes", "run-h0");
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error(), "尚未登录Orvane账号：请先在登录页登录后再使用 Hermes 引擎");

  sign_in();
  const stdfs::path out = home.root() / "hermes-seen";
  const stdfs::path script = home.root() / "hermes-script";
  write_file(
      script,
      "{\"type\":\"text\",\"text\":\"hi\"}\n"
      "{\"type\":\"result\",\"session_id\":\" s-1 \",\"tokens\":{\"input\":10,\"output\":5,\"total\":15}}\n");
  home.env().set("QUILM_T_FAKE", QUILM_FAKE_AGENT);
  home.env().set("QUILM_T_SCRIPT", script.string());
  home.env().set("QUILM_T_OUT", out.string());
  // Notes the prompt file's mode and text (the path follows "--query-file").
  write_script(home.sys_bin() / "hermes",
               "while [ $# -gt 0 ]; do if [ \"$1\" = --query-file ]; then f=\"$2\"; fi; shift; done\n"
               "{ stat -c %a \"$f\"; cat \"$f\"; } > \"$QUILM_T_OUT\"\n"
               "exec \"$QUILM_T_FAKE\" --script \"$QUILM_T_SCRIPT\"\n");
  for (const char* tool : {"stat"})
    stdfs::create_symlink(std::string("/usr/bin/") + tool, home.sys_bin() / tool);

  auto r = send("hermes", "run-h1", "what is up");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(sink->wait_terminal("run-h1"));
  EXPECT_EQ(slurp(out), "600\nwhat is up");
  // The run's files go when its reader lets the run go, just after the final event.
  EXPECT_TRUE(quilm::testing::wait_until([] { return hermes_query_files().empty(); }));

  std::vector<std::string> kinds;
  for (const Json& e : sink->of_run("run-h1")) kinds.push_back(e.value("kind", ""));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "delta"), kinds.end()) << Json(kinds).dump();
  EXPECT_EQ(kinds.back(), "done") << Json(kinds).dump();
}

// On a remote workspace the prompt file of the first build is removed at once and the prompt goes
// to the agent's standard input; nothing is left in the temporary folder.
TEST_F(ProviderRunTest, RemoteHermesRunLeavesNoPromptFile) {
  sign_in();
  auto db = db::Db::open(home.root() / "app.db");
  ASSERT_TRUE(db) << db.error();
  {
    auto w = (*db)->writer();
    ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES ('1', ?1, 'r', ?2)",
                           ws.string(),
                           std::string(R"({"wsl":{"host":"127.0.0.1","user":"u","distro":"D"}})")));
  }
  services.db = std::shared_ptr<db::Db>(std::move(*db));
  // A stand-in for ssh: keeps what it is given (the uploaded script, then the run's input) and
  // answers like the agent.
  const stdfs::path seen = home.root() / "ssh-seen";
  home.env().set("QUILM_T_OUT", seen.string());
  write_script(home.sys_bin() / "ssh",
               "cat >> \"$QUILM_T_OUT\"\n"
               "echo '{\"type\":\"result\",\"session_id\":\"r-1\"}'\n");

  auto r = send("hermes", "run-remote", "remote prompt");
  ASSERT_TRUE(r) << r.error();
  // The first build's file is gone before anything starts.
  EXPECT_TRUE(hermes_query_files().empty());
  ASSERT_TRUE(sink->wait_terminal("run-remote"));
  const std::string got = slurp(seen);
  EXPECT_NE(got.find("norv-42"), std::string::npos) << got;
  EXPECT_NE(got.find("remote prompt"), std::string::npos) << got;
  EXPECT_EQ(got.find("quilm-hermes-"), std::string::npos) << got;
}

}  // namespace
}  // namespace quilm::agents
