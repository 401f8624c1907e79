/*
 * Tests how a PrepareInput becomes either a ready command or a refusal text. Most tests go through
 * prepare_launch, with the services' hooks replaced by lambdas that record what they are given or
 * fail on purpose; check_run_spec and plugin_read_only_tools are called directly where only their
 * result matters. The fixture's config file, services and workspace are shared by the body of a
 * test, so a hook has to be set before the prepare_launch call that should see it. The tests near
 * the end follow on-demand MCP servers to where an engine reads them: a private staged file or the
 * workspace injector.
 */
#include "engine/launch/prepare.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "engine/adapters/engines.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/run_start.h"
#include "settings/config.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;

// Members are built in the order they are written, and SetUp runs after all of them. That is why
// SetUp can already set a hook on services, although services is declared below it.
class PrepareTest : public ::testing::Test {
 protected:
  // Has to stay the first member: ws is computed from its root, and reverse destruction keeps it
  // alive until services is gone.
  PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  void SetUp() override {
    stdfs::create_directories(ws);
    // The provider layer keeps the agents' own files in line; none here.
    services.hooks.sync_provider_files = [](std::string_view, const config::ProviderSection&) {
      return Result<void>{};
    };
    // The ASSERT macros matter in SetUp, because a fatal failure there makes gtest skip the test
    // body instead of running it without a config. The entries feed the refusal cases: claude is
    // switched off through its "current" value, kimi has a provider "ch" to select, and agy has no
    // entry, so any provider id is unknown to it.
    ASSERT_TRUE(paths::ensure_app_home());
    ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(), R"({
      "claude": {"providers": {}, "current": "__disabled__"},
      "kimi": {"providers": {"ch": {"settingsConfig": {}}}},
      "grok": {"providers": {"ch": {"settingsConfig": {}}}}
    })"));
  }
  EngineServices services = adapters::services_with_adapters();
  // The smallest input that the tests then edit. It borrows services by pointer, so it must not
  // outlive the fixture, and hooks changed after this call still take effect.
  PrepareInput input(std::string engine) {
    PrepareInput in;
    in.services = &services;
    in.engine = std::move(engine);
    in.workspace = ws.string();
    in.prompt = "hi";
    return in;
  }
};

// Each case starts from a plain input for its engine and makes just the change its name tells of,
// so the error text shows which check refused the run.
TEST_F(PrepareTest, Refusals) {
  struct Case {
    const char* name;
    // Null when the engine's name alone leads to the refusal; the loop tests it before calling.
    std::function<void(PrepareInput&)> edit;
    std::string engine;
    std::string error;  // the whole text, or its beginning when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"unknown engine", nullptr, "nope", "unknown engine: nope"},
      {"disabled engine", nullptr, "claude", "engine claude is disabled"},
      {"plan without approval", [](PrepareInput& in) { in.permission = "plan"; }, "qoder",
       "engine qoder cannot run a human-approved plan: Qoder (international) CLI is not installed…"},
      {"memory over a remote transport",
       [](PrepareInput& in) {
         // Both values are needed for this refusal. The bot's name has spaces around it but is not
         // blank, unlike the one at the end of the test, which is accepted with remote set as
         // well.
         in.remote = true;
         in.memory_bot = " bot ";
       },
       "agy", "记忆工具不支持远程工作区(WSL):注入的是本机程序"},
      {"empty tool constraints", [](PrepareInput& in) { in.tool_constraints = std::vector<std::string>{}; },
       "pi", "tool constraints must not be empty"},
      {"constraints on an engine without them",
       [](PrepareInput& in) { in.tool_constraints = std::vector<std::string>{"Read"}; }, "codex",
       "engine codex does not support per-call tool constraints"},
      {"unknown provider", [](PrepareInput& in) { in.provider_id = "zz"; }, "agy",
       "provider zz not found for engine agy"},
      {"provider without its environment service", [](PrepareInput& in) { in.provider_id = "ch"; }, "kimi",
       "provider launch environments are not available in this build"},
  };
  // An accepted case ends the test at once through ASSERT_FALSE, because error() is read right
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareInput in = input(c.engine);
    if (c.edit) c.edit(in);
    auto r = prepare_launch(std::move(in));
    ASSERT_FALSE(r);
    // The mark "…" takes more than one byte in UTF-8, so its length is taken from a string of it
    // and not counted as 1. For the qoder case this leaves "engine qoder ... is not installed" as
    // the required beginning, and whatever follows is free.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
          << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
  // A permission of " plan" is not plan, and a blank memory bot does not refuse a remote run.
  PrepareInput spaced = input("qoder");
  // Same engine as the refused "plan" case, so being accepted here shows that the permission is
  // compared as given, without trimming.
  spaced.permission = " plan";
  spaced.remote = true;
  spaced.memory_bot = "   ";
  EXPECT_TRUE(prepare_launch(std::move(spaced)));
}

// A channel step may fail after it has already put things on the command. The preparation then has
// to delete the staged file and hand back the injection itself, since the caller gets only an
// error and no command to clean up after.
TEST_F(PrepareTest, ChannelStagingFailureLeavesNothingBehind) {
  // Replaces the config from SetUp, because codex needs a provider "ch" too; an unknown provider
  // id would be refused before any channel step runs.
  ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(), R"({
      "kimi": {"providers": {"ch": {"settingsConfig": {}}}},
      "codex": {"providers": {"ch": {"settingsConfig": {}}}}
    })"));
  const stdfs::path staged = paths::app_home() / "codex-channel-file";
  std::vector<WorkspaceInjection> released;
  launch::LaunchHooks& hooks = services.hooks;
  // One map serves both engines of this test: codex looks for OPENAI_API_KEY, and Kimi's staging
  // takes KIMI_MODEL_API_KEY.
  hooks.provider_env = [](std::string_view, const Json&) -> Result<launch::EnvMap> {
    return launch::EnvMap{{"KIMI_MODEL_API_KEY", "k"}, {"OPENAI_API_KEY", "sk-c"}};
  };
  // A channel step that stages a file and an injection and then fails.
  hooks.apply_codex_channel = [&](EngineCommand& c, const Json&, const launch::EnvMap& env,
                                  const RunSpec&) -> Result<void> {
    quilm::testing::write_file(staged, "key");
    c.staging_paths.push_back(staged);
    c.computer_use_injections.push_back(WorkspaceInjection{.path = "/ws/.omp/mcp.json", .server = "cu"});
    // env_change returns an optional in an optional: the outer one tells whether the command
    // changes the variable, the inner one holds the new value or, when empty, stands for its
    // removal.
    EXPECT_EQ(c.env_change("OPENAI_API_KEY"),
              std::optional<std::optional<std::string>>(env.at("OPENAI_API_KEY")))
        << "the provider's environment is on the command before the channel is staged";
    return fail("codex channel refused");
  };
  // Collects over all calls, so the size check below would also notice an injection that was
  // released twice.
  hooks.release_injections = [&](const std::vector<WorkspaceInjection>& list) {
    released.insert(released.end(), list.begin(), list.end());
  };
  PrepareInput codex = input("codex");
  codex.provider_id = "ch";
  codex.remote = true;
  EXPECT_EQ(prepare_launch(std::move(codex)).error(), "codex channel refused");
  EXPECT_FALSE(stdfs::exists(staged));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].server, "cu");

  // Kimi's staging refuses a channel without a model; with one it sets the channel's variables.
  PrepareInput kimi = input("kimi");
  kimi.provider_id = "ch";
  kimi.remote = true;  // the print-mode command of a remote run
  // Passed as a copy, not moved as above, because the same input is used again once it has a
  // model.
  EXPECT_EQ(prepare_launch(kimi).error(), "Select a model for the Kimi channel before sending");
  kimi.model = "k2";
  auto ok = prepare_launch(kimi);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->command.env_change("KIMI_MODEL_NAME"), std::optional<std::optional<std::string>>("k2"));
  // For this channel the model travels in KIMI_MODEL_NAME, and launch_model stays unset.
  EXPECT_EQ(ok->launch_model, std::nullopt);
}

// Calls check_run_spec directly to see how raw input is cleaned: blanks become defaults or
// nothing, lists are trimmed and capped, and options the engine lacks are dropped without an
// error.
TEST_F(PrepareTest, RunSpecDefaults) {
  auto adapter = registry::engine_for("pi");
  auto settings = settings::AppSettings::default_record();
  // Both engines get a default model, so a lookup under the wrong engine would show up as the
  // other one's name.
  settings.defaultModels["codex"] = "gpt-x";
  settings.defaultModels["pi"] = "pi-model";
  settings.defaultEfforts["pi"] = "low";
  settings.codexServiceTier = "flex";

  PrepareInput in = input("pi");
  in.model = "   ";
  in.session_id = " ";
  in.native_compact = true;
  in.permission = " auto ";
  // A space inside the name makes it unusable; the bot is dropped and the run is not refused.
  in.memory_bot = "has space";
  in.computer_use = true;
  in.contributions = {PromptContribution{.id = "c",
                                         .content = "tail",
                                         .placement = Placement::RequestTail,
                                         .visibility = "internal",
                                         .persistence = "turn"}};
  std::vector<std::string> tools;
  // Gives 40 entries such as " t0 ", with the one at index 3 blank. Trimming and dropping the
  // blank leaves 39, which are then cut to 32. Index 3 of the result is therefore "t4", and a full
  // 32 shows that the blank goes before the cut.
  for (int i = 0; i < 40; ++i) tools.push_back(i == 3 ? "   " : " t" + std::to_string(i) + " ");
  in.tool_constraints = tools;
  // Of these four only " /abs/one " is an absolute path once trimmed. With the 40 that follow
  // there are 41 candidates for 32 places, and "/r0" comes directly after "/abs/one".
  in.granted_roots = {"relative/dir", " /abs/one ", "", "C:"};
  for (int i = 0; i < 40; ++i) in.granted_roots.push_back("/r" + std::to_string(i));
  auto spec = check_run_spec(in, *adapter, settings, std::nullopt, {});
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->model, "pi-model");
  EXPECT_EQ(spec->effort, "low");
  EXPECT_EQ(spec->session_id, std::nullopt);
  EXPECT_FALSE(spec->native_compact);
  EXPECT_EQ(spec->permission, " auto ");
  EXPECT_EQ(spec->memory_bot, std::nullopt);
  EXPECT_FALSE(spec->computer_use);  // pi has no computer use
  // The "flex" tier set above belongs to codex; the codex spec below does receive it.
  EXPECT_EQ(spec->service_tier, std::nullopt);
  EXPECT_EQ(spec->prompt, "hi\n\n[QUILM internal request-tail]\ntail");
  ASSERT_TRUE(spec->tool_constraints);
  ASSERT_EQ(spec->tool_constraints->size(), 32u);
  EXPECT_EQ(spec->tool_constraints->front(), "t0");
  EXPECT_EQ((*spec->tool_constraints)[3], "t4");
  ASSERT_EQ(spec->extra_dirs.size(), 32u);
  EXPECT_EQ(spec->extra_dirs[0], stdfs::path("/abs/one"));
  EXPECT_EQ(spec->extra_dirs[1], stdfs::path("/r0"));

  // Only blanks: kept as an empty list.
  in.tool_constraints = std::vector<std::string>{" ", ""};
  EXPECT_EQ(check_run_spec(in, *adapter, settings, std::nullopt, {})->tool_constraints,
            std::vector<std::string>{});

  auto codex = registry::engine_for("codex");
  PrepareInput c = input("codex");
  c.model = " ";
  // Too long at 129 characters, so it is dropped like the name with a space; a usable name is only
  // trimmed, from " bot_1 " to "bot_1".
  c.memory_bot = std::string(129, 'a');
  auto cs = check_run_spec(c, *codex, settings, std::nullopt, {});
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->model, "gpt-x");
  EXPECT_EQ(cs->service_tier, "flex");
  EXPECT_EQ(cs->memory_bot, std::nullopt);
  c.memory_bot = " bot_1 ";
  EXPECT_EQ(check_run_spec(c, *codex, settings, std::nullopt, {})->memory_bot, "bot_1");
  // The input's model is still blank, so without a default for codex nothing is left to choose and
  // the model stays unset.
  settings.defaultModels.erase("codex");
  EXPECT_EQ(check_run_spec(c, *codex, settings, std::nullopt, {})->model, std::nullopt);

  auto omp = registry::engine_for("omp");
  PrepareInput o = input("omp");
  // The same request was dropped for pi, so the engine decides this, and omp needs no session id
  // for it.
  o.native_compact = true;
  EXPECT_TRUE(check_run_spec(o, *omp, settings, std::nullopt, {})->native_compact);
}

// Tells three outcomes apart: a tool list for the engine, success without a list (nullopt), and an
// error. For opencode the second argument alone moves the result from success to the error.
TEST(PluginReadOnlyTools, ByEngine) {
  EXPECT_EQ(plugin_read_only_tools("pi", true).value(),
            (std::vector<std::string>{"read", "grep", "find", "ls"}));
  EXPECT_EQ(plugin_read_only_tools("codex", true).value(), std::nullopt);
  EXPECT_EQ(plugin_read_only_tools("opencode", false).value(), std::nullopt);
  EXPECT_EQ(
      plugin_read_only_tools("opencode", true).error(),
      "engine opencode does not support isolated plugin read-only runs; only Pi and audited local Codex "
      "planning are supported");
}

}  // namespace
}  // namespace quilm::engine

namespace quilm::engine {
namespace {

// On-demand MCP servers reach the agent wrapped in our lazy proxy; a failing selection leaves the
// run as it was.
TEST_F(PrepareTest, OnDemandServersAreMountedThroughTheProxy) {
  std::string asked_engine;
  services.hooks.on_demand_mcp = [&](std::string_view engine,
                                     const stdfs::path& w) -> Result<std::vector<McpMount>> {
    asked_engine = std::string(engine);
    EXPECT_EQ(w, ws);
    // In nlohmann's brace notation {"s.js"} becomes an array of one string, while {{"K", "v"}}
    // becomes an object because its element is a pair that starts with a string.
    return std::vector<McpMount>{
        {"docs", Json{{"command", "node"}, {"args", {"s.js"}}, {"env", {{"K", "v"}}}}}};
  };
  auto claude = prepare_launch(input("codebuddy"));
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(asked_engine, "codebuddy");
  const auto& args = claude->command.args;
  auto it = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(it, args.end());
  // The flag's value is the argument after it, so this has to hold before the iterator is advanced
  // and read.
  ASSERT_NE(std::next(it), args.end());
  const stdfs::path file = *std::next(it);
  EXPECT_TRUE(file.filename().string().starts_with("mcp-on-demand-"));
  EXPECT_EQ(file.parent_path(), paths::app_home() / "codebuddy-staging");
  EXPECT_EQ(quilm::testing::mode_of(file), 0600u);
  EXPECT_NE(std::find(claude->command.staging_paths.begin(), claude->command.staging_paths.end(), file),
            claude->command.staging_paths.end())
      << "the file goes with the run's staging";
  const Json doc = json::parse(quilm::testing::slurp(file)).value();
  // doc is const, so a lookup with [] cannot insert a missing key; both keys have to be in the
  // file.
  const Json& docs = doc["mcpServers"]["docs"];
  // The server's own command moves behind "--" as an argument: "node" with ["s.js"] turns into
  // ["--mcp-lazy", "--", "node", "s.js"]. Its environment is passed on unchanged, into a file with
  // mode 0600.
  EXPECT_EQ(docs["args"], Json::parse(R"(["--mcp-lazy", "--", "node", "s.js"])"));
  EXPECT_EQ(docs["env"], Json::parse(R"({"K": "v"})"));
  std::error_code ec;
  // The test only prepares the command and never runs it, so it deletes the staged file itself.
  // The error code overload keeps a failed removal from throwing.
  stdfs::remove(file, ec);

  // A selection that fails is logged and the run goes on without the mount.
  services.hooks.on_demand_mcp = [](std::string_view, const stdfs::path&) -> Result<std::vector<McpMount>> {
    return fail("settings unreadable");
  };
  auto plain = prepare_launch(input("codebuddy"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(std::find(plain->command.args.begin(), plain->command.args.end(), "--mcp-config"),
            plain->command.args.end());
}

// OMP reads its servers from the workspace's own file: the wrapped entry goes there, never an
// environment value (that file belongs to the user's project).
TEST_F(PrepareTest, OmpGetsWrappedEntriesInTheWorkspaceButNoEnvironmentValues) {
  services.hooks.on_demand_mcp = [](std::string_view, const stdfs::path&) -> Result<std::vector<McpMount>> {
    return std::vector<McpMount>{
        {"docs", Json{{"command", "node"}, {"args", {"s.js"}}}},
        {"tok", Json{{"command", "node"}, {"args", {"t.js"}}, {"env", {{"TOKEN", "s3cret"}}}}}};
  };
  std::vector<McpServerSpec> written;
  // Stands in for the writer of the workspace file and keeps the specs it is handed. It returns no
  // injections, so nothing is recorded for a later release.
  services.workspace_injector =
      [&](const stdfs::path& w,
          const std::vector<McpServerSpec>& specs) -> Result<std::vector<WorkspaceInjection>> {
    EXPECT_EQ(w, ws);
    written.insert(written.end(), specs.begin(), specs.end());
    return std::vector<WorkspaceInjection>{};
  };
  auto omp = prepare_launch(input("omp"));
  ASSERT_TRUE(omp) << omp.error();
  ASSERT_EQ(written.size(), 1u) << "the server with an environment stays eager";
  EXPECT_EQ(written[0].name, "docs");
  // The proxy is the running program itself, started again with --mcp-lazy; under test that is the
  // test binary, which Linux names through /proc/self/exe.
  EXPECT_EQ(written[0].command, stdfs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(written[0].args, (std::vector<std::string>{"--mcp-lazy", "--", "node", "s.js"}));
  EXPECT_TRUE(written[0].env.empty());
}

}  // namespace
}  // namespace quilm::engine
