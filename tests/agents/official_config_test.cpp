#include "agents/official_config.h"

#include <gtest/gtest.h>

#include "agents/provider_files.h"
#include "engine/adapters/fixtures.h"
#include "settings/settings.h"

namespace quilm::official_config {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::read_text;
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
  EXPECT_EQ((*none)[0], (OfficialConfigFile{(home.home() / ".kimi-code/config.toml").string(), "toml", "", false}));
  EXPECT_TRUE(official_config_read("api")->empty());
  EXPECT_EQ(official_config_read("nope").error(), "unknown engine: nope");

  write_file(home.home() / ".claude/settings.json", "{\"a\":1}");
  auto claude = official_config_read("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ((*claude)[0].content, "{\"a\":1}");
  EXPECT_TRUE((*claude)[0].exists);
  EXPECT_EQ(Json((*claude)[0]).dump(),
            Json({{"path", (home.home() / ".claude/settings.json").string()},
                  {"format", "json"},
                  {"content", "{\"a\":1}"},
                  {"exists", true}})
                .dump());
}

TEST_F(OfficialConfigTest, WriteChecksEveryDraftFirst) {
  const auto paths = provider_file_paths("codex");
  EXPECT_EQ(official_config_write(store, "opencode", {}).error(), "engine opencode has no editable official config");
  EXPECT_EQ(official_config_write(store, "codex", {{paths[0] + "/", "x"}}).error(),
            paths[0] + "/ is not an official config file of codex");
  EXPECT_EQ(official_config_write(store, "codex", {{paths[1], "[1]"}}).error(), paths[1] + " must be a JSON object");
  auto bad = official_config_write(store, "codex", {{paths[0], "model = \"a\"\n"}, {paths[1], "{"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON in " + paths[1] + ": ")) << bad.error();
  EXPECT_FALSE(stdfs::exists(paths[0])) << "nothing is written when one draft is invalid";
  EXPECT_TRUE(official_config_write(store, "codex", {{paths[0], "model = = 1"}})
                  .error()
                  .starts_with("invalid TOML in " + paths[0] + ": "));

  ASSERT_TRUE(official_config_write(store, "codex", {{paths[0], ""}, {paths[1], "{\"OPENAI_API_KEY\":\"k\"}"}}));
  EXPECT_EQ(read_text(paths[0]), "");
  EXPECT_EQ(read_text(paths[1]), "{\"OPENAI_API_KEY\":\"k\"}");
  EXPECT_EQ(stdfs::status(paths[1]).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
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
