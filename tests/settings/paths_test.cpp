/*
 * Checks where the app looks for its folders and files, with HOME pointed at a temporary folder so
 * that the real one is not touched. Each test starts from a fresh path state, because the fixture
 * resets it before and after. The portable-data.json cases use a second folder, which stands for
 * the one holding the program.
 */
#include "settings/paths.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/fs.h"
#include "support/temp_dir.h"

namespace quilm::paths {
namespace {
namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

class PathsTest : public ::testing::Test {
 protected:
  // HOME is set before the reset, so that the home folder is worked out from the temporary one.
  void SetUp() override {
    env::set("HOME", home.path().string());
    reset_for_tests();
  }
  void TearDown() override {
    env::reset_overlay_for_tests();
    reset_for_tests();
  }
  TempDir home;
  TempDir exe;
};

TEST_F(PathsTest, NormalModeUsesTheHomeFolder) {
  EXPECT_EQ(app_home(), home.path() / ".quilm-next");
  EXPECT_EQ(settings_json_path(), home.path() / ".quilm-next" / "settings.json");
  EXPECT_EQ(app_db_path(), home.path() / ".quilm-next" / "app.db");
  ASSERT_TRUE(ensure_app_home());
  EXPECT_TRUE(stdfs::is_directory(home.path() / ".quilm-next"));
  // The folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(stdfs::status(home.path() / ".quilm-next").permissions() & stdfs::perms::all,
            stdfs::perms::owner_all);
}

TEST_F(PathsTest, PortableFileRules) {
  struct Case {
    std::string body;
    bool portable;
  };
  // Neither folder exists: a portable home is accepted before it has been created.
  const std::string abs = (exe.path() / "data" / "not-yet").string();
  const Case cases[] = {
      {"{\"appHome\": \"" + abs + "\"}", true},
      {"{\"appHome\": \"  " + abs + "  \"}", true},
      {"{\"appHome\": \"relative/dir\"}", false},
      {"{\"appHome\": \"   \"}", false},
      {"{\"appHome\": 5}", false},
      {"{\"appHome\": \"" + home.path().string() + "/\"}", false},
      {"{\"appHome\": ", false},
      {"[]", false},
  };
  // No file has been written yet, so there is no portable home.
  EXPECT_FALSE(portable_app_home_in(exe.path()));
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file_atomic(exe / "portable-data.json", c.body));
    auto got = portable_app_home_in(exe.path());
    EXPECT_EQ(got.has_value(), c.portable) << c.body;
    if (got) {
      EXPECT_EQ(*got, stdfs::path(abs)) << c.body;
    }
  }
}

TEST_F(PathsTest, CodexPromptsFollowTheVariableAtEachCall) {
  // An empty value counts as unset. There is no reset between the calls, so a remembered answer
  // would fail the second check.
  env::set("CODEX_HOME", "");
  EXPECT_EQ(codex_prompts_dir(), home.path() / ".codex" / "prompts");
  env::set("CODEX_HOME", "/opt/codex");
  EXPECT_EQ(codex_prompts_dir(), stdfs::path("/opt/codex/prompts"));
}

TEST_F(PathsTest, LegacyLocationsAndSlashPaths) {
  env::set("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  EXPECT_EQ(legacy_workspaces_json_path(), home.path() / "cfg" / "com.brannock.quilm" / "workspaces.json");
  env::set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(legacy_settings_json_path(), home.path() / ".config" / "com.brannock.quilm" / "settings.json");
  // This one lies directly under HOME and does not follow XDG_CONFIG_HOME.
  EXPECT_EQ(legacy_agent_json_path(), home.path() / ".quilm" / "agent.json");
  EXPECT_EQ(to_slash_path("C:\\a\\b"), "C:/a/b");
}

}  // namespace
}  // namespace quilm::paths
