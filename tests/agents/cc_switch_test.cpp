/*
 * Checks that providers kept by a separate switcher program are imported into this program's own
 * config. The fixture makes a .cc-switch folder under the test home. Tests copy a sample database
 * or JSON file into it, or name a file directly, run the import against one config store, then
 * read the config back. An import also records a fingerprint of its source, and status compares
 * the source with that record, so a test's later expectations depend on the imports and dismissals
 * before them.
 */
#include "agents/cc_switch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "agents/provider_files.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "settings/config.h"
#include "settings/settings_fixture.h"
#include "support/files.h"

namespace quilm::cc_switch {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;

stdfs::path data(const char* name) {
  // QUILM_TEST_DATA must be set before the test runs, because a path cannot be built from the null
  // that getenv gives for an unset name.
  return stdfs::path(std::getenv("QUILM_TEST_DATA")) / "cc-switch" / name;
}

class CcSwitchTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the folder below is made under its home.
    SettingsTest::SetUp();
    tool = home.path() / ".cc-switch";
    stdfs::create_directories(tool);
  }
  // copy_file refuses an existing target, so a test must remove a file before installing another
  // under the same name.
  void install(const char* name, const char* as) { stdfs::copy_file(data(name), tool / as); }
  Json providers(const char* engine) {
    auto c = config::get_cli_config();
    EXPECT_TRUE(c) << c.error();
    return c->section(engine)->providers;
  }
  // Built with the fixture object, so it exists before SetUp has run.
  config::ConfigStore store{provider_files::provider_file_sync()};
  stdfs::path tool;
};

TEST_F(CcSwitchTest, ImportMergesRemovesAndRemembers) {
  auto own =
      config::upsert_provider(store, "claude", "mine", {{"name", "My own"}, {"baseUrl", "https://mine"}});
  ASSERT_TRUE(own) << own.error();
  install("cc-switch.db", "cc-switch.db");
  install("config-object.json", "config.json");  // the database wins

  auto first = import_cc_switch(store, "all");
  ASSERT_TRUE(first) << first.error();
  // The five added are c1, c2 and broken for claude, x1 for codex and g1 for grok.
  EXPECT_EQ(*first, (CcSwitchImportResult{5, 0, 1, 0}));
  Json claude = providers("claude");
  std::vector<std::string> keys;
  for (const auto& [k, v] : claude.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mine", "c1", "c2", "broken"}));
  EXPECT_EQ(claude["mine"]["name"], "My own");
  std::vector<std::string> order;
  for (const auto& [k, v] : claude["c2"].items()) order.push_back(k);
  // The order of the fields is part of the expectation, not only their values.
  EXPECT_EQ(order,
            (std::vector<std::string>{"name", "settingsConfig", "baseUrl", "apiKey", "source", "ccsId"}));
  EXPECT_EQ(claude["c2"]["baseUrl"], "https://two.example");
  EXPECT_EQ(claude["broken"]["settingsConfig"], Json::object());
  Json codex = providers("codex")["x1"];
  EXPECT_EQ(codex["model"], "gpt-9");
  EXPECT_EQ(codex["baseUrl"], "https://second.example/v1");
  EXPECT_EQ(providers("grok")["g1"]["model"], "grok-9");
  // Keys go to the credential store, never into config.json.
  const std::string config_text = slurp(paths::app_home() / "config.json");
  for (const char* secret : {"sk-one", "sk-two", "sk-codex", "xai-k"})
    EXPECT_EQ(config_text.find(secret), std::string::npos) << secret;

  const CcSwitchStatus seen = status();
  EXPECT_TRUE(seen.installed);
  EXPECT_FALSE(seen.changed);
  EXPECT_EQ(seen.hash, source_fingerprint(tool / "cc-switch.db")->first);
  struct stat st {};
  ASSERT_EQ(::stat(sync_state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Again: all updated. Then a provider deleted at the source goes, and the current one with it.
  auto again = import_cc_switch(store, "claude");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (CcSwitchImportResult{0, 3, 1, 0}));
  // Makes c1 current, so that deleting it at the source must also clear the current provider.
  ASSERT_TRUE(config::set_current_provider(store, "claude", "c1"));
  {
    // The inner scope closes this connection before the import opens the same database.
    auto db = sqlite::Connection::open((tool / "cc-switch.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("DELETE FROM providers WHERE id = 'c1'"));
  }
  auto removed = import_cc_switch(store, "claude");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (CcSwitchImportResult{0, 2, 1, 1}));
  keys.clear();
  const Json after = providers("claude");
  for (const auto& [k, v] : after.items()) keys.push_back(k);
  // The last entry takes the place of the removed one: mine, c1, c2, broken becomes mine, broken,
  // c2.
  EXPECT_EQ(keys, (std::vector<std::string>{"mine", "broken", "c2"}));
  EXPECT_EQ(config::get_cli_config()->section("claude")->current, std::nullopt);

  // An engine the switcher does not know: nothing counted, the fingerprint still recorded.
  EXPECT_EQ(*import_cc_switch(store, "kimi"), (CcSwitchImportResult{}));
}

TEST_F(CcSwitchTest, JsonSourcesAndExplicitPaths) {
  auto object = import_cc_switch_from_path(store, data("config-object.json").string(), "all");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (CcSwitchImportResult{2, 0, 0, 0}));
  Json j1 = providers("claude")["j1"];
  EXPECT_EQ(j1["icon"], "star");
  EXPECT_FALSE(j1.contains("iconColor"));
  EXPECT_EQ(providers("claude")["j2"]["name"], "j2");
  EXPECT_TRUE(providers("codex").empty()) << "an app without providers leaves the engine alone here";

  auto array = import_cc_switch_from_path(store, data("config-array.json").string(), "all");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (CcSwitchImportResult{2, 0, 0, 0})) << "never removes";
  EXPECT_TRUE(providers("claude").contains("j1"));
  EXPECT_EQ(providers("grok")["ag"]["model"], "grok-a");

  EXPECT_TRUE(import_cc_switch_from_path(store, (tool / "none.json").string(), "all")
                  .error()
                  .starts_with("read cc-switch config: "));
  EXPECT_TRUE(import_cc_switch_from_path(store, (tool / "none.db").string(), "all")
                  .error()
                  .starts_with("open cc-switch db: "));
  EXPECT_FALSE(stdfs::exists(tool / "none.db")) << "the switcher's database is never created";
  // Nothing was installed in the tool folder here, so neither default source exists.
  EXPECT_EQ(import_cc_switch(store, "all").error(),
            "cc-switch not found (~/.cc-switch/cc-switch.db or config.json)");
}

TEST_F(CcSwitchTest, StatusDismissAndCounts) {
  EXPECT_EQ(status(), CcSwitchStatus{});
  install("config-array.json", "config.json");
  CcSwitchStatus s = status();
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.changed);
  // The same file adds only two providers when imported, so this number is not a forecast of the
  // import.
  EXPECT_EQ(s.providers, 4u) << "every array element counts";
  ASSERT_TRUE(dismiss_cc_switch(s.hash));
  EXPECT_FALSE(status().changed);
  // Once the source counts as seen, the provider count is reported as 0.
  EXPECT_EQ(status().providers, 0u);
  // Touched: changed again.
  ::utimbuf times{1000, 1000};
  // A modification time of 1000 seconds must come back as 1000000 milliseconds.
  ASSERT_EQ(::utime((tool / "config.json").c_str(), &times), 0);
  EXPECT_TRUE(status().changed);
  EXPECT_EQ(status().modifiedMs, 1000000);

  stdfs::remove(tool / "config.json");
  install("cc-switch.db", "cc-switch.db");
  EXPECT_EQ(status().providers, 6u);
  ::timespec before_1970[2] = {{-10, 0}, {-10, 0}};
  // Ten seconds before the epoch is a negative time, and such a source is reported as not
  // installed.
  ASSERT_EQ(::utimensat(AT_FDCWD, (tool / "cc-switch.db").c_str(), before_1970, 0), 0);
  EXPECT_FALSE(status().installed);
}

}  // namespace
}  // namespace quilm::cc_switch
