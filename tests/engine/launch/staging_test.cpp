/*
 * Tests how a channel's settings and keys are put where an agent will read them: stage_channel for
 * Claude, CodeBuddy, Kimi and Grok, the two writers of private files, and the choice of Claude's
 * model. Each staging call gets a RunSpec and an empty or prepared EngineCommand, and the tests
 * then read the command's arguments, environment changes and staging_paths, and the files on disk.
 * What is listed in staging_paths belongs to the run and goes through remove_staging_paths.
 * Everything happens in a private home, where modes, links and leftovers can be checked.
 */
#include "engine/launch/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "engine/adapters/fixtures.h"
#include "engine/launch/prepare.h"
#include "settings/paths.h"
#include "support/files.h"

namespace quilm::engine::launch {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;

using quilm::testing::mode_of;

// The hooks start out empty; among these tests only Grok's sets one.
class StagingTest : public ::testing::Test {
 protected:
  PrivateHome home;
  LaunchHooks hooks;
};

// The key is written to a file only its owner can read, and the command line carries just the
// path, so the key does not appear among the process arguments.
TEST_F(StagingTest, ClaudeChannelSettingsArePrivate) {
  const Json provider =
      json::parse(R"({"settingsConfig": {"alwaysThinkingEnabled": true, "model": "m-prov"}})").value();
  const EnvMap env = {{"ANTHROPIC_API_KEY", "sk-secret"}, {"EXTRA", "1"}};
  RunSpec spec;
  EngineCommand cmd;
  ASSERT_TRUE(stage_channel(hooks, "claude", provider, env, spec, cmd));
  ASSERT_EQ(cmd.staging_paths.size(), 1u);
  const stdfs::path file = cmd.staging_paths[0];
  EXPECT_EQ(file.parent_path(), paths::app_home() / "claude-staging");
  EXPECT_TRUE(file.filename().string().starts_with("channel-"));
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"--settings", file.string()}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  Json j = json::parse(slurp(file)).value();
  // The keys are collected in file order, so the comparison below covers their order as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // "model" keeps its first place; the run has no model, so it is "default".
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "alwaysThinkingEnabled", "env", "apiKeyHelper"}));
  EXPECT_EQ(j["model"], "default");
  EXPECT_EQ(j["apiKeyHelper"], "");
  // The provider's environment gives only 2 of the 16 entries. The others are added by the
  // staging, so a variable such as ANTHROPIC_AUTH_TOKEN is present in the file rather than left
  // out.
  ASSERT_EQ(j["env"].size(), 16u);
  EXPECT_EQ(j["env"]["ANTHROPIC_API_KEY"], "sk-secret");
  EXPECT_EQ(j["env"]["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_EQ(j["env"]["CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR"], "");
  EXPECT_EQ(j["env"]["EXTRA"], "1");

  spec.model = "opus";
  EngineCommand second;
  ASSERT_TRUE(stage_channel(hooks, "claude", provider, env, spec, second));
  // Staging twice from the same provider gives two files, so ending one run cannot take away the
  // settings of another.
  EXPECT_NE(second.staging_paths[0], file);
  EXPECT_EQ(json::parse(slurp(second.staging_paths[0])).value()["model"], "opus");

  remove_staging_paths(cmd.staging_paths);
  EXPECT_FALSE(stdfs::exists(file));
}

TEST_F(StagingTest, PrivateJsonFilesNameTheStepThatFailed) {
  const PrivateJsonNames names{"test", "test file"};
  // The folder "a" does not exist yet either, so the writer has to create the whole chain, with
  // mode 0700 on the last folder.
  const stdfs::path dir = home.root() / "a" / "staging";
  auto file = write_private_json(dir, "mcp", R"({"k":1})", names);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->parent_path(), dir);
  EXPECT_TRUE(file->filename().string().starts_with("mcp-"));
  EXPECT_EQ(file->extension(), ".json");
  EXPECT_EQ(slurp(*file), R"({"k":1})");
  EXPECT_EQ(mode_of(*file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  auto second = write_private_json(dir, "mcp", "{}", names);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *file);

  // A plain file stands where a folder is needed, so the step that fails is the creation of the
  // directory. The first of the two names, "test", appears in that error.
  write_file(home.root() / "plain", "x");
  auto refused = write_private_json(home.root() / "plain" / "staging", "mcp", "{}", names);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create test directory: ")) << refused.error();
}

// Private files have to be created exclusively: an existing name is an error, and its content or
// the target of a link is left as it was.
TEST_F(StagingTest, PrivateFilesAreNewAndTheirErrorsSayWhichStepFailed) {
  const stdfs::path taken = home.root() / "taken.json";
  write_file(taken, "theirs");
  const stdfs::path link = home.root() / "link.json";
  // The link's target does not exist. Exclusive creation still fails on the link itself, so the
  // write cannot land in target.json, which is checked after the loop.
  stdfs::create_symlink(home.root() / "target.json", link);
  // {path} and {cause} are filled in by the writer. With default texts, as in the first case, the
  // error is just the path and the cause.
  const PrivateFileTexts texts{"create of {path} failed: {cause}", "write failed: {cause}"};
  struct Case {
    stdfs::path path;
    PrivateFileTexts texts;
    std::string error;
  };
  const Case cases[] = {
      {taken, {}, taken.string() + ": File exists (os error 17)"},
      {taken, texts, "create of " + taken.string() + " failed: File exists (os error 17)"},
      {link, texts, "create of " + link.string() + " failed: File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    auto written = write_private_file(c.path, "ours", 0600, c.texts);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.error);
  }
  EXPECT_EQ(slurp(taken), "theirs");
  EXPECT_FALSE(stdfs::exists(home.root() / "target.json"));

  const stdfs::path fresh = home.root() / "fresh.json";
  ASSERT_TRUE(write_private_file(fresh, "ours", 0600, texts));
  EXPECT_EQ(slurp(fresh), "ours");
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST_F(StagingTest, CodebuddyChannel) {
  RunSpec spec;
  EngineCommand cmd;
  ASSERT_TRUE(stage_channel(hooks, "codebuddy", Json::object(),
                            {{"CODEBUDDY_MODEL", " cb-model "}, {"CODEBUDDY_API_KEY", "k"}}, spec, cmd));
  ASSERT_EQ(cmd.staging_paths.size(), 1u);
  EXPECT_EQ(cmd.staging_paths[0].parent_path(), paths::app_home() / "codebuddy-staging");
  EXPECT_EQ(mode_of(cmd.staging_paths[0]), 0600u);
  Json j = json::parse(slurp(cmd.staging_paths[0])).value();
  // The model falls back to the channel's variable, since the spec has none. It is trimmed to
  // "cb-model" for the "model" field, while the variable itself keeps its spaces. Comparing the
  // dump also fixes the order of the keys.
  EXPECT_EQ(j.dump(),
            R"({"env":{"CODEBUDDY_BASE_URL":"","CODEBUDDY_API_KEY":"k","CODEBUDDY_MODEL":" cb-model ",)"
            R"("CODEBUDDY_INTERNET_ENVIRONMENT":""},"model":"cb-model"})");
}

// Kimi's channel works through environment variables alone. Values are chosen by precedence: the
// spec's model before KIMI_MODEL_NAME, and KIMI_MODEL_API_KEY before KIMI_API_KEY.
TEST_F(StagingTest, KimiChannelEnvironment) {
  using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* name;
    EnvMap env;
    std::optional<std::string> model, effort;
    // When set, the case has to fail with this text, and its changes are not looked at.
    std::optional<std::string> error;
    // Compared as a list, so the order of the changes counts; a nullopt value means that the
    // variable is removed for the agent.
    Changes changes;
  };
  // In "defaults, base removed" the blank model gives way to "env-m", the key comes from
  // KIMI_API_KEY, the type becomes "openai", and the blank effort adds no change. In "everything"
  // the model " spec-m " is trimmed and "k1" wins over "k2".
  const std::vector<Case> cases = {
      {"no model",
       {{"KIMI_API_KEY", "k"}},
       std::nullopt,
       std::nullopt,
       "Select a model for the Kimi channel before sending",
       {}},
      {"no key",
       {{"KIMI_MODEL_NAME", "m"}, {"KIMI_API_KEY", ""}},
       std::nullopt,
       std::nullopt,
       "The selected Kimi channel has no API key",
       {}},
      {"type with capital",
       {{"KIMI_MODEL_API_KEY", "k"}, {"KIMI_MODEL_PROVIDER_TYPE", "Anthropic"}},
       "m",
       std::nullopt,
       "Unsupported Kimi channel provider type",
       {}},
      {"defaults, base removed",
       {{"KIMI_MODEL_NAME", "env-m"}, {"KIMI_API_KEY", "k"}},
       "  ",
       " ",
       std::nullopt,
       {{"KIMI_MODEL_NAME", "env-m"},
        {"KIMI_MODEL_API_KEY", "k"},
        {"KIMI_MODEL_PROVIDER_TYPE", "openai"},
        {"KIMI_MODEL_BASE_URL", std::nullopt}}},
      {"everything",
       {{"KIMI_MODEL_API_KEY", "k1"},
        {"KIMI_API_KEY", "k2"},
        {"KIMI_BASE_URL", "https://b"},
        {"KIMI_MODEL_PROVIDER_TYPE", "kimi"}},
       " spec-m ",
       "high",
       std::nullopt,
       {{"KIMI_MODEL_NAME", "spec-m"},
        {"KIMI_MODEL_API_KEY", "k1"},
        {"KIMI_MODEL_PROVIDER_TYPE", "kimi"},
        {"KIMI_MODEL_BASE_URL", "https://b"},
        {"KIMI_MODEL_THINKING_EFFORT", "high"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec spec;
    spec.model = c.model;
    spec.effort = c.effort;
    EngineCommand cmd;
    auto r = stage_channel(hooks, "kimi", Json::object(), c.env, spec, cmd);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(cmd.env, c.changes);
      EXPECT_TRUE(cmd.staging_paths.empty());
    }
  }
}

TEST_F(StagingTest, GrokPrivateHome) {
  // Hands the config text back unchanged, so the differences checked later come from the staging
  // itself.
  hooks.grok_legacy_provider = [](const std::string& text, const Json&) -> Result<std::string> {
    return text;
  };
  const stdfs::path grok = home.home() / ".grok";
  write_file(grok / "config.toml", "[models]\ndefault = \"grok-a\"\n\n[model.grok-a]\nenv_key = \"XAI\"\n");
  write_file(grok / "auth.json", "{}");
  // These entries check what is carried into the private home: auth.json and the skills folder
  // are, while the lock file, the folder "other" and the link are not, even though the link's name
  // ends in .json.
  write_file(grok / "state.lock", "");
  write_file(grok / "other" / "x", "");
  write_file(grok / "skills" / "s" / "SKILL.md", "skill");
  write_file(home.root() / "elsewhere", "E");
  stdfs::create_symlink(home.root() / "elsewhere", grok / "linked.json");

  RunSpec spec;
  EngineCommand cmd;
  // Set beforehand so that the staging has something to cancel; the command must end up removing
  // the variable, not merely leaving it alone.
  cmd.set_env("GROK_CONFIG", "/x");
  auto r =
      stage_channel(hooks, "grok", Json::object(),
                    {{"GROK_MODELS_BASE_URL", "https://models"}, {"XAI_API_KEY", "xai-secret"}}, spec, cmd);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(cmd.staging_paths.size(), 1u);
  const stdfs::path priv = cmd.staging_paths[0];
  EXPECT_EQ(priv.parent_path(), paths::app_home() / "grok-staging");
  EXPECT_EQ(mode_of(priv), 0700u);
  EXPECT_EQ(slurp(priv / "skills" / "s" / "SKILL.md"), "skill");
  EXPECT_TRUE(stdfs::exists(priv / "auth.json"));
  EXPECT_FALSE(stdfs::exists(priv / "state.lock"));
  EXPECT_FALSE(stdfs::exists(priv / "other"));
  EXPECT_FALSE(stdfs::exists(priv / "linked.json"));
  EXPECT_EQ(mode_of(priv / "config.toml"), 0600u);
  const std::string config = slurp(priv / "config.toml");
  // The key is written into the private config as api_key, and the env_key entry that named a
  // variable is gone.
  EXPECT_NE(config.find("api_key = \"xai-secret\""), std::string::npos) << config;
  EXPECT_NE(config.find("base_url = \"https://models\""), std::string::npos) << config;
  EXPECT_EQ(config.find("env_key"), std::string::npos) << config;
  // A link and not a copy, so sessions written through the private home land in the user's own
  // folder and outlive the run.
  EXPECT_TRUE(stdfs::is_symlink(priv / "sessions"));
  EXPECT_EQ(stdfs::read_symlink(priv / "sessions"), grok / "sessions");
  EXPECT_EQ(cmd.env_change("GROK_HOME"), std::optional<std::optional<std::string>>(priv.string()));
  // std::in_place builds an outer optional that holds an empty inner one, meaning removal. Passing
  // std::nullopt alone would leave the outer one empty, which means no change at all.
  EXPECT_EQ(cmd.env_change("GROK_CONFIG"),
            std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  // The user's own configuration is untouched.
  EXPECT_EQ(slurp(grok / "config.toml"),
            "[models]\ndefault = \"grok-a\"\n\n[model.grok-a]\nenv_key = \"XAI\"\n");

  // Removing the run's home leaves the user's sessions folder.
  write_file(grok / "sessions" / "s1.json", "keep");
  remove_staging_paths(cmd.staging_paths);
  EXPECT_FALSE(stdfs::exists(priv));
  EXPECT_EQ(slurp(grok / "sessions" / "s1.json"), "keep");

  write_file(grok / "config.toml", "model = \"grok-b\"\n");
  spec.model = "grok-b";
  // Used for all three refused configs, so the check at the end shows that none of them left a
  // staging path behind. The configs fail for a model that is a string, a models entry that is an
  // array, and text that is not valid TOML.
  EngineCommand bad;
  EXPECT_EQ(stage_channel(hooks, "grok", Json::object(), {}, spec, bad).error(),
            "Grok model must be a table");
  write_file(grok / "config.toml", "[[models]]\n");
  EXPECT_EQ(stage_channel(hooks, "grok", Json::object(), {}, spec, bad).error(),
            "Grok models must be a table");
  write_file(grok / "config.toml", "[models\n");
  EXPECT_EQ(stage_channel(hooks, "grok", Json::object(), {}, spec, bad).error(), "Invalid Grok config TOML");
  EXPECT_TRUE(bad.staging_paths.empty());
}

TEST(ClaudeChannelModel, Resolution) {
  PrivateHome home;
  const Json provider = json::parse(R"({"settingsConfig": {"model": "prov-model"}})").value();
  struct Case {
    const char* name;
    std::optional<std::string> model;
    bool with_provider;
    EnvMap env;
    std::optional<std::string> want;
  };
  // In the first case "sonnet[1m]" is split: the alias is looked up in its variable, which gives
  // "claude-s-9", and the suffix is put back to make "claude-s-9[1m]". For "default" the channel's
  // variable comes before the entry's own model, while a full id is kept whatever the variable
  // says.
  const std::vector<Case> cases = {
      {"alias with 1m",
       "sonnet[1m]",
       true,
       {{"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-s-9"}},
       "claude-s-9[1m]"},
      {"default takes the channel's env", "default", true, {{"ANTHROPIC_MODEL", "env-model"}}, "env-model"},
      {"default takes the entry's model", "default", true, {}, "prov-model"},
      {"blank env model counts as none", std::nullopt, true, {{"ANTHROPIC_MODEL", " "}}, std::nullopt},
      {"full id kept", "claude-x", true, {{"ANTHROPIC_MODEL", "env-model"}}, "claude-x"},
      {"alias without override", "opus", true, {}, "opus"},
      {"no provider, no model", std::nullopt, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> p;
    if (c.with_provider) p = provider;
    Json without_model = json::parse(R"({"settingsConfig": {}})").value();
    // This case needs an entry without a model; otherwise "prov-model" could answer, and the blank
    // variable would not be what is tested.
    if (std::string_view(c.name) == "blank env model counts as none") p = without_model;
    EXPECT_EQ(resolve_claude_channel_model(c.model, p, c.env), c.want);
  }
}

}  // namespace
}  // namespace quilm::engine::launch
