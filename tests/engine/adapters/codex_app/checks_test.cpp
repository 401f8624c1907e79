// The pure pieces of the Codex session: provider channel overrides, read-only planning checks and
// plan decisions.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/adapters/codex_app/plans.h"
#include "engine/adapters/codex_app/provider_env.h"
#include "engine/adapters/codex_app/read_only.h"
#include "engine/adapters/fixtures.h"
#include "support/temp_dir.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;

// The config text is the channel's config.toml as one string. A null model leaves the "model" key
// out altogether, so the code under test sees a channel without a model and not one whose model is
// null.
Json channel(const std::string& config, const char* model = nullptr) {
  Json p = Json::object();
  p["settingsConfig"] = Json::object({{"config", config}});
  if (model) p["model"] = model;
  return p;
}

// The newline after each argument keeps a one-line search text from matching across two
// neighbouring arguments.
std::string all_args(const EngineCommand& c) {
  std::string out;
  for (const auto& a : c.args) out += a + "\n";
  return out;
}

TEST(CodexProviderEnv, AKeyOnlyChannelBecomesItsOwnProvider) {
  EngineCommand c;
  RunSpec spec;
  // With an empty config text the provider is built from the key alone. The key's value must not
  // show up in the arguments: the provider entry carries env_key, the name of a variable, and the
  // value goes into the command's environment.
  ASSERT_TRUE(codex_provider_env::apply_channel_config(c, channel("", "gpt-5"),
                                                       {{"OPENAI_API_KEY", "sk-secret"}}, spec));
  // The whole vector is compared, so the order of the overrides and their TOML quoting count too:
  // model first, then the chosen provider, then the table that defines it.
  EXPECT_EQ(
      c.args,
      (std::vector<std::string>{
          "-c", R"(model="gpt-5")", "-c", R"(model_provider="quilm")", "-c",
          R"(model_providers={ quilm = { name = "Velamor", base_url = "https://api.openai.com/v1", wire_api = "responses", env_key = "QUILM_CODEX_API_KEY", requires_openai_auth = false } })"}));
  // The outer optional tells whether the command changes the variable at all. An empty outer value
  // means no change, which is what the header check in the next test looks for.
  EXPECT_EQ(c.env_change("QUILM_CODEX_API_KEY"), std::optional<std::optional<std::string>>("sk-secret"));
  // A run with its own model keeps it.
  EngineCommand own;
  // The same spec is used again with a model set, but on a fresh command, so the arguments left by
  // the first call cannot blur the search.
  spec.model = "mine";
  ASSERT_TRUE(
      codex_provider_env::apply_channel_config(own, channel("", "gpt-5"), {{"OPENAI_API_KEY", "k"}}, spec));
  EXPECT_EQ(all_args(own).find("model=\"gpt-5\""), std::string::npos);
}

TEST(CodexProviderEnv, TokensAndHeadersTravelInTheEnvironment) {
  quilm::testing::EnvGuard env;
  // The variable has to exist before the overrides are applied, because the test is about a name
  // that the application's environment already holds.
  env.set("QUILM_CODEX_HEADER_1_0", "from-app");
  EngineCommand c;
  // Provider "b" is the second table and "X-Org" its first header, which matches the 1 and the 0
  // in QUILM_CODEX_HEADER_1_0; its bearer token goes under QUILM_CODEX_BEARER_1.
  ASSERT_TRUE(codex_provider_env::apply_channel_config(c, channel(R"(
model_provider = "b"
model_reasoning_effort = "high"
[model_providers.a]
name = "A"
[model_providers.b]
name = "B"
experimental_bearer_token = "tok-planted"
http_headers = { "X-Org" = "org-planted" }
)"),
                                                       {}, RunSpec{.effort = "low"}));
  const std::string args = all_args(c);
  // The token and the header value both contain "planted", so this one search covers the two of
  // them.
  EXPECT_EQ(args.find("planted"), std::string::npos) << args;
  EXPECT_EQ(args.find("model_reasoning_effort"), std::string::npos) << "the run's own effort wins";
  EXPECT_EQ(c.env_change("QUILM_CODEX_BEARER_1"), std::optional<std::optional<std::string>>("tok-planted"));
  EXPECT_EQ(c.env_change("QUILM_CODEX_HEADER_1_0"), std::nullopt) << "the application's own value stays";
  // The header keeps its name in the arguments and refers to a variable for its value. The
  // reference is written even though the application's own value of that variable is the one left
  // in place.
  EXPECT_NE(args.find(R"(env_http_headers = { X-Org = "QUILM_CODEX_HEADER_1_0" })"), std::string::npos)
      << args;
  EXPECT_NE(args.find(R"(env_key = "QUILM_CODEX_BEARER_1")"), std::string::npos) << args;

  // Both failing calls may share this command, since the checks look at the returned error and not
  // at what the command holds afterwards.
  EngineCommand bad;
  EXPECT_EQ(codex_provider_env::apply_channel_config(bad, channel("model = ["), {}, {}).error(),
            "Invalid Codex channel config.toml");
  // This text is valid TOML, so it gets past the parser; it fails later because a number stands
  // where the table of providers belongs. The text above, with its unclosed array, fails in the
  // parser.
  EXPECT_EQ(codex_provider_env::apply_channel_config(
                bad, channel("model_provider = \"x\"\nmodel_providers = 3"), {{"OPENAI_API_KEY", "k"}}, {})
                .error(),
            "Codex channel model_providers must be a table");
}

TEST(CodexProviderEnv, ProviderKeyNames) {
  // The blanks around the first name are trimmed. The other two are dropped without an error
  // because they cannot be variable names: one starts with a digit, the other has a hyphen.
  EXPECT_EQ(codex_provider_env::model_providers_entry(R"(
[model_providers.d]
env_key = " DEEPSEEK_API_KEY "
[model_providers.e]
env_key = "1BAD"
[model_providers.f]
env_key = "NO-HYPHEN"
)"),
            (std::set<std::string>{"DEEPSEEK_API_KEY"}));
  // Text that does not parse gives an empty set here, while apply_channel_config reports an error
  // for it.
  EXPECT_TRUE(codex_provider_env::model_providers_entry("not = [toml").empty());
  quilm::testing::TempDir dir;
  // The keys are gathered from two places, the config.toml in the command's CODEX_HOME and the
  // "-c" overrides among its arguments. One absent key is planted in each.
  quilm::testing::write_file(dir.path() / "config.toml",
                             "[model_providers.d]\nenv_key = \"QUILM_T_ABSENT_KEY\"\n");
  EngineCommand c;
  c.set_env("CODEX_HOME", dir.path().string());
  c.args = {"-c", "model_providers.x.env_key=\"quilm_t_set_key\"", "-c",
            "model_providers.y.env_key=\"QUILM_T_OTHER\""};
  // The override spells this name in lower case, yet with the upper-case variable set on the
  // command it is not reported as missing.
  c.set_env("QUILM_T_SET_KEY", "v");
  EXPECT_EQ(codex_provider_env::missing_provider_keys(c),
            (std::vector<std::string>{"QUILM_T_ABSENT_KEY", "QUILM_T_OTHER"}));
}

TEST(CodexReadOnly, VersionSandboxAndHomeChecks) {
  // The version is read after the slash and must match exactly: the product name before it may
  // differ, but a pre-release suffix, a higher number or a missing product name is refused.
  const std::pair<const char*, bool> agents[] = {{"codex_cli_rs/0.154.0 (Linux; x86_64)", true},
                                                 {"codex/0.154.0", true},
                                                 {"codex/0.154.0-alpha.1 (Linux)", false},
                                                 {"codex/0.155.0", false},
                                                 {"0.154.0", false}};
  for (const auto& [agent, ok] : agents)
    EXPECT_EQ(bool(codex_read_only::check_audited_version(Json::object({{"userAgent", agent}}))), ok)
        << agent;
  EXPECT_TRUE(codex_read_only::verify_sandbox(
      Json::parse(R"({"approvalPolicy":"never","sandbox":{"type":"readOnly","networkAccess":false}})")));
  // Only networkAccess differs from the accepted reply above. The error names the three conditions
  // together, so it does not tell which one failed.
  EXPECT_EQ(
      codex_read_only::verify_sandbox(
          Json::parse(R"({"approvalPolicy":"never","sandbox":{"type":"readOnly","networkAccess":true}})"))
          .error(),
      "Codex did not confirm read-only sandbox with network disabled and approvals never");
  EngineCommand c;
  // Without CODEX_HOME on the command itself there is no fallback to another home; the launch is
  // refused.
  EXPECT_EQ(codex_read_only::isolated_home(c).error(), "Codex read-only launch has no isolated home");
  c.set_env("CODEX_HOME", "/iso");
  EXPECT_EQ(*codex_read_only::isolated_home(c), "/iso");
  // For engine "codex" the requested model is dropped when the flag is true, while "pi" keeps it
  // under the same flag.
  EXPECT_EQ(codex_read_only::model_for_plugin_run("codex", true, "m"), std::nullopt);
  EXPECT_EQ(codex_read_only::model_for_plugin_run("pi", true, "m"), "m");

  quilm::testing::TempDir dir;
  quilm::testing::write_file(dir.path() / "home/config.toml", "");
  const std::string user_file = (dir.path() / "home/config.toml").string();
  // The reply starts out right except for its empty feature table. Its project layer carries a
  // disabledReason, which is why that layer does not count as active once the features are filled
  // in.
  Json reply = Json::parse(R"({"config":{"mcp_servers":{},"features":{},"notify":[],"allow_login_shell":false,
      "sandbox_mode":"read-only","approval_policy":"never","web_search":"disabled","project_root_markers":[]},
      "layers":[{"name":{"type":"sessionFlags"}},{"name":{"type":"project"},"disabledReason":"untrusted"}]})");
  // A feature that is not reported counts as not verified, so an empty table fails at "apps", just
  // as a feature reported as true would fail.
  EXPECT_EQ(codex_read_only::prepare_isolated_home(reply, (dir.path() / "home").string()).error(),
            "Codex planning cannot verify features.apps is disabled");
  for (const char* f : {"apps",
                        "plugins",
                        "remote_plugin",
                        "hooks",
                        "code_mode",
                        "code_mode_only",
                        "code_mode_host",
                        "code_mode_prewarm",
                        "multi_agent",
                        "multi_agent_v2",
                        "guardianv2",
                        "guardian_ext",
                        "shell_snapshot",
                        "shell_snapshot_v2",
                        "shell_zsh_fork",
                        "unified_exec_zsh_fork",
                        "browser_use",
                        "computer_use",
                        "in_app_browser",
                        "in_app_local_automation",
                        "memories",
                        "skill_mcp_dependency_install",
                        "tool_suggest",
                        "recommended_plugins",
                        "workspace_dependencies",
                        "image_generation",
                        "artifact",
                        "remote_control",
                        "standalone_web_search"})
    reply["config"]["features"][f] = false;
  // A user layer is accepted when its file is the config.toml of the isolated home itself, so the
  // path must be the one inside the temporary directory.
  reply["layers"].push_back(Json::object({{"name", Json::object({{"type", "user"}, {"file", user_file}})}}));
  EXPECT_TRUE(codex_read_only::prepare_isolated_home(reply, (dir.path() / "home").string()));
  // The reply stays as it was; the rules directory on disk alone turns acceptance into refusal.
  stdfs::create_directories(dir.path() / "home/rules");
  EXPECT_EQ(codex_read_only::prepare_isolated_home(reply, (dir.path() / "home").string()).error(),
            "Codex planning refuses active external or managed configuration layers");
  // From here the faults pile up. The rules directory still exists, but web_search is reported,
  // which shows that the settings are checked before the layers.
  reply["config"]["web_search"] = "cached";
  EXPECT_EQ(codex_read_only::prepare_isolated_home(reply, (dir.path() / "home").string()).error(),
            "Codex planning cannot verify web_search");
  // A missing mcp_servers table is refused like a filled one, and this is reported ahead of the
  // bad web_search value that is still in the reply.
  reply["config"].erase("mcp_servers");
  EXPECT_EQ(codex_read_only::prepare_isolated_home(reply, (dir.path() / "home").string()).error(),
            "Isolated Codex planning refuses inherited MCP servers");
}

TEST(CodexPlans, TitlesDecisionsAndStaleness) {
  // Blanks before the marks are allowed, and a second-level heading will do.
  EXPECT_EQ(codex_app::plan_title("  ## Add caching\nbody"), "Add caching");
  // Seven marks are one too many for a heading, and "#nospace" lacks the blank after its mark, so
  // the third line supplies the title.
  EXPECT_EQ(codex_app::plan_title("####### seven\n#nospace\n# Real one"), "Real one");
  EXPECT_EQ(codex_app::plan_title("no heading"), "Codex plan");
  // The heading text has 100 characters and the title is cut to 80.
  EXPECT_EQ(codex_app::plan_title("# " + std::string(100, 'y')), std::string(80, 'y'));

  PlanReview review;
  review.review_kind = PlanReviewKind::NextTurn;
  review.session_id = "thr";
  review.native_plan_id = "p1";
  review.exec_permission = "auto";
  auto approve = codex_app::apply_plan_decision(review, PlanDecision::Approve, std::nullopt);
  ASSERT_TRUE(approve);
  // An approval takes its permission from the review's exec_permission and leaves plan mode; a
  // request for changes, below, stays in plan mode and sends the trimmed feedback as its prompt.
  EXPECT_EQ(approve->permission, "auto");
  EXPECT_EQ(approve->mode, "default");
  auto changes = codex_app::apply_plan_decision(review, PlanDecision::RequestChanges, "  smaller  ");
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->prompt, "smaller");
  EXPECT_EQ(changes->mode, "plan");
  // The feedback is trimmed before the emptiness check, so a single blank counts as none.
  EXPECT_EQ(codex_app::apply_plan_decision(review, PlanDecision::RequestChanges, " ").error(),
            "request_changes requires non-empty feedback");
  EXPECT_EQ(codex_app::apply_plan_decision(review, PlanDecision::Defer, std::nullopt).error(),
            "defer is settled locally; it never starts a codex turn");
  // The same approval succeeded above, so the missing plan id is the one thing that can make it
  // fail now.
  review.native_plan_id.reset();
  EXPECT_EQ(codex_app::apply_plan_decision(review, PlanDecision::Approve, std::nullopt).error(),
            "the plan review lost its native plan item id");

  const std::string hash = plan_review::content_hash("the plan");
  // Wraps the given items as the single turn of a page, the shape that check_reviewed_plan
  // searches.
  auto page = [](const char* items) {
    return Json::parse(std::string(R"({"data":[{"items":)") + items + "}]}");
  };
  EXPECT_TRUE(
      codex_app::check_reviewed_plan(page(R"([{"type":"plan","id":"p1","text":"the plan"}])"), "p1", hash));
  EXPECT_EQ(
      codex_app::check_reviewed_plan(page(R"([{"type":"plan","id":"p1","text":"changed"}])"), "p1", hash)
          .error(),
      "codex plan is stale: plan content changed while awaiting review");
  // The text is the reviewed one, but it sits under another id. The item is looked up by id first,
  // so equal content does not rescue it.
  EXPECT_EQ(
      codex_app::check_reviewed_plan(page(R"([{"type":"plan","id":"p2","text":"the plan"}])"), "p1", hash)
          .error(),
      "codex plan is stale: the reviewed plan item is no longer in the thread");
  EXPECT_EQ(codex_app::check_reviewed_plan(Json::object(), "p1", hash).error(),
            "thread/turns/list returned no turn page");
}

// The replies of codex 0.154.0, the one audited version, recorded once by hand (see
// tests/data/codex/read-only-0.154.0.txt): as recorded they pass every check; each single change
// below is refused with its text.
TEST(CodexReadOnly, TheRecordedRepliesOfTheAuditedVersion) {
  quilm::testing::TempDir dir;
  const stdfs::path home = dir.path() / "codex-home";
  stdfs::create_directories(home);
  quilm::testing::write_file(home / "config.toml", "");
  // QUILM_TEST_DATA must be set to the directory that holds the recorded replies.
  std::string text =
      quilm::testing::slurp(stdfs::path(std::getenv("QUILM_TEST_DATA")) / "codex/read-only-0.154.0.json");
  // The recording holds a marker in place of the home path, because the user layer's file must
  // equal this run's own config.toml. Each pass searches from the start again, so the loop ends
  // because the home path does not itself contain the marker.
  for (std::string::size_type at; (at = text.find("$CODEX_HOME")) != std::string::npos;)
    text.replace(at, std::string_view("$CODEX_HOME").size(), home.string());
  const Json recorded = Json::parse(text);
  const Json& init = recorded["initialize"];
  EXPECT_TRUE(codex_read_only::check_audited_version(init));
  Json newer = init;
  newer["userAgent"] = "quilm/0.169.0 (Debian 12.0.0; x86_64) unknown (quilm; 1)";
  EXPECT_EQ(codex_read_only::check_audited_version(newer).error(),
            "Codex read-only planning requires audited Codex 0.154.0; refusing an unverified version");

  const Json& config = recorded["config/read"];
  // The unchanged reply has to pass first; otherwise a refusal in the table below would prove
  // nothing about the change that goes with it.
  ASSERT_TRUE(codex_read_only::prepare_isolated_home(config, home.string()));
  struct Change {
    const char* what;
    std::function<void(Json&)> apply;
    const char* error;
  };
  // The entries that edit layers go by position: index 0 must be the user layer and index 1 the
  // system layer of the recording.
  const std::vector<Change> changes = {
      {"an inherited MCP server",
       [](Json& c) {
         c["config"]["mcp_servers"]["x"] = Json::object({{"command", "x"}});
       },
       "Isolated Codex planning refuses inherited MCP servers"},
      {"a feature left on", [](Json& c) { c["config"]["features"]["memories"] = true; },
       "Codex planning cannot verify features.memories is disabled"},
      {"a feature not reported", [](Json& c) { c["config"]["features"].erase("apps"); },
       "Codex planning cannot verify features.apps is disabled"},
      {"notify set", [](Json& c) { c["config"]["notify"] = Json::array({"say"}); },
       "Codex planning cannot verify notify"},
      {"a login shell", [](Json& c) { c["config"]["allow_login_shell"] = true; },
       "Codex planning cannot verify allow_login_shell"},
      {"another sandbox", [](Json& c) { c["config"]["sandbox_mode"] = "workspace-write"; },
       "Codex planning cannot verify sandbox_mode"},
      {"another approval policy", [](Json& c) { c["config"]["approval_policy"] = "on-request"; },
       "Codex planning cannot verify approval_policy"},
      {"web search", [](Json& c) { c["config"]["web_search"] = "live"; },
       "Codex planning cannot verify web_search"},
      {"root markers", [](Json& c) { c["config"]["project_root_markers"] = Json::array({".git"}); },
       "Codex planning cannot verify project_root_markers"},
      {"no layers", [](Json& c) { c.erase("layers"); }, "Missing Codex config layers"},
      {"a user layer elsewhere", [](Json& c) { c["layers"][0]["name"]["file"] = "/elsewhere/config.toml"; },
       "Codex planning refuses active external or managed configuration layers"},
      {"a system layer with settings",
       [](Json& c) {
         c["layers"][1]["config"] = Json::object({{"model", "m"}});
       },
       "Codex planning refuses active external or managed configuration layers"},
      {"an enabled project layer",
       [](Json& c) {
         // Unlike the accepted project layer of the earlier test, this one has no disabledReason
         // and therefore counts as active.
         c["layers"].push_back(Json::object({{"name", Json::object({{"type", "project"}})}}));
       },
       "Codex planning refuses active external or managed configuration layers"},
      {"no config", [](Json& c) { c.erase("config"); }, "Missing isolated Codex config"},
  };
  for (const Change& change : changes) {
    // Every change starts from a new copy of the recorded reply, so a refusal comes from that one
    // change and not from an earlier one.
    Json changed = config;
    change.apply(changed);
    auto r = codex_read_only::prepare_isolated_home(changed, home.string());
    // A wrongly accepted reply has no error to read, so the test stops here instead of going on to
    // the next line.
    ASSERT_FALSE(r) << change.what;
    EXPECT_EQ(r.error(), change.error) << change.what;
  }
  // Rules beside the user file switch the home's own layer off.
  stdfs::create_directories(home / "rules");
  // The reply is the recorded one again, unchanged; the new directory on disk is all that differs
  // from the passing call above.
  EXPECT_EQ(codex_read_only::prepare_isolated_home(config, home.string()).error(),
            "Codex planning refuses active external or managed configuration layers");
}

}  // namespace
}  // namespace quilm::engine
