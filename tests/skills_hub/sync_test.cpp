/*
 * Checks how managed skills reach the engines' own skill folders and how the state of those
 * folders is read back. The tests resolve target names to folders, link or copy skills into them,
 * remove them again, and build the combined list of managed and local skills. Managed skills live
 * once in the managed folder and in the registry; a target normally holds just a link, so the
 * checks compare three places: registry, managed folder and target folder.
 */
#include "skills_hub/sync.h"

#include <sys/stat.h>

#include "hub_fixture.h"
#include "skills_hub/folders.h"
#include "skills_hub/targets.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;
using testing::HubTest;
using testing::root_of;

TEST_F(HubTest, TargetHomesFollowTheVariables) {
  // An empty variable counts as unset. "~" is expanded for claude but kept literally for pi, and
  // omp uses pi's variable until its own is set. One target can have several folders, as agy does.
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<stdfs::path> roots;
  } cases[] = {
      {"claude", {}, {home / ".claude/skills"}},
      {"claude", {{"CLAUDE_CONFIG_DIR", ""}}, {home / ".claude/skills"}},
      {"claude", {{"CLAUDE_CONFIG_DIR", "~/cc"}}, {home / "cc/skills"}},
      {"pi", {{"PI_CODING_AGENT_DIR", "~/pi"}}, {stdfs::path("~/pi/skills")}},
      {"omp", {{"PI_CODING_AGENT_DIR", "/p"}}, {stdfs::path("/p/skills")}},
      {"omp", {{"PI_CODING_AGENT_DIR", "/p"}, {"OMP_CODING_AGENT_DIR", "/o"}}, {stdfs::path("/o/skills")}},
      {"omp", {{"OMP_CODING_AGENT_DIR", ""}}, {home / ".omp/agent/skills"}},
      {"opencode", {}, {home / ".config/opencode/skills"}},
      {"opencode", {{"XDG_CONFIG_HOME", "/xdg"}}, {stdfs::path("/xdg/opencode/skills")}},
      {"agy",
       {},
       {home / ".gemini/antigravity-cli/skills", home / ".gemini/antigravity/skills",
        home / ".gemini/antigravity-ide/skills"}},
      {"codex", {{"CODEX_HOME", "/cx"}}, {stdfs::path("/cx/skills")}},
      {"qoder-cn", {}, {home / ".qoder-cn/skills"}},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so the variables are cleared after each row; a
    // leftover "/p" from one omp row could change the next.
    for (auto& [k, v] : c.vars) env::set(k, v);
    EXPECT_EQ(core::skills_roots(*core::find_target(c.target)), c.roots) << c.target;
    for (auto& [k, v] : c.vars) env::set(k, std::nullopt);
  }
  EXPECT_EQ(core::target_table().size(), 14u);
  EXPECT_FALSE(core::find_target("minimax"));
  EXPECT_FALSE(core::find_target("Claude"));
  EXPECT_TRUE(core::validate_targets({"claude", "agents"}));
  // Validation reports the first unknown name only: "x" is not mentioned.
  EXPECT_EQ(core::validate_targets({"claude", "nope", "x"}).error(),
            (HubError{"invalid_input", "Unsupported target: nope"}));
}

TEST_F(HubTest, TargetViewsAndProvenance) {
  stdfs::create_directories(home / ".kimi-code");                  // parent only: available
  // Creating this path also creates .gemini, which is why gemini counts as available below along
  // with agy.
  stdfs::create_directories(home / ".gemini/antigravity/skills");  // agy's second folder
  auto views = core::target_views();
  // One fewer than the 14 targets in the table, because "agents" is left out of the views.
  ASSERT_EQ(views.size(), 13u);
  for (const auto& v : views) {
    EXPECT_NE(v["id"], "agents");
    const bool want = v["id"] == "kimi" || v["id"] == "agy" || v["id"] == "gemini";
    EXPECT_EQ(v["available"], want) << v;
  }
  EXPECT_EQ(views[0].dump(), Json({{"id", "claude"},
                                   {"label", "Claude"},
                                   {"path", (home / ".claude/skills").string()},
                                   {"readonly", false},
                                   {"available", false}})
                                 .dump());

  EXPECT_TRUE(core::provided_skill_roots().empty());
  make_skill(home / ".codex/skills/.system/sys-skill", "sys");
  make_skill(home / ".codex/plugins/cache/vendor/p1/skills/plug-skill", "plug");
  auto roots = core::provided_skill_roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], std::pair(home / ".codex/skills/.system", std::string("system")));
  EXPECT_EQ(roots[1].second, "plugin");
  // No folder of this name exists here, so the builtin kind comes from the name alone. The nested
  // "x/sys-skill" is matched by its last part, and ".." matches nothing.
  EXPECT_EQ(core::provided_skill_kind("quilm-plugin-creator"), "builtin");
  EXPECT_EQ(core::provided_skill_kind("x/sys-skill"), "system");
  EXPECT_EQ(core::provided_skill_kind("plug-skill"), "plugin");
  EXPECT_EQ(core::provided_skill_kind("mine"), std::nullopt);
  EXPECT_EQ(core::provided_skill_kind(".."), std::nullopt);
}

class SyncTest : public HubTest {
 protected:
  // Sets up a managed skill as an install would leave it for these tests: a folder plus a registry
  // entry. Keys in extra are added to the entry or replace its defaults, and the lock spans load
  // and save so that no other change is lost between them.
  void install(const std::string& directory, Json extra = Json::object()) {
    make_skill(managed_dir() / directory, directory);
    std::lock_guard lock(hub_mutex());
    auto r = registry::load();
    Json e{{"id", "o/r:" + directory},
           {"key", "o/r:" + directory},
           {"name", directory},
           {"directory", directory}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    r.skills.push_back(e);
    ASSERT_TRUE(registry::save(r));
  }
  // An unknown id marks the test as failed but lets it run on with a null value.
  Json item(const Json& list, std::string_view id) {
    for (const auto& i : list)
      if (i["id"] == id) return i;
    ADD_FAILURE() << "no item " << id << " in " << list.dump();
    return {};
  }
};

TEST_F(SyncTest, SyncLinksIntoEveryFolderOfATarget) {
  install("pdf");
  // One bad target makes the overall result false without holding back the good one: agy still
  // gets its link in all three folders.
  auto [ok, results] = target_sync::sync_to_targets("pdf", {"agy", "nope"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(results.dump(),
            "[{\"target\":\"agy\",\"ok\":true,\"error\":null},"
            "{\"target\":\"nope\",\"ok\":false,\"error\":\"Unsupported target: nope\"}]");
  for (size_t i = 0; i < 3; ++i) {
    auto entry = root_of("agy", i) / "pdf";
    EXPECT_TRUE(fsutil::is_symlink(entry));
    EXPECT_EQ(stdfs::read_symlink(entry), managed_dir() / "pdf");
  }
  EXPECT_TRUE(target_sync::present_in_target("pdf", "agy"));
  EXPECT_FALSE(target_sync::present_in_target("pdf", "claude"));
  EXPECT_EQ(target_sync::sync_one("missing", "claude").error().message, "Managed skill not found: missing");
  EXPECT_EQ(target_sync::sync_one("../x", "claude").error().message, "Invalid skill directory: ../x");
}

TEST_F(SyncTest, ARefusedLinkFallsBackToACopy) {
  install("pdf");
  target_sync::SyncHooks hooks;
  // Stands in for a file system that refuses links, which forces the copy path.
  hooks.make_link = [](const stdfs::path&, const stdfs::path&) { return false; };
  ASSERT_TRUE(target_sync::sync_one("pdf", "claude", hooks));
  auto entry = root_of("claude") / "pdf";
  EXPECT_FALSE(fsutil::is_symlink(entry));
  EXPECT_EQ(slurp(entry / "SKILL.md"), slurp(managed_dir() / "pdf" / "SKILL.md"));
  // An identical copy is ours and is replaced quietly: nothing goes to the trash.
  ASSERT_TRUE(target_sync::sync_one("pdf", "claude"));
  EXPECT_TRUE(fsutil::is_symlink(entry));
  EXPECT_FALSE(stdfs::exists(trash_dir()));
}

TEST_F(SyncTest, AUsersOwnFolderIsMovedToTheTrashNotDeleted) {
  install("pdf");
  auto entry = root_of("claude") / "pdf";
  make_skill(entry, "my own pdf", "hand-written notes");
  // The clock's value becomes part of the trash name. The rest of the name is left open, so only
  // the prefix is compared.
  ManualClock clock(42);
  target_sync::SyncHooks hooks;
  hooks.clock = &clock;
  ASSERT_TRUE(target_sync::sync_one("pdf", "claude", hooks));
  EXPECT_TRUE(fsutil::is_symlink(entry));
  std::vector<stdfs::path> aside;
  for (auto& e : stdfs::directory_iterator(trash_dir())) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("displaced-42-"));
  EXPECT_NE(slurp(aside[0] / "SKILL.md").find("hand-written notes"), std::string::npos);
}

TEST_F(SyncTest, RemovalCleansEmptiedParentsAndKeepsAnImportedSource) {
  install("team/pdf");
  ASSERT_TRUE(target_sync::sync_one("team/pdf", "claude"));
  EXPECT_TRUE(stdfs::exists(root_of("claude") / "team" / "pdf" / "SKILL.md"));
  // Removing from an unknown target is reported as ok, whereas syncing to one is an error. "team"
  // goes because it is left empty, but the target's root stays, and so does the managed copy the
  // link pointed to.
  auto removed = target_sync::remove_from_targets("team/pdf", {"claude", "nope"});
  EXPECT_EQ(removed.dump(),
            "[{\"target\":\"claude\",\"ok\":true,\"kept\":false,\"error\":null},"
            "{\"target\":\"nope\",\"ok\":true,\"kept\":false,\"error\":null}]");
  EXPECT_FALSE(stdfs::exists(root_of("claude") / "team"));
  EXPECT_TRUE(stdfs::exists(root_of("claude")));
  EXPECT_TRUE(stdfs::exists(managed_dir() / "team" / "pdf" / "SKILL.md"));

  // An imported skill's own source folder is never replaced nor removed.
  auto source = root_of("kimi") / "notes";
  make_skill(source, "notes");
  // sourcePath is the very place where the link for kimi would go. Sync therefore succeeds without
  // touching it, and removal reports kept as true.
  install("notes", Json{{"sourcePath", source.string()}});
  ASSERT_TRUE(target_sync::sync_one("notes", "kimi"));
  EXPECT_FALSE(fsutil::is_symlink(source));
  EXPECT_EQ(target_sync::remove_from_targets("notes", {"kimi"}).dump(),
            "[{\"target\":\"kimi\",\"ok\":true,\"kept\":true,\"error\":null}]");
  EXPECT_TRUE(stdfs::exists(source / "SKILL.md"));
}

TEST_F(SyncTest, InventoryStatesAndLocalSkills) {
  // The registry claims kimi and claude, while the folders built below say otherwise; the expected
  // result follows the folders.
  install("pdf", Json{{"targets", {"kimi", "claude"}}});
  install("zeta");
  // claude: a dangling link; agy: a real folder in its second home; kimi: listed but missing.
  stdfs::create_directories(root_of("claude"));
  stdfs::create_directory_symlink(dir / "gone", root_of("claude") / "pdf");
  stdfs::create_directories(root_of("agy", 0));
  stdfs::create_directory_symlink(dir / "gone", root_of("agy", 0) / "pdf");
  make_skill(root_of("agy", 1) / "pdf", "pdf");
  // Local skills: PDF (managed name in other case) skipped; one seen in two targets; nested ones.
  make_skill(root_of("claude") / "PDF", "shadow");
  make_skill(root_of("claude") / "Zed", "Zed");
  make_skill(root_of("kimi") / "Zed", "Zed");
  make_skill(root_of("claude") / "a/b/c", "deep3");
  make_skill(root_of("claude") / "a/b/c2/d", "deep4");
  make_skill(root_of("claude") / ".hidden/h", "hidden");
  make_skill(home / ".codex/plugins/cache/v/p/skills/Zed", "Zed");
  make_skill(root_of("grok") / "quilm-plugin-creator", "creator");

  auto list = target_sync::list_skills();
  std::vector<std::string> names;
  for (auto& i : list) names.push_back(i["name"]);
  // Sorted by byte value, so the capital Z comes first. Not listed are the skill four levels deep
  // (a/b/c2/d) and the one under a dot folder.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "creator", "deep3", "pdf", "zeta"}));

  auto pdf = item(list, "o/r:pdf");
  EXPECT_EQ(pdf["managed"], true);
  // Lists where the skill really is, not what the registry asks for. For agy one good folder is
  // enough, despite the dangling link in its first. A dangling link or a listed but absent target
  // is "orphan"; neither listed nor present is "off".
  EXPECT_EQ(pdf["targets"], Json({"agy"}));
  EXPECT_EQ(pdf["targetStates"]["claude"], "orphan");
  EXPECT_EQ(pdf["targetStates"]["agy"], "synced");
  EXPECT_EQ(pdf["targetStates"]["kimi"], "orphan");
  EXPECT_EQ(pdf["targetStates"]["grok"], "off");
  EXPECT_EQ(pdf["targetStates"].size(), 14u);

  auto zed = item(list, "local:Zed");
  // The same folder name in two targets gives one item. The equally named skill in the plugin
  // cache makes it a read-only plugin skill.
  EXPECT_EQ(zed["targets"], Json({"claude", "kimi"}));
  EXPECT_EQ(zed["targetStates"]["claude"], "synced");
  EXPECT_EQ(zed["targetStates"]["kimi"], "synced");
  EXPECT_EQ(zed["sourceKind"], "plugin");
  EXPECT_EQ(zed["readonly"], true);
  EXPECT_EQ(zed["targetPaths"]["claude"], (root_of("claude") / "Zed").string());
  EXPECT_EQ(zed["installedAt"], nullptr);
  auto creator = item(list, "local:quilm-plugin-creator");
  EXPECT_EQ(creator["sourceKind"], "builtin");
  EXPECT_EQ(item(list, "local:a/b/c")["directory"], "a/b/c");
}

TEST_F(SyncTest, SkillContentIsCappedAndGuarded) {
  install("big");
  // 18 bytes of header, 599,981 times x and a two-byte letter make 600,001 bytes, well over the
  // cap of 524,288.
  std::string body = "---\nname: big\n---\n" + std::string(600'000 - 18 - 1, 'x') + "\xc3\xa9";
  write(managed_dir() / "big" / "SKILL.md", body);
  auto c = target_sync::skill_content(" big ");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)["directory"], "big");
  EXPECT_EQ((*c)["truncated"], true);
  EXPECT_EQ((*c)["markdown"].get<std::string>().size(), 524'288u);

  // 524,287 + 1 bytes is exactly the cap, so nothing is cut. The lone first byte of a two-byte
  // letter is replaced by U+FFFD, which takes three bytes, so the returned text may be longer than
  // the cap.
  write(managed_dir() / "exact" / "SKILL.md", std::string(524'287, 'y') + "\xc3");
  auto exact = target_sync::skill_content("exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["truncated"], false);
  EXPECT_TRUE((*exact)["markdown"].get<std::string>().ends_with("y\xef\xbf\xbd"));

  // With no managed copy, the content is read from a target's folder.
  make_skill(root_of("kimi") / "onlythere", "t");
  EXPECT_EQ((*target_sync::skill_content("onlythere"))["path"],
            (root_of("kimi") / "onlythere" / "SKILL.md").string());
  // Path parts that start with a dot are refused, as is an empty name, before any lookup result is
  // reported.
  for (const char* bad : {".git", "a/../b", "", "x/.hidden"})
    EXPECT_EQ(target_sync::skill_content(bad).error(), (HubError{"invalid_input", "Invalid skill directory"}))
        << bad;
  EXPECT_EQ(target_sync::skill_content("none").error(),
            (HubError{"not_found", "SKILL.md not found for this skill"}));
}

}  // namespace
}  // namespace quilm::skills_hub
