// The model catalogues with real processes: stand-in engine programs, the scripted ACP agent, the
// real Claude program file, the remote scripts run by bash, and the command itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "agents/engine_models.h"
#include "agents/provider_files.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/acp/acp_peer.h"
#include "engine/timed_child.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "settings/settings_fixture.h"
#include "support/files.h"
#include "support/sshd.h"
#include "support/wait.h"

namespace quilm::models {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quilm::testing::wait_until;

// Keeps the order of the list, so comparisons made with it also check which model comes first.
std::vector<std::string> model_ids(const std::vector<EngineModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Base for the catalogue tests. Probe answers outlive a single call, so the caches are emptied
// before and after each test; otherwise one test could be answered with another's models.
class ModelCatalogs : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    reset_probe_caches_for_tests();
    // A value inherited from the developer's shell could point Claude's configuration outside the
    // temporary home.
    env::set("CLAUDE_CONFIG_DIR", std::nullopt);
  }
  void TearDown() override {
    reset_probe_caches_for_tests();
    SettingsTest::TearDown();
  }
  // An executable shell script in the temporary home.
  stdfs::path script(const std::string& name, const std::string& body) {
    // Using a name again replaces the earlier script, as the case loop below does with "cli". The
    // mode is set after writing because a newly written file is not executable.
    const stdfs::path p = home.path() / "bin" / name;
    stdfs::create_directories(p.parent_path());
    quilm::testing::write(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Loads, changes and saves under one lock, so keys set by earlier calls stay and a key of the
  // same name is replaced. A failed ASSERT ends this helper, not the calling test.
  void settings_extra(const Json& extra) {
    auto lock = settings::lock_settings();
    auto s = settings::load_settings();
    ASSERT_TRUE(s) << s.error();
    for (auto it = extra.begin(); it != extra.end(); ++it) s->extra[it.key()] = it.value();
    ASSERT_TRUE(settings::save_settings(*s));
  }
};

TEST_F(ModelCatalogs, ModelCommandSucceedsOnlyOnExitZero) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expect;
  };
  // The exit status decides, not the output: the second program prints valid JSON and is still
  // refused because it exits with 1. In the third, octal 377 is the byte 0xFF, which is never
  // valid in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The expected text is split in two
  // so that the "b" is not read as one more hex digit of \xBD.
  const std::vector<Case> cases = {
      {"prints and exits 0", "echo \"$1 $2\"\n", "debug models\n"},
      {"a valid list with exit 1", "echo '{\"models\":[]}'\nexit 1\n", std::nullopt},
      {"invalid UTF-8 replaced", "printf 'a\\377b'\n",
       "a\xEF\xBF\xBD"
       "b"},
      {"killed by a signal", "kill -9 $$\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path p = script("cli", c.body);
    auto out = runtime::block_on(run_model_cli(p.string(), {"debug", "models"}));
    if (c.expect) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, *c.expect);
    } else {
      EXPECT_FALSE(out);
    }
  }
  // A program that does not exist is reported as an error value too, not as an exception.
  EXPECT_FALSE(runtime::block_on(run_model_cli((home.path() / "nothing").string(), {})));
}

TEST_F(ModelCatalogs, CommandChecksTheEngineFirst) {
  auto db = db::Db::open(paths::app_db_path());
  ASSERT_TRUE(db) << db.error();
  auto unknown = runtime::block_on(list_engine_models(**db, "hermes", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown engine: hermes");
  config::ConfigStore store{provider_files::provider_file_sync()};
  // The switch is stored through the config store, and list_engine_models must see it on its next
  // call. It is turned on again further down so that both answers can be compared.
  auto off = config::set_engine_enabled(store, "grok", false);
  ASSERT_TRUE(off) << off.error();
  auto disabled = runtime::block_on(list_engine_models(**db, "grok", std::nullopt));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), "engine grok is disabled");
  // The catalogue beneath the switch answers for it all the same (plugins may ask).
  auto beneath = runtime::block_on(engine_catalog(**db, "grok", std::nullopt));
  ASSERT_TRUE(beneath) << beneath.error();
  ASSERT_TRUE(config::set_engine_enabled(store, "grok", true));
  auto on = runtime::block_on(list_engine_models(**db, "grok", std::nullopt));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*beneath, *on) << "the same catalogue with the engine off as on";

  // api without an account or a kept list: empty, both flags false.
  auto api = runtime::block_on(list_engine_models(**db, "api", std::nullopt));
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(json::dump(to_json(*api)), R"({"models":[],"authoritative":false,"remote":false})");

  // codex through its program and its config.toml.
  const stdfs::path codex = script(
      "codex",
      R"(echo '{"models":[{"slug":"gpt-a","visibility":"list"},{"slug":"gpt-b","visibility":"list"}]}')"
      "\n");
  const stdfs::path codex_home = home.path() / "codex-home";
  stdfs::create_directories(codex_home);
  // The program lists gpt-b second, but the configured model is moved to the front, giving gpt-b,
  // gpt-a. With gpt-a configured, the check could not tell this from the program's own order.
  quilm::testing::write(codex_home / "config.toml", "model = \"gpt-b\"\n");
  env::set("CODEX_HOME", codex_home.string());
  settings_extra({{"codexBin", codex.string()}});
  // The workspace folder does not exist, and the listing must succeed all the same.
  auto listed = runtime::block_on(list_engine_models(**db, "codex", "/not/a/workspace"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(model_ids(listed->models), (std::vector<std::string>{"gpt-b", "gpt-a"}));
  EXPECT_TRUE(listed->authoritative);
  EXPECT_FALSE(listed->remote);
}

TEST_F(ModelCatalogs, ApiListIsKeptInTheSettings) {
  std::atomic<int> fetches{0};
  // ids is captured by value because the returned function outlives this call's parameter. fetches
  // is captured by reference so that all the fetchers share one count.
  auto fetch_of = [&](std::vector<std::string> ids) -> GatewayModelFetch {
    return [&fetches, ids](const std::string& key) {
      EXPECT_EQ(key, "sk-1");
      ++fetches;
      return ids;
    };
  };
  auto first = runtime::block_on(api_catalog("sk-1", fetch_of({" b ", "", "a", " b "})));
  // Of the four ids fetched, the empty one and the second " b " are dropped, while the spaces
  // around "b" stay. The settings keep the raw list of four, so this filtering happens when the
  // catalogue is made and not when the list is stored.
  EXPECT_EQ(model_ids(first.models), (std::vector<std::string>{" b ", "a"}));
  EXPECT_FALSE(first.authoritative);
  EXPECT_EQ(settings::load_settings()->customModels.at("api"),
            (std::vector<std::string>{" b ", "", "a", " b "}));
  // An empty answer keeps the list; no key uses it without asking.
  auto second = runtime::block_on(api_catalog("sk-1", fetch_of({})));
  EXPECT_EQ(model_ids(second.models), (std::vector<std::string>{" b ", "a"}));
  auto third = runtime::block_on(api_catalog(std::nullopt, fetch_of({"never"})));
  EXPECT_EQ(model_ids(third.models), (std::vector<std::string>{" b ", "a"}));
  // The first two calls asked the gateway. The third had no key, so its fetcher was not called and
  // "never" does not appear.
  EXPECT_EQ(fetches.load(), 2);
  // A fetch that throws counts as empty.
  GatewayModelFetch throwing = [](const std::string&) -> std::vector<std::string> {
    throw std::runtime_error("x");
  };
  // Two models means that the kept list answered after the exception, just as it did after the
  // empty answer.
  EXPECT_EQ(runtime::block_on(api_catalog("sk-1", throwing)).models.size(), 2u);
}

TEST_F(ModelCatalogs, PiTriesItsFormsInOrderAndAddsTheModelsFile) {
  const stdfs::path log = home.path() / "pi-args.log";
  const stdfs::path pi =
      script("pi", "echo \"$*\" >> " + log.string() +
                       "\n"
                       "case \"$*\" in\n"
                       "  'models --json') echo broken; exit 1;;\n"
                       "  '--list-models --no-extensions') exit 0;;\n"
                       "  '--list-models') printf 'provider model context\\nanthropic claude-x 200K\\n';;\n"
                       "esac\n");
  settings_extra({{"piBin", pi.string()}});
  stdfs::create_directories(home.path() / ".pi" / "agent");
  // claude-x is already in the program's table, so the models file must not add it a second time.
  // claude-mine is new and goes after the listed one.
  quilm::testing::write(
      home.path() / ".pi" / "agent" / "models.json",
      R"({"providers":{"anthropic":{"models":[{"id":"claude-x"},{"id":"claude-mine","name":"Mine"}]}}})");
  auto c = runtime::block_on(pi_catalog("pi"));
  EXPECT_TRUE(c.authoritative);
  EXPECT_EQ(model_ids(c.models), (std::vector<std::string>{"anthropic/claude-x", "anthropic/claude-mine"}));
  // The table's "200K" is read as 200 times 1000, not 200 times 1024.
  EXPECT_EQ(c.models[0].context_window, 200000u);
  // Each form is tried when the one before gave nothing usable: the first exits with 1 after
  // printing "broken", the second exits with 0 but prints nothing, and the third prints the table.
  EXPECT_EQ(quilm::fs::read_file(log).value_or(""),
            "models --json\n--list-models --no-extensions\n--list-models\n");
}

TEST_F(ModelCatalogs, BuiltInListsWhenTheProgramFails) {
  const stdfs::path failing = script("failing", "exit 3\n");
  settings_extra(
      {{"agyBin", failing.string()}, {"opencodeBin", failing.string()}, {"codebuddyBin", failing.string()}});
  // A failing program does not make the catalogue fail. The call still returns a list, and for
  // codebuddy the authoritative flag tells the fixed list from one read from the program.
  EXPECT_EQ(runtime::block_on(agy_catalog()).models, agy::fixed_models());
  EXPECT_EQ(runtime::block_on(opencode_catalog()).models, opencode::fixed_models());
  auto cb = runtime::block_on(codebuddy_catalog());
  EXPECT_FALSE(cb.authoritative);
  EXPECT_EQ(cb.models, codebuddy::fixed_models());
  // The ids are taken from the parentheses of a sentence the program prints. This call follows a
  // failed one without a cache reset, so it also shows that the fallback list was not kept.
  const stdfs::path help = script("codebuddy", "echo 'Currently supported: (glm-5.3, hy3)'\n");
  settings_extra({{"codebuddyBin", help.string()}});
  auto listed = runtime::block_on(codebuddy_catalog());
  EXPECT_TRUE(listed.authoritative);
  EXPECT_EQ(model_ids(listed.models), (std::vector<std::string>{"glm-5.3", "hy3"}));
}

// ---- probes ----

TEST_F(ModelCatalogs, QoderRefusesTheLauncherCachesPerEngineAndBoundsTheProbe) {
  // Counts how often the probe really runs, which is how the checks below tell a cached answer
  // from a fresh one.
  std::atomic<int> probes{0};
  // A coroutine lambda reaches its captures through the closure object and not through its own
  // frame, so the closure must stay alive until the task has finished.
  QoderProbe probe = [&probes](std::string, std::string folder) -> runtime::Task<Result<Json>> {
    ++probes;
    EXPECT_FALSE(folder.empty());
    co_return Json::parse(
        R"({"models":{"currentModelId":"m2","availableModels":[{"modelId":"m1"},{"modelId":"m2"}]}})");
  };
  auto launcher = runtime::block_on(qoder_catalog("qoder", "/opt/Qoder/qoder.exe", probe, 20s));
  ASSERT_FALSE(launcher);
  EXPECT_EQ(launcher.error(), "qoderBin must point to qodercli, not the Qoder IDE launcher (`qoder`)");
  // The launcher's name is refused before any probe starts.
  EXPECT_EQ(probes.load(), 0);

  auto first = runtime::block_on(qoder_catalog("qoder", "/usr/bin/qodercli", probe, 20s));
  ASSERT_TRUE(first) << first.error();
  // The probe lists m1 first but names m2 as the current model, so m2 is moved to the front.
  EXPECT_EQ(model_ids(first->models), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(first->models[0].provider, "qoder");
  // The cache answers, even for the launcher's name; qoder-cn has its own entry.
  auto cached = runtime::block_on(qoder_catalog("qoder", "/opt/Qoder/qoder.exe", probe, 20s));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->models, first->models);
  // Still 1: the path is not part of the cache's key, and the lookup comes before the check of the
  // launcher's name. Changing the program path therefore does not by itself bring a new probe.
  EXPECT_EQ(probes.load(), 1);
  ASSERT_TRUE(runtime::block_on(qoder_catalog("qoder-cn", "/usr/bin/qoderclicn", probe, 20s)));
  EXPECT_EQ(probes.load(), 2);

  // A probe past the bound is dropped (its frame destroyed) before the answer.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // Lives in the probe's coroutine frame, so its destructor runs when that frame is destroyed,
  // even though the body never gets past the sleep. The shared pointer keeps the flag readable
  // after the frame is gone.
  struct Flag {
    std::shared_ptr<std::atomic<bool>> f;
    ~Flag() { *f = true; }
  };
  QoderProbe slow = [dropped](std::string, std::string) -> runtime::Task<Result<Json>> {
    Flag flag{dropped};
    // Stands for a probe that never answers: the bound must cancel it long before the hour ends.
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return Json::object();
  };
  // Without this the answer kept for "qoder" above would be returned and the slow probe would
  // never start.
  reset_probe_caches_for_tests();
  auto timed_out = runtime::block_on(qoder_catalog("qoder", "/usr/bin/qodercli", slow, 50ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Qoder 模型目录探测超时");
  // Read straight after the call has returned, with no waiting: the frame must already be gone by
  // then, not merely be due for destruction later.
  EXPECT_TRUE(dropped->load());
  QoderProbe failing = [](std::string, std::string) -> runtime::Task<Result<Json>> {
    // The probe's own error must reach the caller unchanged. That it shows up here also proves
    // that the timeout before it was not cached, since the caches are not reset in between.
    co_return fail("rpc:-32000:session/new: login first");
  };
  auto failed = runtime::block_on(qoder_catalog("qoder", "/usr/bin/qodercli", failing, 20s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "rpc:-32000:session/new: login first");
}

class MiniMaxProbe : public ModelCatalogs {
 protected:
  void SetUp() override {
    ModelCatalogs::SetUp();
    // A skip in SetUp keeps the test body from running, so the tests need no check of their own.
    if (!quilm::testing::acp_peer_installed()) GTEST_SKIP() << "node and the ACP SDK peer are not installed";
  }
  // The scripted agent as the MiniMax program.
  stdfs::path agent(const std::string& name, const Json& script_json) {
    // The agent's behaviour is plain data: the JSON written here says what it answers to a new
    // session, which steps it takes first and which calls fail. Script and log are named after the
    // agent, so several can exist in one test.
    const stdfs::path s = home.path() / (name + ".json");
    quilm::testing::write(s, json::dump(script_json));
    const stdfs::path log = home.path() / (name + ".log");
    // With exec, node takes over the shell's process, so no shell is left between the catalogue
    // and the agent when it is stopped. "$@" passes on whatever arguments the catalogue adds.
    return script(name, "exec " + quilm::testing::acp_node_program()->string() + " " +
                            quilm::testing::acp_agent_script().string() + " --script " + s.string() +
                            " --log " + log.string() + " \"$@\"\n");
  }
  // Reads the pid from the first line of the agent's log. No log, a line that is not JSON or one
  // without a pid gives nullopt. With no newline yet, find returns npos and substr takes the whole
  // text.
  std::optional<int> agent_pid(const std::string& name) {
    auto text = quilm::fs::read_file(home.path() / (name + ".log"));
    if (!text) return std::nullopt;
    auto first = json::parse(text->substr(0, text->find('\n')));
    if (!first || !first->contains("pid")) return std::nullopt;
    return first->at("pid").get<int>();
  }
};

// The current model is placed second on purpose, so that moving it to the front can be seen.
// "m:minimax:M3" becomes the id "minimax/M3", and the name "M2 · fast" is cut to "M2".
const Json kModelOptions = Json::parse(R"({"configOptions":[{"id":"model","currentValue":"m:minimax:M3",
    "options":[{"value":"m:minimax:M2","name":"M2 · fast"},{"value":"m:minimax:M3","name":"M3"}]}]})");

TEST_F(MiniMaxProbe, AdvertisedModelsAreKept) {
  const stdfs::path program = agent("mcode", {{"newSession", kModelOptions}});
  auto first = runtime::block_on(minimax_catalog(program.string(), 20s));
  EXPECT_TRUE(first.authoritative);
  EXPECT_EQ(first.models,
            (std::vector<EngineModel>{EngineModel{.id = "minimax/M3", .name = "M3", .provider = "minimax"},
                                      EngineModel{.id = "minimax/M2", .name = "M2", .provider = "minimax"}}));
  auto pid = agent_pid("mcode");
  ASSERT_TRUE(pid);
  // The entry in /proc may remain for a moment after the catalogue has answered, so this polls
  // instead of looking once.
  EXPECT_TRUE(wait_until([&] { return !stdfs::exists("/proc/" + std::to_string(*pid)); }));
  // Kept: a program that cannot start is not asked.
  auto second = runtime::block_on(minimax_catalog((home.path() / "gone").string(), 20s));
  // The program path does not exist, so an equal catalogue can only have come from the cache.
  EXPECT_EQ(second, first);
}

TEST_F(MiniMaxProbe, ASlowProbeGivesTheBuiltInListAndLeavesNoProcess) {
  const stdfs::path slow =
      agent("slow", {{"newSession", kModelOptions}, {"newSessionSteps", Json::array({{{"sleep", 25000}}})}});
  // The limit must leave a loaded machine time to start node and reach the agent's 25 s sleep.
  auto c = runtime::block_on(minimax_catalog(slow.string(), 6s));
  EXPECT_FALSE(c.authoritative);
  EXPECT_EQ(c.models, minimax::fixed_models());
  auto pid = agent_pid("slow");
  // Shows that the agent really started and wrote its log. Without a pid the check that no process
  // is left would have nothing to look for.
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return !stdfs::exists("/proc/" + std::to_string(*pid)); }));
  // Nothing was kept: the next call probes again.
  const stdfs::path quick = agent("quick", {{"newSession", kModelOptions}});
  // An authoritative answer here means that the fixed list given after the timeout did not take
  // the place of a real probe.
  EXPECT_TRUE(runtime::block_on(minimax_catalog(quick.string(), 20s)).authoritative);
  // A probe that fails keeps nothing either.
  reset_probe_caches_for_tests();
  // The quick agent's answer had been kept, so the caches were emptied first; otherwise the
  // failing agent would never be asked.
  const stdfs::path failing =
      agent("failing", {{"fail", {{"session/new", {{"code", -32603}, {"message", "no"}}}}}});
  EXPECT_EQ(runtime::block_on(minimax_catalog(failing.string(), 20s)).models, minimax::fixed_models());
  EXPECT_TRUE(runtime::block_on(minimax_catalog(quick.string(), 20s)).authoritative);
}

// ---- the real Claude program ----

TEST_F(ModelCatalogs, RealClaudeProgramTable) {
  // The variable is required, and its absence fails the test. A missing program only skips it,
  // because the peers are an optional install.
  const char* source = std::getenv("QUILM_SOURCE_DIR");
  ASSERT_TRUE(source);
  const stdfs::path program =
      stdfs::path(source) / "tests/peers/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  if (!stdfs::exists(program)) GTEST_SKIP() << "the pinned claude-code peer is not installed";
  // The checks ask for the shape of the table and not for particular model ids, so another pinned
  // program does not break them as long as these aliases are still found.
  auto table = claude::scan_program_model_table(program);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->best) << "no best";
  for (const char* alias : {"opus", "sonnet", "haiku"}) EXPECT_TRUE(table->aliases.contains(alias)) << alias;
  EXPECT_FALSE(table->channel_models.empty());
  EXPECT_FALSE(table->display_names.empty());
  for (const auto& [alias, model] : table->aliases) EXPECT_FALSE(model.empty()) << alias;
  // Counts the reads of the program file. The same table again with an unchanged count means that
  // the second scan was answered from memory.
  const auto reads = claude::scan_reads_for_tests();
  EXPECT_EQ(claude::scan_program_model_table(program), table);
  EXPECT_EQ(claude::scan_reads_for_tests(), reads);
  // The catalogue of a user without settings describes every alias the table knows.
  const auto rows = claude::alias_catalog({}, table);
  // The checks below depend on the order of the rows: row 0 is the default choice and row 1 is
  // opus. The size is asserted first because both are reached by index.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].description && rows[0].description->starts_with("Use the default model (currently "));
  EXPECT_TRUE(rows[1].description &&
              rows[1].description->find(table->aliases.at("opus")) != std::string::npos);
  // A bedrock switch picks the program's bedrock model for opus.
  engine::launch::ClaudeChannelSettings bedrock{.channel_switches = {{"CLAUDE_CODE_USE_BEDROCK", "1"}}};
  auto it = table->channel_models.find({"opus", "bedrock"});
  // The program may have no bedrock entry for opus, and in that case there is nothing to compare.
  if (it != table->channel_models.end()) {
    EXPECT_EQ(engine::launch::launch_channel_model("opus", bedrock, table), it->second);
  }
}

// ---- the pinned agent programs ----

// What the programs leave in their temporary folder goes with the test's home.
class RealPeers : public ModelCatalogs {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The wrapper stops this
    // one as well, before the environment is changed for a home that was not set up.
    ASSERT_NO_FATAL_FAILURE(ModelCatalogs::SetUp());
    env::set("TMPDIR", home.tmp_for_programs());
  }
  // Gives nullopt both when the source folder is unknown and when the program is not installed, so
  // callers treat the two alike and skip.
  std::optional<stdfs::path> peer(const char* name) {
    const char* source = std::getenv("QUILM_SOURCE_DIR");
    if (!source) return std::nullopt;
    const stdfs::path p = stdfs::path(source) / "tests/peers/node_modules/.bin" / name;
    if (!stdfs::exists(p)) return std::nullopt;
    return p;
  }
};

TEST_F(RealPeers, PiAndOmpList) {
  auto pi_bin = peer("pi");
  auto omp_bin = peer("omp");
  if (!pi_bin || !omp_bin) GTEST_SKIP() << "the pinned pi and omp peers are not installed";
  // A key (never used: listing asks no server) makes the agents list that provider's models.
  env::set("ANTHROPIC_API_KEY", "sk-test-not-used");
  // omp starts through "#!/usr/bin/env bun": the pinned bun lies beside it, as a user's global
  // install puts both on PATH.
  env::set("PATH", pi_bin->parent_path().string() + ":" + env::get("PATH").value_or("/usr/bin:/bin"));
  settings_extra({{"piBin", pi_bin->string()}, {"ompBin", omp_bin->string()}});
  // pi answers "models --json" with an error; its table form is read.
  auto pi = runtime::block_on(pi_catalog("pi"));
  // The loop below would pass without checking anything if the list were empty.
  ASSERT_FALSE(pi.models.empty());
  for (const auto& m : pi.models) {
    EXPECT_TRUE(m.id.starts_with(m.provider + "/")) << m.id;
    // The table form has no column for display names, so a name here would mean that another form
    // or the models file had supplied it.
    EXPECT_FALSE(m.name) << m.id;
  }
  EXPECT_TRUE(std::any_of(pi.models.begin(), pi.models.end(), [](const EngineModel& m) {
    return m.provider == "anthropic" && m.context_window == 200000u;
  }));
  auto omp = runtime::block_on(pi_catalog("omp"));
  ASSERT_FALSE(omp.models.empty());
  // omp's entries carry a name and a context window, unlike pi's, although both go through
  // pi_catalog. all_of is true for an empty range, which is why the list is checked for emptiness
  // first.
  EXPECT_TRUE(std::all_of(omp.models.begin(), omp.models.end(), [](const EngineModel& m) {
    return m.name && m.context_window && m.id.starts_with(m.provider + "/");
  }));
}

// `opencode models` in a home of the test's own, with nothing from the network. Its first start in
// a new home also creates its database, configuration and caches; a user's opencode has them, so
// one run without our bound makes them before the catalogue's bounded call. That run's output is
// also what the catalogue's call must read.
TEST_F(RealPeers, OpencodeListsWhatItsProgramPrints) {
  auto bin = peer("opencode");
  if (!bin) GTEST_SKIP() << "the pinned opencode-ai peer is not installed";
  const stdfs::path h = home.path();
  // All four folders are set because an XDG variable inherited from the developer's shell would
  // take precedence over HOME and lead the program to the real user's files.
  for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                           {"XDG_DATA_HOME", ".local/share"},
                           {"XDG_CACHE_HOME", ".cache"},
                           {"XDG_STATE_HOME", ".local/state"}})
    env::set(name, (h / sub).string());
  for (const char* v :
       {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_AUTOUPDATE",
        "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_SHARE"})
    env::set(v, "1");
  // Inherited keys or configuration could change which models the program lists, so they are
  // removed before either run.
  for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENCODE_CONFIG", "OPENCODE_CONFIG_CONTENT"})
    env::set(v, std::nullopt);

  engine::TimedRun warm;
  warm.spawn.argv = {bin->string(), "models"};
  // The snapshot is taken after the variables above have been set and cleared. Taken earlier, it
  // would give this run a different environment from the catalogue's call.
  warm.spawn.env = env::snapshot();
  warm.timeout = std::chrono::minutes(3);
  const auto started = std::chrono::steady_clock::now();
  auto first = runtime::block_on(engine::run_timed(std::move(warm)));
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(first) << first.error().text;
  // Two separate checks: the run itself may fail, for instance by timing out, or it may finish
  // with a bad exit status.
  ASSERT_TRUE(first->status.success()) << first->status.text();
  ASSERT_TRUE(stdfs::exists(h / ".local/share/opencode"))
      << "opencode made no data folder in the test's home";
  const auto printed = opencode::parse_models(first->out);
  // Guards the later comparison, since two empty lists would be equal and prove nothing.
  ASSERT_FALSE(printed.empty()) << first->out;

  settings_extra({{"opencodeBin", bin->string()}});
  // The catalogue's own bounded call. Past the bound the catalogue answers its fixed list, as it
  // should; that says nothing about reading the program's list, so the case is left unjudged.
  auto out = runtime::block_on(run_engine_cli("opencode", {"models"}));
  // Matches this one error text exactly. Any other failure falls through to the assertion below
  // and fails the test, so a change of the wording would turn the skip into a failure.
  if (!out && out.error() == "model command timed out")
    GTEST_SKIP() << "opencode models needed more than the 15 s bound on this machine (the unbounded run took "
                 << took.count() << " s)";
  ASSERT_TRUE(out) << out.error();
  const auto listed = opencode::parse_models(*out);
  EXPECT_EQ(model_ids(listed), model_ids(printed));
  // If the program printed just the fixed list, the equality above could not show that its output
  // had been read.
  EXPECT_NE(model_ids(listed), model_ids(opencode::fixed_models()));
  for (const auto& m : listed) {
    EXPECT_TRUE(m.id.starts_with(m.provider + "/")) << m.id;
    EXPECT_TRUE(m.name && !m.name->empty()) << m.id;
  }
}

TEST_F(RealPeers, QoderWithoutLoginFailsWithTheAgentsError) {
  auto bin = peer("qodercli");
  if (!bin) GTEST_SKIP() << "the pinned qodercli peer is not installed";
  settings_extra({{"qoderBin", bin->string()}});
  // Called without a path, a probe or a bound, so the program comes from the settings and the real
  // probe runs.
  auto c = runtime::block_on(qoder_catalog("qoder"));
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
  // A timeout would also be a non-empty error. Ruling it out shows that the failure was reported
  // before the bound was reached.
  EXPECT_NE(c.error(), "Qoder 模型目录探测超时");
}

// ---- remote scripts, run by bash with a home of the test's own ----

class RemoteScripts : public ModelCatalogs {
 protected:
  void SetUp() override {
    ModelCatalogs::SetUp();
    remote_home = home.path() / "remote-home";
    stdfs::create_directories(remote_home);
  }
  // Runs each remote script locally with bash. The closure holds this, so the fixture must outlive
  // every task made from it.
  wsl::ScriptRunner runner() {
    return [this](std::string body) -> runtime::Task<Result<std::string>> {
      // Recorded before the run, so a script that fails is counted too. The checks that nothing
      // ran rely on this.
      scripts.push_back(body);
      engine::TimedRun run;
      run.spawn.argv = {"/bin/bash", "-c", body};
      // The map replaces the test's environment instead of adding to it, so the script sees the
      // remote home and a plain PATH, as it would on another machine.
      run.spawn.env =
          std::map<std::string, std::string>{{"HOME", remote_home.string()}, {"PATH", "/usr/bin:/bin"}};
      run.spawn.cwd = remote_home;
      run.timeout = 15s;
      auto done = co_await engine::run_timed(std::move(run));
      // A run that could not be completed and a script with a bad exit status both become an
      // error, so the output is returned for a successful script alone.
      if (!done) co_return fail(done.error().text);
      if (!done->status.success()) co_return fail(done->status.text());
      co_return done->out;
    };
  }
  EngineCatalog remote(const std::string& engine, const engine::RemoteTransport& t) {
    return runtime::block_on(wsl::remote_catalog(t, engine, runner()));
  }
  stdfs::path remote_home;
  std::vector<std::string> scripts;
};

TEST_F(RemoteScripts, EachEngineReadsItsOwnSources) {
  // Besides its list, the program writes its working folder to a file, which lets the test see
  // afterwards where the script ran.
  const stdfs::path codex = script("rcodex", R"(echo '{"models":[{"slug":"gpt-a","visibility":"list"}]}')"
                                             "\npwd > \"$HOME/cwd\"\n");
  const stdfs::path kimi = script("rkimi", R"(echo '{"models":{"k1":{},"k2":{}}}')"
                                           "\n");
  const stdfs::path pi = script("rpi", R"(echo '{"models":[{"provider":"p","id":"x"}]}')"
                                       "\n");
  stdfs::create_directories(remote_home / ".codex");
  quilm::testing::write(remote_home / ".codex" / "config.toml", "model = \"gpt-z\"\n[x]\n");
  stdfs::create_directories(remote_home / ".kimi-code");
  quilm::testing::write(remote_home / ".kimi-code" / "config.toml", "default_model = 'k2'\n");
  stdfs::create_directories(remote_home / ".claude");
  quilm::testing::write(remote_home / ".claude" / "settings.json", R"({"model":"opus"})");
  // The two Claude files work together: settings.json selects opus and the local file maps opus to
  // "O", so "O" in the results shows that both were read.
  quilm::testing::write(remote_home / ".claude" / "settings.local.json",
                        R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"O"}})");

  engine::RemoteTransport t;
  t.engine_paths = {
      {"codex", codex.string()}, {"kimi", kimi.string()}, {"pi", pi.string()}, {"omp", pi.string()}};
  auto c = remote("codex", t);
  EXPECT_TRUE(c.authoritative && c.remote);
  // gpt-z is not in the program's list and is still put in front, because the remote config.toml
  // names it.
  EXPECT_EQ(model_ids(c.models), (std::vector<std::string>{"gpt-z", "gpt-a"}));
  // No workspace folder: the scripts run in "~".
  EXPECT_EQ(text::trim(quilm::fs::read_file(remote_home / "cwd").value_or("")), remote_home.string());
  // k2 is listed second but is the default_model, so it comes first.
  EXPECT_EQ(model_ids(remote("kimi", t).models), (std::vector<std::string>{"k2", "k1"}));
  EXPECT_EQ(model_ids(remote("omp", t).models), (std::vector<std::string>{"p/x"}));
  auto claude = remote("claude", t);
  EXPECT_EQ(claude.models[0].description, "Use the default model (currently O)");
  EXPECT_EQ(claude.models[1].name, "O");

  // Nothing runs for engines that cannot be read remotely, for a program with a space, or a
  // folder that is not shell-safe.
  scripts.clear();
  auto grok = remote("grok", t);
  // Empty and yet authoritative: the caller learns that there is no list to show, not that reading
  // one has failed.
  EXPECT_TRUE(grok.models.empty() && grok.authoritative && grok.remote);
  engine::RemoteTransport spaced = t;
  spaced.engine_paths["codex"] = "/opt/my tools/codex";
  EXPECT_TRUE(remote("codex", spaced).models.empty());
  engine::RemoteTransport bad_folder = t;
  // Inside a script, the shell would carry out the $(...) part as a command, so this folder has to
  // be turned down before a script is run at all.
  bad_folder.workspace = "/w/$(reboot)";
  EXPECT_TRUE(remote("codex", bad_folder).models.empty());
  // One check covers the three calls above, as the record was cleared just before them.
  EXPECT_TRUE(scripts.empty());

  // A failing list still gives the configured model.
  engine::RemoteTransport failing = t;
  failing.engine_paths["codex"] = script("rfail", "exit 1\n").string();
  EXPECT_EQ(model_ids(remote("codex", failing).models), (std::vector<std::string>{"gpt-z"}));
}

// ---- the same remote catalogues over a real sshd (the application's own script runner) ----

class RemoteOverSshd : public quilm::testing::SshdFixture {
 protected:
  // Leads back to this machine through the fixture's own sshd, with its port, user and control
  // socket. No workspace and no engine paths are set; tests add what they need.
  engine::RemoteTransport transport() const {
    engine::RemoteTransport t;
    t.host = "127.0.0.1";
    t.user = user();
    t.distro = "Test-Distro";
    t.port = port();
    t.control_path = control_path();
    return t;
  }
  static stdfs::path program(const std::string& name, const std::string& body) {
    const stdfs::path p = dir() / "programs" / name;
    // The parent is taken from the full path because a name may itself contain a folder, as "my
    // tools/codex" does.
    stdfs::create_directories(p.parent_path());
    quilm::testing::write(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  static EngineCatalog remote(const std::string& engine, const engine::RemoteTransport& t) {
    // The transport is captured by value, so the runner does not depend on the caller's object
    // while its task is running.
    wsl::ScriptRunner run = [t](std::string script) -> runtime::Task<Result<std::string>> {
      return engine::wsl_transport::run_remote_script(t, std::move(script));
    };
    return runtime::block_on(wsl::remote_catalog(t, engine, std::move(run)));
  }
};

TEST_F(RemoteOverSshd, CatalogsComeFromTheRemoteHomeAndPrograms) {
  // The sshd's sessions have a home of their own.
  const stdfs::path remote_home = dir() / "home";
  const stdfs::path codex = program("codex", R"(echo '{"models":[{"slug":"gpt-a","visibility":"list"}]}')"
                                             "\npwd > \"$HOME/cwd\"\n");
  const stdfs::path kimi = program("kimi", R"(echo '{"models":{"k1":{},"k2":{}}}')"
                                           "\n");
  // The leading comment and the [x] table after the key check that the model is found among other
  // lines of the file.
  quilm::testing::write(remote_home / ".codex" / "config.toml", "# mine\nmodel = \"gpt-z\"\n[x]\n");
  quilm::testing::write(remote_home / ".kimi-code" / "config.toml", "default_model = 'k2'\n");
  quilm::testing::write(remote_home / ".claude" / "settings.json", R"({"model":"opus"})");
  quilm::testing::write(remote_home / ".claude" / "settings.local.json",
                        R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"O"}})");

  engine::RemoteTransport t = transport();
  t.engine_paths = {{"codex", codex.string()}, {"kimi", kimi.string()}};
  auto c = remote("codex", t);
  EXPECT_TRUE(c.authoritative && c.remote);
  EXPECT_EQ(model_ids(c.models), (std::vector<std::string>{"gpt-z", "gpt-a"}));
  // No workspace folder: the scripts run in "~" of the remote account.
  EXPECT_EQ(text::trim(quilm::fs::read_file(remote_home / "cwd").value_or("")), remote_home.string());
  EXPECT_EQ(model_ids(remote("kimi", t).models), (std::vector<std::string>{"k2", "k1"}));
  auto claude = remote("claude", t);
  // Both rows are reached by index below, so a short list has to stop the test here.
  ASSERT_GE(claude.models.size(), 2u);
  EXPECT_EQ(claude.models[0].description, "Use the default model (currently O)");
  EXPECT_EQ(claude.models[1].name, "O");

  auto grok = remote("grok", t);
  EXPECT_TRUE(grok.models.empty() && grok.authoritative && grok.remote);
  // A program path with a space is never put into a remote script.
  const stdfs::path spaced_program = program("my tools/codex", "touch \"$HOME/spaced-ran\"\n");
  engine::RemoteTransport spaced = t;
  spaced.engine_paths["codex"] = spaced_program.string();
  EXPECT_TRUE(remote("codex", spaced).models.empty());
  EXPECT_FALSE(stdfs::exists(remote_home / "spaced-ran"));
}

}  // namespace
}  // namespace quilm::models
