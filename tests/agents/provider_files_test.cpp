/*
 * Pins how a provider entry, a JSON object, becomes an agent's launch environment, a rewritten
 * Grok config and a set of file paths. The value lookups come first, since the launch environment
 * and the Grok config draw on the same entry members: own fields, "env" and "settingsConfig".
 * Inputs sit mostly in tables, and results are compared whole, so an extra value fails like a
 * missing one. The last test alone depends on process variables and sets them through PrivateHome
 * before it asks for the targets.
 */
#include "agents/provider_files.h"

#include <gtest/gtest.h>

#include "agents/agents.h"
#include "engine/adapters/fixtures.h"

namespace quilm::provider_files {
namespace {

using quilm::testing::PrivateHome;

// The engine's field table as the launch environment and the value readers see it.
TEST(ProviderFields, EngineTableAndValueLookup) {
  struct Case {
    const char* engine;
    const char* field;
    Json entry;
    // nullopt means the lookup found no usable value, which differs from finding an empty string.
    std::optional<std::string> expect;
  };
  // A blank own member must not hide the variable: "  " is passed over, then "  tok  " is trimmed
  // to "tok".
  const Json padded_env = {{"apiKey", "  "}, {"env", {{"ANTHROPIC_AUTH_TOKEN", "  tok  "}}}};
  // For the Claude model, settingsConfig.env is consulted before env, so "m1" wins over "m2". A
  // variable holding the number 5 yields nothing here, although the launch environment below
  // writes numbers out as text.
  const std::vector<Case> cases = {
      {"claude", "apiKey", padded_env, "tok"},
      {"claude", "baseUrl", {{"env", {{"ANTHROPIC_BASE_URL", "b"}}}}, "b"},
      {"claude",
       "model",
       {{"settingsConfig", {{"env", {{"ANTHROPIC_MODEL", "m1"}}}}}, {"env", {{"ANTHROPIC_MODEL", "m2"}}}},
       "m1"},
      {"kimi", "model", {{"env", {{"KIMI_MODEL_NAME", "k"}}}}, "k"},
      {"grok", "apiKey", {{"env", {{"GROK_API_KEY", "g"}}}}, "g"},
      {"codebuddy", "baseUrl", {{"env", {{"CODEBUDDY_BASE_URL", "c"}}}}, "c"},
      {"codex", "baseUrl", {{"env", {{"OPENAI_BASE_URL", "o"}}}}, "o"},
      // No variable carries the Codex model.
      {"codex", "model", {{"env", {{"OPENAI_MODEL", "x"}}}}, std::nullopt},
      {"codex", "model", {{"model", " gpt "}}, "gpt"},
      // Engines without a row read only the entry's own member.
      {"opencode", "apiKey", {{"env", {{"OPENAI_API_KEY", "x"}}}}, std::nullopt},
      {"opencode", "apiKey", {{"apiKey", "own"}}, "own"},
      {"claude", "apiKey", {{"env", {{"ANTHROPIC_AUTH_TOKEN", 5}}}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider_value(c.engine, c.entry, c.field), c.expect)
        << c.engine << " " << c.field << " " << c.entry;

  // Positions in the field list matter: index 1 is the key and index 2 the model. An empty
  // variable name marks a field that no variable carries, so callers can still index the list for
  // an engine such as hermes.
  EXPECT_EQ(engine_env_fields("codex")[2].variable, "");
  EXPECT_EQ(engine_env_fields("claude")[1].variable, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(engine_env_fields("hermes")[0].variable, "");
}

TEST(ProviderFields, CodexKeyAndSummary) {
  // All three sources are filled with different values, then the winner is removed each time,
  // which proves the order: auth, the entry's own apiKey, env.
  const Json all = {{"apiKey", "top"},
                    {"env", {{"OPENAI_API_KEY", "env"}}},
                    {"settingsConfig", {{"auth", {{"OPENAI_API_KEY", " auth "}}}}}};
  EXPECT_EQ(codex_api_key(all), "auth");
  Json no_auth = all;
  // Only "auth" goes; settingsConfig stays behind as an empty object, and the lookup has to fall
  // through it.
  no_auth["settingsConfig"].erase("auth");
  EXPECT_EQ(codex_api_key(no_auth), "top");
  no_auth.erase("apiKey");
  EXPECT_EQ(codex_api_key(no_auth), "env");

  // The summary gathers from several places: the model out of the TOML text, the key out of auth,
  // the URL from the entry itself. With no name given it falls back to "Provider".
  const Json codex = {
      {"settingsConfig", {{"config", "model = \"gpt-x\"\n"}, {"auth", {{"OPENAI_API_KEY", "k"}}}}},
      {"baseUrl", "https://b"}};
  EXPECT_EQ(provider_from_settings_config("codex", codex),
            (ProviderSummary{"Provider", "https://b", "k", "gpt-x"}));
  // TOML that does not parse costs only the values read from it; the name still comes through,
  // trimmed to "Mine".
  const Json broken = {{"name", " Mine "}, {"settingsConfig", {{"config", "model = = 1"}}}};
  EXPECT_EQ(provider_from_settings_config("codex", broken), (ProviderSummary{"Mine", {}, {}, {}}));
}

TEST(ProviderFields, KnownProviderKeys) {
  // Null means the id is unknown, while a known provider without a variable gives an entry holding
  // nullopt. The assertion stops the test before the next line would dereference null.
  ASSERT_NE(known_provider_env_key("github-copilot"), nullptr);
  EXPECT_EQ(known_provider_env_key("github-copilot")->variable, std::nullopt);
  EXPECT_EQ(known_provider_env_key("moonshotai-cn")->variable, "MOONSHOT_API_KEY");
  EXPECT_EQ(known_provider_env_key("huggingface")->variable, "HF_TOKEN");
  EXPECT_EQ(known_provider_env_key("OpenAI"), nullptr);
}

TEST(ProviderEnv, BlockedKeys) {
  // Matching ignores case, and some rules are prefixes: DYLD_X and GIT_CONFIG_KEY_0 are caught
  // without being listed in full.
  for (const char* k : {"PATH", "path", "Node_Options", "LD_PRELOAD", "ld_library_path", "DYLD_X",
                        "GIT_CONFIG_KEY_0", "git_config_value_1", "IFS", "GIT_SSH_COMMAND"})
    EXPECT_TRUE(is_blocked_env_key(k)) << k;
  // Near misses guard against matching too widely: PATHEXT starts with PATH and NODE_OPTIONS_X
  // with NODE_OPTIONS, yet both may pass.
  for (const char* k : {"PATHEXT", "GIT_CONFIG", "ANTHROPIC_API_KEY", "LD", "NODE_OPTIONS_X", ""})
    EXPECT_FALSE(is_blocked_env_key(k)) << k;
}

// A blocked name never reaches the run; each occurrence leaves one refusal line.
TEST(ProviderEnv, BlockedNamesAreDroppedWithALogLine) {
  // The two spellings of PATH sit in different maps, so each must be refused separately, while A
  // and B show that the rest of both maps is still merged.
  const Json entry = {{"settingsConfig", {{"env", {{"path", "/evil"}, {"A", "1"}}}}},
                      {"env", {{"PATH", "/evil2"}, {"NODE_OPTIONS", "--require x"}, {"B", "2"}}}};
  ::testing::internal::CaptureStderr();
  const LaunchEnv env = provider_launch_env("opencode", entry);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env, (LaunchEnv{{"A", "1"}, {"B", "2"}}));
  EXPECT_NE(err.find("[provider_files] refusing to inject blocked env key: path\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[provider_files] refusing to inject blocked env key: PATH\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[provider_files] refusing to inject blocked env key: NODE_OPTIONS\n"),
            std::string::npos);
  // "/evil" is also the start of "/evil2", so one search covers both path values.
  EXPECT_EQ(err.find("/evil"), std::string::npos) << "values are never logged";
}

TEST(ProviderEnv, LaunchEnvironments) {
  struct Case {
    const char* what;
    const char* engine;
    Json entry;
    LaunchEnv expect;
  };
  const std::vector<Case> cases = {
      {"settings env beats env; numbers as JSON text",
       "opencode",
       {{"settingsConfig", {{"env", {{"A", 1}, {"B", "  "}, {"C", true}, {"D", nullptr}}}}},
        {"env", {{"A", 2}, {"B", " b "}}}},
       {{"A", "1"}, {"B", " b "}, {"C", "true"}}},
      {"claude env beats fields; key as auth token",
       "claude",
       {{"baseUrl", "https://field"}, {"apiKey", " k "}, {"env", {{"ANTHROPIC_BASE_URL", "https://env"}}}},
       {{"ANTHROPIC_BASE_URL", "https://env"}, {"ANTHROPIC_AUTH_TOKEN", "k"}}},
      {"codex auth key, no model variable",
       "codex",
       {{"model", "gpt"}, {"settingsConfig", {{"auth", {{"OPENAI_API_KEY", " sk "}}}}}},
       {{"OPENAI_API_KEY", "sk"}}},
      {"grok base and key renamed",
       "grok",
       {{"baseUrl", "https://g.example//"}, {"apiKey", "gk"}, {"env", {{"GROK_MODELS_LIST_URL", "own"}}}},
       {{"GROK_MODELS_LIST_URL", "own"},
        {"GROK_MODELS_BASE_URL", "https://g.example"},
        {"GROK_XAI_API_BASE_URL", "https://g.example"},
        {"GROK_CLI_CHAT_PROXY_BASE_URL", "https://g.example"},
        {"XAI_API_KEY", "gk"}}},
      {"grok keeps its own xai key",
       "grok",
       {{"env", {{"GROK_API_KEY", "a"}, {"XAI_API_KEY", "b"}}}},
       {{"XAI_API_KEY", "b"}}},
      {"codebuddy sign-in host",
       "codebuddy",
       {{"baseUrl", "https://user:pw@SSO.CodeBuddy.ai:8443/v1"}},
       {{"CODEBUDDY_BASE_URL", "https://user:pw@SSO.CodeBuddy.ai:8443/v1"},
        {"CODEBUDDY_INTERNET_ENVIRONMENT", "ioa"}}},
      {"codebuddy explicit environment kept",
       "codebuddy",
       {{"baseUrl", "https://copilot.codebuddy.ai"}, {"env", {{"CODEBUDDY_INTERNET_ENVIRONMENT", "x"}}}},
       {{"CODEBUDDY_INTERNET_ENVIRONMENT", "x"}, {"CODEBUDDY_BASE_URL", "https://copilot.codebuddy.ai"}}},
      {"codebuddy other host",
       "codebuddy",
       {{"baseUrl", "https://other"}},
       {{"CODEBUDDY_BASE_URL", "https://other"}}},
  };
  // Comparing the entire environment is what proves the negatives, such as Codex getting no model
  // variable and an ordinary CodeBuddy host getting no CODEBUDDY_INTERNET_ENVIRONMENT.
  for (const auto& c : cases) EXPECT_EQ(provider_launch_env(c.engine, c.entry), c.expect) << c.what;
}

TEST(GrokConfig, Render) {
  const Json entry = {{"baseUrl", "https://x.example/"}, {"apiKey", "k1"}, {"model", "grok-9"}};
  auto fresh = render_grok_config("", entry);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh,
            "[endpoints]\n"
            "models_base_url = \"https://x.example\"\n"
            "xai_api_base_url = \"https://x.example\"\n"
            "cli_chat_proxy_base_url = \"https://x.example\"\n"
            "models_list_url = \"https://x.example/models\"\n"
            "\n"
            "[models]\n"
            "default = \"grok-9\"\n"
            "\n"
            "[model.grok-9]\n"
            "model = \"grok-9\"\n"
            "api_key = \"k1\"\n");

  // The user's own file keeps its comments, order and quoting; only the provider's values change.
  const std::string own =
      "# my grok setup\nother = 1\n\n[models]\ndefault = 'old'  # picked by hand\n\n"
      "[model.\"grok-9\"]\nextra = true\nmodel = 'grok-9'\n";
  auto kept = render_grok_config(own, entry);
  ASSERT_TRUE(kept) << kept.error();
  // The quoted header [model."grok-9"] names the same table as [model.grok-9], so api_key joins it
  // instead of a second table, which TOML would reject. Replaced values come out in double quotes,
  // and the missing [endpoints] table is added at the end.
  EXPECT_EQ(
      *kept,
      "# my grok setup\nother = 1\n\n[models]\ndefault = \"grok-9\"  # picked by hand\n\n"
      "[model.\"grok-9\"]\nextra = true\nmodel = \"grok-9\"\napi_key = \"k1\"\n\n"
      "[endpoints]\nmodels_base_url = \"https://x.example\"\nxai_api_base_url = \"https://x.example\"\n"
      "cli_chat_proxy_base_url = \"https://x.example\"\nmodels_list_url = \"https://x.example/models\"\n");

  // Without a model the key goes nowhere.
  auto no_model = render_grok_config("", {{"apiKey", "k1"}});
  ASSERT_TRUE(no_model);
  EXPECT_EQ(no_model->find("k1"), std::string::npos);

  // Well-formed TOML of the wrong shape is told apart from text that does not parse; both give an
  // error instead of a rendered file.
  EXPECT_EQ(render_grok_config("endpoints = \"x\"\n", entry).error(),
            "Grok config endpoints must be a table");
  EXPECT_EQ(render_grok_config("a = = b", entry).error(), "Invalid legacy Grok config TOML");
}

// Each engine's files lie in the home its variable names ("~" expanded; blank counts as unset).
TEST(FileTargets, HomesComeFromTheirVariables) {
  PrivateHome home;
  struct Case {
    const char* engine;
    const char* var;
    std::string value;
    std::filesystem::path first;
  };
  // Covers an absolute folder, a "~" path and a blank value; "~/cx" resolves against home.home(),
  // not home.root().
  const std::vector<Case> cases = {
      {"claude", "CLAUDE_CONFIG_DIR", (home.root() / "c").string(), home.root() / "c" / "settings.json"},
      {"codex", "CODEX_HOME", "~/cx", home.home() / "cx" / "config.toml"},
      {"codex", "CODEX_HOME", "  ", home.home() / ".codex" / "config.toml"},
      {"kimi", "KIMI_CODE_HOME", (home.root() / "k").string(), home.root() / "k" / "config.toml"},
      {"grok", "GROK_HOME", (home.root() / "g").string(), home.root() / "g" / "config.toml"},
      {"codebuddy", "CODEBUDDY_CONFIG_DIR", "~/cb", home.home() / "cb" / "settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.var + "=" + c.value);
    // Set before file_targets runs, because the variable is read on each call: the two codex rows
    // give different folders within one process.
    home.env().set(c.var, c.value);
    auto targets = file_targets(c.engine);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0].path, c.first);
    // Backups live under the application's home, not the agent's. The engine folder keeps them
    // apart, since codex, kimi and grok all have a config.toml.
    EXPECT_EQ(targets[0].backup, paths::app_home() / "provider-backups" / c.engine / c.first.filename());
    // Cleared so that no row's value carries over into the next.
    home.env().set(c.var, std::nullopt);
  }
}

}  // namespace
}  // namespace quilm::provider_files
