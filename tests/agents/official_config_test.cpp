#include "agents/official_config.h"

#include <gtest/gtest.h>

#include "agents/provider_files.h"
#include "engine/adapters/fixtures.h"
#include "engine/masking.h"
#include "settings/settings.h"

namespace quilm::official_config {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;

class OfficialConfigTest : public ::testing::Test {
 protected:
  PrivateHome home;
  config::ConfigStore store;
  void SetUp() override {
    settings::reset_credentials_for_tests(true);
    ASSERT_TRUE(paths::ensure_app_home());
  }
  void TearDown() override { settings::reset_credentials_for_tests(true); }
};

TEST_F(OfficialConfigTest, PathsAndRead) {
  const auto codex = provider_file_paths("codex");
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_TRUE(codex[0].ends_with("/config.toml"));
  EXPECT_TRUE(provider_file_paths("opencode").empty());
  EXPECT_TRUE(provider_file_paths("nope").empty());

  auto none = official_config_read("kimi");
  ASSERT_TRUE(none) << none.error();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0],
            (OfficialConfigFile{(home.home() / ".kimi-code/config.toml").string(), "toml", "", false}));
  EXPECT_TRUE(official_config_read("api")->empty());
  EXPECT_EQ(official_config_read("nope").error(), "unknown engine: nope");

  write_file(home.home() / ".claude/settings.json", "{\"a\":1}");
  auto claude = official_config_read("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ((*claude)[0].content, "{\"a\":1}");
  EXPECT_TRUE((*claude)[0].exists);
  EXPECT_EQ(Json((*claude)[0]).dump(), Json({{"path", (home.home() / ".claude/settings.json").string()},
                                             {"format", "json"},
                                             {"content", "{\"a\":1}"},
                                             {"exists", true}})
                                           .dump());
}

TEST_F(OfficialConfigTest, WriteChecksEveryDraftFirst) {
  const auto paths = provider_file_paths("codex");
  EXPECT_EQ(official_config_write(store, "opencode", {}).error(),
            "engine opencode has no editable official config");
  EXPECT_EQ(official_config_write(store, "codex", {{paths[0] + "/", "x"}}).error(),
            paths[0] + "/ is not an official config file of codex");
  EXPECT_EQ(official_config_write(store, "codex", {{paths[1], "[1]"}}).error(),
            paths[1] + " must be a JSON object");
  auto bad = official_config_write(store, "codex", {{paths[0], "model = \"a\"\n"}, {paths[1], "{"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON in " + paths[1] + ": ")) << bad.error();
  EXPECT_FALSE(stdfs::exists(paths[0])) << "nothing is written when one draft is invalid";
  EXPECT_TRUE(official_config_write(store, "codex", {{paths[0], "model = = 1"}})
                  .error()
                  .starts_with("invalid TOML in " + paths[0] + ": "));

  ASSERT_TRUE(
      official_config_write(store, "codex", {{paths[0], ""}, {paths[1], "{\"OPENAI_API_KEY\":\"k\"}"}}));
  EXPECT_EQ(slurp(paths[0]), "");
  EXPECT_EQ(slurp(paths[1]), "{\"OPENAI_API_KEY\":\"k\"}");
  EXPECT_EQ(stdfs::status(paths[1]).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// A missing engine home made for a key file is private; an existing one keeps its mode.
TEST_F(OfficialConfigTest, AMissingEngineHomeIsMadePrivate) {
  const auto kimi = provider_file_paths("kimi").at(0);
  ASSERT_TRUE(official_config_write(store, "kimi", {{kimi, "default_model = \"k\"\n"}}));
  EXPECT_EQ(stdfs::status(stdfs::path(kimi).parent_path()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_all);
  const auto claude = provider_file_paths("claude").at(0);
  stdfs::create_directories(stdfs::path(claude).parent_path());
  stdfs::permissions(stdfs::path(claude).parent_path(), static_cast<stdfs::perms>(0755));
  ASSERT_TRUE(official_config_write(store, "claude", {{claude, "{}"}}));
  EXPECT_EQ(stdfs::status(stdfs::path(claude).parent_path()).permissions() & stdfs::perms::all,
            static_cast<stdfs::perms>(0755));
}

// A remote client sees every credential masked and cannot write the mask back as a key.
TEST_F(OfficialConfigTest, RemoteClientsGetMaskedFilesAndCannotWriteTheMask) {
  const auto paths = provider_file_paths("codex");
  const std::string config =
      "# mine, old key sk-oldoldold123\nmodel = \"gpt-9\"\n[model_providers.gw]\nbase_url = "
      "\"https://gw.example/v1\"\n"
      "note = \"Bearer abc.def\"\nexperimental_bearer_token = \"tok-live-1\"\nhttp_headers = { \"x-api-key\" "
      "= \"hk-2\", accept = \"json\" }\n"
      "max_tokens = 5\n";
  const std::string auth =
      R"({"OPENAI_API_KEY": "sk-proj-abcdefghijklmnop1234", "tokens": {"access_token": "at-3", "account_id": "acc"}, "apiKey": 7})";
  ASSERT_TRUE(official_config_write(store, "codex", {{paths[0], config}, {paths[1], auth}}));

  auto seen = read_for_remote("codex");
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_EQ(seen->size(), 2u);
  const std::string& toml_text = (*seen)[0].content;
  EXPECT_EQ(toml_text, "# mine, old key " + engine::reader::mask_secrets("sk-oldoldold123") +
                           "\nmodel = \"gpt-9\"\n[model_providers.gw]\nbase_url = \"https://gw.example/v1\"\n"
                           "note = \"" +
                           engine::reader::mask_secrets("Bearer abc.def") +
                           "\"\nexperimental_bearer_token = \"***\"\nhttp_headers = { \"x-api-key\" = "
                           "\"***\", accept = \"json\" }\n"
                           "max_tokens = 5\n");
  auto masked_auth = json::parse((*seen)[1].content);
  ASSERT_TRUE(masked_auth);
  EXPECT_EQ(
      *masked_auth,
      json::parse(
          R"({"OPENAI_API_KEY": "***", "tokens": {"access_token": "***", "account_id": "acc"}, "apiKey": "***"})")
          .value());
  for (const auto& f : *seen)
    for (const char* secret : {"tok-live-1", "hk-2", "sk-proj", "at-3", "sk-old", "abc.def"})
      EXPECT_EQ(f.content.find(secret), std::string::npos) << secret;
  // The local read is unchanged.
  EXPECT_EQ(official_config_read("codex")->at(0).content, config);

  // Writing the masked text back is refused and changes nothing; a real key goes through.
  auto refused = write_for_remote(store, "codex", {{paths[0], toml_text}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            paths[0] +
                ": model_providers.gw.experimental_bearer_token holds the masked value \"***\"; "
                "enter the key itself to change it");
  EXPECT_EQ(slurp(paths[0]), config);
  EXPECT_FALSE(write_for_remote(store, "codex", {{paths[1], (*seen)[1].content}}));
  ASSERT_TRUE(
      write_for_remote(store, "codex", {{paths[1], R"({"OPENAI_API_KEY": "sk-new", "note": "***"})"}}));
  EXPECT_EQ(slurp(paths[1]), R"({"OPENAI_API_KEY": "sk-new", "note": "***"})");
  // Texts that do not parse are masked as text.
  EXPECT_EQ(mask_for_remote("json", "{ \"Authorization\": \"Bearer sk-abcdefghijklmnopqrstu\""),
            engine::reader::mask_secrets("{ \"Authorization\": \"Bearer sk-abcdefghijklmnopqrstu\""));
}

// The read returns the migration's conflict unchanged.
TEST_F(OfficialConfigTest, ReadStopsOnAMigrationConflict) {
  config::CliConfig c;
  c.section_mut("claude")->providers = {{"p", {{"name", "p"}}}};
  c.section_mut("claude")->current = "p";
  ASSERT_TRUE(config::save_cli_config(c));
  const auto t = provider_files::file_targets("claude").at(0);
  write_file(t.backup, "{}");
  write_file(t.path, "{\"mine\":1}");
  auto r = official_config_read("claude");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(provider_files::kMigrationConflict)) << r.error();
}

}  // namespace
}  // namespace quilm::official_config
