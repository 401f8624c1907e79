/*
 * Drives the skill lifecycle actions (uninstall, restore, set_targets, import_local and
 * delete_local) through mutate, then the read side through query. A test first builds state on
 * disk: managed folders, registry entries and engine folders. It then sends an action and checks
 * the JSON reply against what the registry and the folders hold afterwards. Time comes from a
 * manual clock shared with the actions through env, so the restore window is crossed by advancing
 * it, not by waiting.
 */
#include "skills_hub/lifecycle.h"

#include "hub_fixture.h"
#include "skills_hub/commands.h"
#include "skills_hub/folders.h"
#include "skills_hub/targets.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;
using testing::HubTest;
using testing::root_of;

// Adds a settable clock and the environment built from it to the hub fixture. Advancing the clock
// in a test changes what later act calls see.
class LifecycleTest : public HubTest {
 protected:
  // The start value shows up in results: a skill trashed before any advance gets a folder name
  // ending in 10000000.
  ManualClock clock{10'000'000};
  // Must stay below clock, because members are initialised in declaration order and env is built
  // from it.
  lifecycle::Env env{clock, {}};

  // A repository skill as an install leaves it: managed copy, entry, engine links.
  void installed(const std::string& dir, std::vector<std::string> targets) {
    make_skill(managed_dir() / dir, dir);
    {
      // The lock spans load, change and save as one step, and is released at the closing brace
      // before target_sync runs.
      std::lock_guard lock(hub_mutex());
      auto r = registry::load();
      Json t = Json::array();
      for (auto& s : targets) t.push_back(s);
      r.skills.push_back(
          Json{{"id", "o/r:" + dir}, {"key", "k:" + dir}, {"name", dir}, {"directory", dir}, {"targets", t}});
      // ASSERT macros need a void function, and a failure here returns from this helper only, not
      // from the calling test.
      ASSERT_TRUE(registry::save(r));
    }
    ASSERT_TRUE(target_sync::sync_to_targets(dir, targets).first);
  }
  HubResult<Json> act(std::string_view action, Json payload) { return mutate(action, payload, env); }
};

// Follows one skill through the full round trip: entry marked as trashed, folder moved to the
// trash, then both put back from what the entry remembered.
TEST_F(LifecycleTest, UninstallTrashesAndRestoreBringsBackWithinTheWindow) {
  // Installed first so that the entry for "pdf" is the last one, which is what the skills.back()
  // checks rely on.
  installed("other", {});
  installed("pdf", {"claude", "kimi"});
  // create_directory_symlink does not create parent folders, so the engine root has to exist
  // first.
  stdfs::create_directories(root_of("grok"));
  stdfs::create_directory_symlink(managed_dir() / "pdf", root_of("grok") / "pdf");  // not in its targets
  auto u = act("uninstall", Json{{"id", "o/r:pdf"}});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ((*u)["trashed"], true);
  EXPECT_EQ((*u)["restoreId"], "o/r:pdf");
  EXPECT_EQ((*u)["ttlMs"], 300000);
  // The sweep covers more than the two recorded targets, which is how the stray grok link gets
  // removed as well.
  EXPECT_EQ((*u)["targetResults"].size(), 14u);
  for (auto t : {"claude", "kimi", "grok"}) EXPECT_FALSE(target_sync::present_in_target("pdf", t)) << t;
  EXPECT_FALSE(stdfs::exists(managed_dir() / "pdf"));
  const std::string trashed = "cGRm-10000000";  // URL-safe Base64 of "pdf", then the time
  EXPECT_TRUE(stdfs::exists(trash_dir() / trashed / "SKILL.md"));
  auto entry = registry::load().skills.back();
  EXPECT_EQ(entry["trashedDirectory"], trashed);
  // Remembers the entry's own list, so grok is absent here and restore links only claude and kimi
  // again.
  EXPECT_EQ(entry["previousTargets"], Json({"claude", "kimi"}));
  EXPECT_EQ(entry["targets"], Json::array());
  // Not in the inventory while trashed.
  for (auto& i : target_sync::list_skills(clock)) EXPECT_NE(i["directory"], "pdf");

  // One millisecond short of the 300000 ttl, so restore must still succeed.
  clock.advance(std::chrono::milliseconds(299'999));
  auto r = act("restore", Json{{"id", "k:pdf"}});  // by key
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["skill"]["managed"], true);
  EXPECT_EQ((*r)["skill"]["targets"], Json({"claude", "kimi"}));
  EXPECT_FALSE((*r)["skill"].contains("trashedAt"));
  EXPECT_TRUE(target_sync::present_in_target("pdf", "claude"));
  EXPECT_TRUE(target_sync::present_in_target("pdf", "kimi"));
  auto skills = registry::load().skills;
  EXPECT_EQ(skills.back()["id"], "o/r:pdf");
  EXPECT_EQ(skills.size(), 2u);

  // The entry exists but is no longer trashed, which gives not_found. An id with no entry gives
  // the same message under the code internal.
  auto again = act("restore", Json{{"id", "o/r:pdf"}});
  EXPECT_EQ(again.error(), (HubError{"not_found", "Nothing to restore"}));
  EXPECT_EQ(act("restore", Json{{"id", "nope"}}).error(), (HubError{"internal", "Nothing to restore"}));
  EXPECT_EQ(act("uninstall", Json{{"id", "nope"}}).error(),
            (HubError{"not_found", "Managed skill not found"}));
}

TEST_F(LifecycleTest, RestoreIsRefusedAfterTheWindowAndTheEntryGoesAtTheNextListing) {
  installed("pdf", {"claude"});
  ASSERT_TRUE(act("uninstall", Json{{"id", "o/r:pdf"}}));
  // One millisecond past the 300000 ttl.
  clock.advance(std::chrono::milliseconds(300'001));
  EXPECT_EQ(act("restore", Json{{"id", "o/r:pdf"}}).error(),
            (HubError{"conflict", "Restore window expired"}));
  // The refusal itself deletes nothing; the expired entry is still registered.
  EXPECT_EQ(registry::load().skills.size(), 1u);
  // Called for its side effect: listing drops the expired entry together with its trash folder.
  target_sync::list_skills(clock);
  EXPECT_TRUE(registry::load().skills.empty());
  EXPECT_TRUE(stdfs::is_empty(trash_dir()));
}

TEST_F(LifecycleTest, UninstallWithoutAManagedCopyStillCleansTheEngines) {
  installed("pdf", {"claude"});
  target_sync::SyncHooks copy;
  // Makes linking fail, yet sync_one must still succeed, so kimi holds the skill by other means
  // than a link from this hook. Kimi is also not among the entry's targets.
  copy.make_link = [](const stdfs::path&, const stdfs::path&) { return false; };
  ASSERT_TRUE(target_sync::sync_one("pdf", "kimi", copy));
  // With the managed folder gone there is nothing to move to the trash, so uninstall must drop the
  // entry at once and offer no restoreId.
  stdfs::remove_all(managed_dir() / "pdf");
  auto u = act("uninstall", Json{{"id", "o/r:pdf"}});
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["trashed"], false);
  EXPECT_FALSE((*u).contains("restoreId"));
  EXPECT_FALSE(target_sync::present_in_target("pdf", "kimi"));
  EXPECT_FALSE(target_sync::present_in_target("pdf", "claude"));
  EXPECT_TRUE(registry::load().skills.empty());
  auto activity = registry::read_activity(1);
  EXPECT_EQ(activity[0]["action"], "uninstall");
  EXPECT_EQ(activity[0]["directory"], "pdf");
}

// The given list replaces the old one: claude is unlinked because it is not named, while kimi and
// agy are added.
TEST_F(LifecycleTest, SetTargetsSyncsChosenAndRemovesTheRest) {
  installed("pdf", {"claude"});
  EXPECT_EQ(act("set_targets", Json{{"id", "o/r:pdf"}, {"targets", {"kimi", "bad"}}}).error(),
            (HubError{"invalid_input", "Unsupported target: bad"}));
  EXPECT_TRUE(target_sync::present_in_target("pdf", "claude"));  // refused before anything moved
  // The number 3 is skipped without an error, unlike the unknown name "bad" above, which refuses
  // the whole request.
  auto r = act("set_targets", Json{{"id", "o/r:pdf"}, {"targets", {"kimi", 3, "agy"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["skill"]["targets"], Json({"kimi", "agy"}));
  EXPECT_EQ((*r)["targetResults"].size(), 14u);
  EXPECT_EQ((*r)["targetResults"][0]["target"], "claude");  // table order
  EXPECT_FALSE(target_sync::present_in_target("pdf", "claude"));
  EXPECT_TRUE(target_sync::present_in_target("pdf", "kimi"));
  EXPECT_TRUE(target_sync::present_in_target("pdf", "agy"));
  // The payload has no targets either, but the missing entry is what gets reported. The code is
  // internal here, where uninstall uses not_found.
  EXPECT_EQ(act("set_targets", Json{{"id", "x"}}).error(), (HubError{"internal", "Managed skill not found"}));
}

TEST_F(LifecycleTest, ImportLocalAdoptsAnEngineFolder) {
  // The same skill sits in two engines. The claude folder becomes the recorded source, and the
  // kimi one is replaced by a link.
  make_skill(root_of("claude") / "team" / "pdf", "Team PDF");
  make_skill(root_of("kimi") / "team" / "pdf", "Team PDF");
  // The backslash is normalised, so the id, the managed path and later lookups use "team/pdf".
  auto r = act("import_local", Json{{"directory", "team\\pdf"}});
  ASSERT_TRUE(r) << r.error().message;
  const Json skill = (*r)["skill"];
  EXPECT_EQ(skill["id"], "local:team/pdf");
  EXPECT_EQ(skill["name"], "Team PDF");
  EXPECT_EQ(skill["sourcePath"], (root_of("claude") / "team" / "pdf").string());
  EXPECT_EQ(skill["targets"], Json({"claude", "kimi"}));  // where it already was
  EXPECT_EQ(skill["contentHash"], fsutil::tree_signature(managed_dir() / "team" / "pdf"));
  // The source stays a real folder; the other engine now links to the managed copy.
  EXPECT_FALSE(fsutil::is_symlink(root_of("claude") / "team" / "pdf"));
  EXPECT_TRUE(fsutil::is_symlink(root_of("kimi") / "team" / "pdf"));

  // Again without targets: nothing changes. With targets: as set_targets.
  auto same = act("import_local", Json{{"directory", "TEAM/pdf"}});
  // "TEAM/pdf" matches the existing entry despite its case, so no second entry appears.
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->contains("targetResults"));
  EXPECT_EQ(registry::load().skills.size(), 1u);
  auto moved = act("import_local", Json{{"directory", "team/pdf"}, {"targets", {"grok"}}});
  ASSERT_TRUE(moved);
  EXPECT_TRUE(target_sync::present_in_target("team/pdf", "grok"));
  EXPECT_FALSE(target_sync::present_in_target("team/pdf", "kimi"));
  // Claude is not in the new list, but its folder is the import source. The result must report it
  // as kept, while the kimi link is removed.
  bool kept = false;
  for (auto& t : (*moved)["targetResults"])
    if (t["target"] == "claude") kept = t["kept"] == true;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(stdfs::exists(root_of("claude") / "team" / "pdf" / "SKILL.md"));

  // Uninstalling an imported skill leaves the folder it came from.
  ASSERT_TRUE(act("uninstall", Json{{"id", "local:team/pdf"}}));
  EXPECT_TRUE(stdfs::exists(root_of("claude") / "team" / "pdf" / "SKILL.md"));
}

// Each row sends one action with one directory and expects an exact error, covering already
// managed names, invalid paths, missing folders and read-only skills.
TEST_F(LifecycleTest, ImportAndDeleteRefusals) {
  installed("pdf", {});
  make_skill(root_of("claude") / "pdf", "pdf");
  make_skill(root_of("claude") / "quilm-plugin-creator", "creator");
  // Lies below .system but is addressed as plain "sys". Naming .system itself in the directory is
  // rejected as invalid.
  make_skill(home / ".codex/skills/.system/sys", "sys");
  struct Case {
    std::string action, directory;
    // Both code and message are compared. For "PDF" the message repeats the caller's spelling
    // although the skill is installed as "pdf".
    HubError error;
  } cases[] = {
      {"import_local",
       "PDF",
       {"conflict", "Skill directory \"PDF\" is already managed by another installed skill"}},
      {"import_local", ".system/x", {"internal", "Invalid skill directory"}},
      {"import_local", "../x", {"internal", "Invalid skill directory"}},
      {"import_local", "nowhere", {"not_found", "Local skill not found"}},
      {"import_local",
       "quilm-plugin-creator",
       {"readonly",
        "This skill is provided by the app or a plugin (builtin); importing it as a managed copy is not "
        "supported"}},
      {"import_local",
       "sys",
       {"readonly",
        "This skill is provided by the app or a plugin (system); importing it as a managed copy is not "
        "supported"}},
      {"delete_local",
       "quilm-plugin-creator",
       {"readonly",
        "This skill is provided by the app, the engine, or a plugin (builtin); it is read-only here"}},
      {"delete_local",
       "Pdf",
       {"conflict", "This skill is managed by the app; uninstall it instead of deleting the engine copies"}},
      {"delete_local", ".system", {"internal", "Invalid skill directory"}},
      {"Install", "x", {"invalid_input", "Unknown skills action"}},
  };
  for (const auto& c : cases) {
    auto r = act(c.action, Json{{"directory", c.directory}});
    ASSERT_FALSE(r) << c.action << " " << c.directory;
    EXPECT_EQ(r.error(), c.error) << c.action << " " << c.directory;
  }
  // No "loose" folder exists in this test, so the error shows that target names are checked before
  // the folder is looked for.
  EXPECT_EQ(act("delete_local", Json{{"directory", "loose"}, {"targets", {"nope"}}}).error(),
            (HubError{"invalid_input", "Unsupported target: nope"}));
}

TEST_F(LifecycleTest, DeleteLocalRemovesUnmanagedCopies) {
  make_skill(root_of("claude") / "loose", "loose");
  make_skill(root_of("kimi") / "loose", "loose");
  // Naming targets limits the deletion: one result comes back and the claude copy stays.
  auto only_kimi = act("delete_local", Json{{"directory", "loose"}, {"targets", {"kimi"}}});
  ASSERT_TRUE(only_kimi);
  // Comparing the dumped text also pins the order of the fields and the explicit null error.
  EXPECT_EQ((*only_kimi)["targetResults"].dump(),
            "[{\"target\":\"kimi\",\"ok\":true,\"kept\":false,\"error\":null}]");
  EXPECT_TRUE(stdfs::exists(root_of("claude") / "loose"));
  // A trashed entry of that name does not protect it.
  installed("loose2", {});
  make_skill(root_of("claude") / "loose2", "x");
  ASSERT_TRUE(act("uninstall", Json{{"id", "o/r:loose2"}}));
  // Made again after the uninstall, so that a real folder is present when delete_local runs.
  make_skill(root_of("claude") / "loose2", "x");
  // Without targets the deletion covers the full set of 14 places.
  auto all = act("delete_local", Json{{"directory", "loose2"}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["targetResults"].size(), 14u);
  EXPECT_FALSE(stdfs::exists(root_of("claude") / "loose2"));
}

// Needs only the base hub fixture; 600 records are written so that the upper limit of 500 can be
// seen.
TEST_F(HubTest, QueryModesAndParameterReading) {
  for (int i = 0; i < 600; ++i) registry::append_activity(Json{{"n", i}});
  struct Case {
    // Null and 0 fall back to 50, other values are clamped to 1 through 500, numeric text is
    // parsed, 2.9 is cut to 2 and true counts as 1.
    Json limit;
    size_t count;
  } limits[] = {{nullptr, 50}, {0, 50}, {1000, 500}, {-3, 1}, {"7", 7}, {2.9, 2}, {true, 1}};
  for (const auto& c : limits) {
    auto r = query("activity", Json{{"limit", c.limit}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["activity"].size(), c.count) << c.limit;
  }
  // Parameters that are not an object act as if no field was given: activity uses its default, and
  // skill_content fails on the missing directory.
  for (Json params : {Json(nullptr), Json::array({1}), Json("text")}) {
    EXPECT_EQ((*query("activity", params))["activity"].size(), 50u);
    EXPECT_EQ(query("skill_content", params).error(), (HubError{"invalid_input", "Invalid skill directory"}));
  }
  ManualClock clock(77);
  // An empty mode selects the inventory, stamped with the time of the clock passed in.
  auto empty = query("", nullptr, clock);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["generatedAt"], 77);
  EXPECT_EQ((*empty)["targets"].size(), 13u);
  EXPECT_TRUE((*empty)["skills"].is_array());
  EXPECT_EQ(query("Installed", nullptr).error(), (HubError{"invalid_input", "Unknown skills mode"}));

  EXPECT_TRUE(force_param(Json{{"force", "1"}}));
  // Only the exact text "1" forces; a boolean, a number or a leading space does not.
  for (Json f : {Json(true), Json(1), Json(" 1")}) EXPECT_FALSE(force_param(Json{{"force", f}})) << f;

  auto refused = query_command("nope", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (HubError{"invalid_input", "Unknown skills mode"}));
}

}  // namespace
}  // namespace quilm::skills_hub
