#include "skills_hub/install.h"

#include <numeric>

#include "code_host.h"
#include "hub_fixture.h"
#include "skills_hub/client.h"
#include "skills_hub/commands.h"
#include "skills_hub/concurrent.h"
#include "skills_hub/discover.h"
#include "skills_hub/folders.h"
#include "skills_hub/sync.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;
using testing::CodeHost;
using testing::HubTest;
using testing::root_of;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe\x80", 20);

class InstallTest : public HubTest {
 protected:
  CodeHost host{dir / "repo"};
  ManualClock clock{5'000};
  lifecycle::Env env{clock, {}};

  void SetUp() override {
    HubTest::SetUp();
    host.commit({{"README.md", "top"},
                 {"skills/pdf/SKILL.md", "---\nname: PDF tools\ndescription: Reads PDFs\n---\n"},
                 {"skills/pdf/img.png", kPng},
                 {"skills/pdf/lib/x.py", "print(1)\n"},
                 {"skills/docx/SKILL.md", "---\nname: docx\n---\n"}});
  }
  Json skill(const std::string& directory, const std::string& owner = "acme",
             const std::string& branch = "") {
    return Json{{"name", "hint"},
                {"directory", directory},
                {"repoOwner", owner},
                {"repoName", "kit"},
                {"repoBranch", branch}};
  }
  HubResult<Json> install(const Json& s, std::vector<std::string> targets = {"claude"}, bool force = false) {
    return lifecycle::install(s, targets, force, env);
  }
  // What a failed install must leave as it was.
  std::string snapshot() {
    std::string s = slurp(registry_path()) + "|";
    for (auto root : {managed_dir(), root_of("claude")}) {
      std::error_code ec;
      for (auto it = stdfs::recursive_directory_iterator(root, ec);
           it != stdfs::recursive_directory_iterator(); ++it)
        s += it->path().string() + "=" + (it->is_regular_file() ? slurp(it->path()) : "") + ";";
    }
    return s;
  }
  bool staging_empty() { return !stdfs::exists(staging_dir()) || stdfs::is_empty(staging_dir()); }
};

TEST_F(InstallTest, InstallsByteIdenticalFilesVerifiedAgainstGit) {
  auto r = install(skill("skills/pdf"), {"claude", "kimi"});
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  const Json& e = (*r)["skill"];
  EXPECT_EQ(e["id"], "acme/kit:skills/pdf");
  EXPECT_EQ(e["key"], e["id"]);
  EXPECT_EQ(e["name"], "PDF tools");
  EXPECT_EQ(e["description"], "Reads PDFs");
  EXPECT_EQ(e["directory"], "pdf");
  EXPECT_EQ(e["repoBranch"], "main");
  EXPECT_EQ(e["installedAt"], 5000);
  EXPECT_EQ(e["readmeUrl"].get<std::string>().substr(e["readmeUrl"].get<std::string>().find("/web/")),
            "/web/acme/kit/blob/main/skills/pdf/SKILL.md");
  EXPECT_EQ(e["contentHash"], fsutil::tree_signature(managed_dir() / "pdf"));
  EXPECT_EQ(e["sourceSignature"].get<std::string>().size(), 64u);
  EXPECT_EQ(e["managed"], true);
  EXPECT_EQ(slurp(managed_dir() / "pdf" / "img.png"), kPng);
  EXPECT_EQ(slurp(managed_dir() / "pdf" / "lib" / "x.py"), "print(1)\n");
  EXPECT_TRUE(fsutil::is_symlink(root_of("claude") / "pdf"));
  EXPECT_TRUE(fsutil::is_symlink(root_of("kimi") / "pdf"));
  EXPECT_EQ((*r)["targetResults"].size(), 2u);
  EXPECT_TRUE(staging_empty());
  auto activity = registry::read_activity(1);
  EXPECT_EQ(activity[0]["action"], "install");
  EXPECT_EQ(activity[0]["source"], "acme/kit");

  // Reinstalling the unchanged copy replaces the entry, which moves to the end.
  ASSERT_TRUE(install(skill("skills/docx"), {}));
  ASSERT_TRUE(install(skill("skills/pdf"), {}));
  auto skills = registry::load().skills;
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[1]["id"], "acme/kit:skills/pdf");
  EXPECT_EQ(skills[1]["targets"], Json::array());
}

TEST_F(InstallTest, ABranchMovedBetweenTreeAndFilesIsRefusedAndChangesNothing) {
  ASSERT_TRUE(install(skill("skills/pdf")));
  host.commit({{"skills/pdf/SKILL.md", "---\nname: PDF tools\n---\nv2\n"}});
  const auto before = snapshot();
  host.before_first_file([&] { host.commit({{"skills/pdf/SKILL.md", "---\nname: PDF tools\n---\nv3\n"}}); });
  auto r = install(skill("skills/pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (HubError{"http", "file skills/pdf/SKILL.md does not match the repository tree"}));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(staging_empty());
}

TEST_F(InstallTest, CapsAndRefusalsLeaveNothingBehind) {
  host.commit({{"big/huge/SKILL.md", "---\nname: huge\n---\n"},
               {"big/huge/blob.bin", std::string((8u << 20) + 1, 'b')}});
  auto big = install(skill("big/huge"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "http");
  EXPECT_NE(big.error().message.find("big/huge/blob.bin is larger than"), std::string::npos)
      << big.error().message;
  EXPECT_FALSE(stdfs::exists(managed_dir() / "huge"));
  EXPECT_TRUE(staging_empty());

  const size_t before = host.requests();
  struct Case {
    Json skill;
    std::vector<std::string> targets;
    HubError error;
  } cases[] = {
      {skill("skills/pdf"), {"claude", "nope"}, {"invalid_input", "Unsupported target: nope"}},
      {skill("skills/pdf", ""), {}, {"invalid_input", "Missing GitHub repository information"}},
      {skill("../pdf"), {}, {"invalid_input", "Invalid skill directory"}},
      {skill("C:\\x"), {}, {"invalid_input", "Invalid skill directory"}},
  };
  for (const auto& c : cases) EXPECT_EQ(install(c.skill, c.targets).error(), c.error) << c.skill.dump();
  EXPECT_EQ(host.requests(), before);  // refused before any request
  EXPECT_EQ(install(skill("skills/none")).error(),
            (HubError{"invalid_input", "SKILL.md not found in selected directory"}));
}

TEST_F(InstallTest, LocalChangesAndOtherRepositoriesAreProtected) {
  ASSERT_TRUE(install(skill("skills/pdf")));
  write(managed_dir() / "pdf" / "SKILL.md", "edited by hand");
  EXPECT_EQ(install(skill("skills/pdf")).error(),
            (HubError{"conflict", "The managed copy has local changes; reinstalling would overwrite them"}));
  EXPECT_EQ(slurp(managed_dir() / "pdf" / "SKILL.md"), "edited by hand");
  ASSERT_TRUE(install(skill("skills/pdf"), {"claude"}, true));
  EXPECT_NE(slurp(managed_dir() / "pdf" / "SKILL.md"), "edited by hand");

  EXPECT_EQ(install(skill("skills/pdf", "other")).error(),
            (HubError{"conflict", "Skill directory \"pdf\" is already managed by acme/kit"}));
  // Owner and name compare without letter case: the same repository.
  EXPECT_TRUE(install(skill("skills/pdf", "ACME")));
}

TEST_F(InstallTest, BranchFallbackAndTheFolderFoundByName) {
  host.branch("feature/x");
  host.git("branch -m main master");
  auto master = install(skill("tools/pdf", "acme", "HEAD"), {});
  ASSERT_TRUE(master) << master.error().message;
  EXPECT_EQ((*master)["skill"]["repoBranch"], "master");
  EXPECT_EQ((*master)["skill"]["sourceDirectory"], "skills/pdf");  // found by its folder name
  EXPECT_EQ((*master)["skill"]["id"], "acme/kit:skills/pdf");
  const size_t before = host.requests();
  ASSERT_TRUE(install(skill("skills/docx", "acme", "feature/x"), {}));
  auto targets = host.targets();
  EXPECT_NE(targets[before].find("/git/trees/feature%2Fx?recursive=1"), std::string::npos) << targets[before];
}

TEST_F(InstallTest, TreeRequestsReportTheLastFailure) {
  auto client = http::client();
  ASSERT_TRUE(client);
  host.fail_when("/trees/main?", 429);
  auto r = http::repo_tree(*client, "acme", "kit", "");
  ASSERT_FALSE(r);  // "master" does not exist: 404 is the last failure
  EXPECT_EQ(r.error().into_hub_error(), (HubError{"http", "HTTP 404"}));
  host.fail_when("/trees/master?", 403);
  EXPECT_EQ(http::repo_tree(*client, "acme", "kit", "").error().into_hub_error(),
            (HubError{"rate_limited", "GitHub rate-limited this request (HTTP 403). Try again later."}));
  EXPECT_EQ(http::branch_candidates("HEAD"), (std::vector<std::string>{"main", "master"}));
  EXPECT_EQ(http::branch_candidates("dev"), (std::vector<std::string>{"dev", "main", "master"}));
  EXPECT_EQ(http::branch_candidates("master"), (std::vector<std::string>{"master", "main"}));
  EXPECT_EQ(http::branch_candidates(""), (std::vector<std::string>{"main", "master"}));
}

TEST_F(InstallTest, RemotePreviewFindsTheFolderByItsLastSegment) {
  host.commit({{"long/SKILL.md", "---\nname: Long\n---\n" + std::string(600'000, 'x')},
               {"tools/my-skill/SKILL.md", "---\nname: Mine\ndescription: d\n---\nbody"}});
  auto preview = [&](std::string directory, std::string branch = "") {
    return query("remote_skill_content",
                 Json{{"owner", " acme "}, {"name", "kit"}, {"branch", branch}, {"directory", directory}});
  };
  auto mine = preview("My:Skill", "nope");
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ((*mine)["name"], "Mine");
  EXPECT_EQ((*mine)["directory"], "tools/my-skill");
  EXPECT_EQ((*mine)["path"], "tools/my-skill/SKILL.md");
  EXPECT_EQ((*mine)["branch"], "main");  // "nope" fell back
  EXPECT_EQ((*mine)["truncated"], false);
  EXPECT_TRUE((*mine)["repoUrl"].get<std::string>().ends_with("/web/acme/kit"));
  EXPECT_TRUE((*mine)["url"].get<std::string>().ends_with("/web/acme/kit/blob/main/tools/my-skill/SKILL.md"));

  auto long_one = preview("long");
  ASSERT_TRUE(long_one);
  EXPECT_EQ((*long_one)["truncated"], true);
  EXPECT_EQ((*long_one)["markdown"].get<std::string>().size(), 524'288u);

  EXPECT_EQ(preview("skills/pdf").error(),
            (HubError{"not_found", "No SKILL.md for \"skills/pdf\" in acme/kit"}));
  EXPECT_EQ(preview("zzz").error(), (HubError{"not_found", "No SKILL.md for \"zzz\" in acme/kit"}));
  const size_t before = host.requests();
  for (Json params : {Json(nullptr), Json{{"owner", " "}, {"name", "kit"}, {"directory", "pdf"}}})
    EXPECT_EQ(query("remote_skill_content", params).error(),
              (HubError{"invalid_input", "Missing skill or repository information"}));
  EXPECT_EQ(host.requests(), before);

  // A repository holding one skill file at its root answers it for any name.
  host.git("checkout -q --orphan solo");
  host.git("rm -rfq .");
  host.commit({{"SKILL.md", "---\nname: Solo\n---\n"}}, "solo");
  auto solo = preview("anything", "solo");
  ASSERT_TRUE(solo) << solo.error().message;
  EXPECT_EQ((*solo)["directory"], "");
  EXPECT_EQ((*solo)["path"], "SKILL.md");
  EXPECT_EQ((*solo)["name"], "Solo");
}

TEST_F(InstallTest, DiscoveryReadsEnabledRepositoriesAndCachesForAnHour) {
  host.commit({{"x\\y/SKILL.md", "---\nname: never served\n---\n"},
               {"Skills/PDF2/skill.MD", "---\nname: Upper\n---\n"}});
  {
    registry::Registry r;
    r.repos = Json::array({Json{{"owner", "acme"}, {"name", "kit"}, {"branch", "main"}},
                           Json{{"owner", "off"}, {"name", "kit"}, {"enabled", false}},
                           Json{{"owner", "limited"}, {"name", "kit"}}});
    ASSERT_TRUE(registry::save(r));
  }
  host.fail_when("/repos/limited/", 429);
  ManualClock now(1'000'000);
  auto first = discover::discover(false, now);
  ASSERT_TRUE(first) << first.error().into_hub_error().message;
  EXPECT_EQ((*first)["cached"], false);
  std::vector<std::string> names, dirs;
  for (auto& s : (*first)["skills"]) {
    names.push_back(s["name"]);
    dirs.push_back(s["directory"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PDF tools", "Upper", "docx", "y"}));
  EXPECT_EQ(dirs, (std::vector<std::string>{"skills/pdf", "Skills/PDF2", "skills/docx", "x/y"}));
  for (auto& t : host.targets()) EXPECT_EQ(t.find("/repos/off/"), std::string::npos) << t;

  const size_t requests = host.requests();
  now.advance(std::chrono::milliseconds(3'600'000));
  auto cached = discover::discover(false, now);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["cached"], true);
  EXPECT_EQ((*cached)["generatedAt"], 1'000'000);
  EXPECT_EQ((*cached)["skills"], (*first)["skills"]);
  EXPECT_EQ(host.requests(), requests);  // answered without a request
  now.advance(std::chrono::milliseconds(1));
  EXPECT_EQ((*discover::discover(false, now))["cached"], false);
  EXPECT_GT(host.requests(), requests);
  const size_t again = host.requests();
  EXPECT_EQ((*discover::discover(true, now))["cached"], false);  // forced
  EXPECT_GT(host.requests(), again);

  // Every repository rate-limited: the run fails and the cache stays as it was.
  const std::string cache_before = slurp(discover_cache_path());
  host.fail_when("/repos/acme/", 403);
  auto limited = discover::discover(true, now);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().into_hub_error().code, "rate_limited");
  EXPECT_EQ(slurp(discover_cache_path()), cache_before);
}

TEST_F(InstallTest, DiscoveryReadsAtMostTwoHundredSkillFiles) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 250; ++i) many["s" + std::to_string(1000 + i) + "/SKILL.md"] = "---\nname: n\n---\n";
  host.commit(many, "many");
  {
    registry::Registry r;
    r.repos = Json::array({Json{{"owner", "acme"}, {"name", "kit"}, {"branch", "many"}}});
    ASSERT_TRUE(registry::save(r));
  }
  auto r = discover::discover(false, Clock::system());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["skills"].size(), 200u);
}

TEST(RepoText, EncodersAndRepositoryRules) {
  EXPECT_EQ(http::encode_form("a b é"), "a+b+%C3%A9");
  EXPECT_EQ(http::encode_form(""), "");
  EXPECT_EQ(http::encode_segment("feature/x"), "feature%2Fx");
  EXPECT_EQ(http::encode_segment("a(b)~'*!"), "a(b)~'*!");
  EXPECT_EQ(http::encode_path("a b//é.md"), "a%20b//%C3%A9.md");
  struct Case {
    std::string part;
    bool ok;
  } parts[] = {{"skills", true},
               {".dot", false},
               {"", false},
               {"a b", false},
               {"a/b", false},
               {"a-b.c_d", true},
               {std::string(100, 'a'), true},
               {std::string(101, 'a'), false}};
  for (const auto& c : parts) EXPECT_EQ(repos::valid_repo_part(c.part), c.ok) << c.part;
  EXPECT_TRUE(discover::is_skill_file_path("Skills/PDF/skill.MD"));
  EXPECT_TRUE(discover::is_skill_file_path("x\\y/SKILL.md"));
  EXPECT_FALSE(discover::is_skill_file_path("x\\SKILL.md"));
  EXPECT_FALSE(discover::is_skill_file_path("myskill.md"));
  EXPECT_EQ(discover::skill_dir_of("SKILL.md"), "");
  Json tree = Json::array();
  for (auto p :
       {"a/b/pdf/SKILL.md", "x/pdf/SKILL.md", "a/pdf/SKILL.md", "tools/my-skill/SKILL.md", "SKILL.md"})
    tree.push_back(Json{{"path", p}, {"type", "blob"}});
  EXPECT_EQ(discover::best_skill_dir(tree, "pdf"), "a/pdf");
  EXPECT_EQ(discover::best_skill_dir(tree, "My:Skill"), "tools/my-skill");
  EXPECT_EQ(discover::best_skill_dir(tree, "acme-pdf"), "a/pdf");
  EXPECT_EQ(discover::best_skill_dir(tree, "none"), std::nullopt);
  EXPECT_EQ(discover::resolve_skill_dir(tree, "a"), "a");  // a skill file at any depth counts
}

TEST_F(HubTest, RepositoryListChanges) {
  auto added = mutate("add_repo", Json{{"repo", {{"owner", " Acme "}, {"name", "kit"}, {"branch", ""}}}});
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["repo"].dump(),
            "{\"owner\":\"Acme\",\"name\":\"kit\",\"branch\":\"main\",\"enabled\":true}");
  write(discover_cache_path(), "{}");
  ASSERT_TRUE(
      mutate("add_repo", Json{{"repo", {{"owner", "anthropics"}, {"name", "SKILLS"}, {"enabled", false}}}}));
  EXPECT_FALSE(stdfs::exists(discover_cache_path()));
  auto listed = (*query("repos", nullptr))["repos"];
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[4]["name"], "SKILLS");  // replaced the default one and moved to the end
  EXPECT_EQ(listed[4]["enabled"], false);
  EXPECT_EQ(repos::enabled_repos().size(), 4u);
  struct Case {
    Json repo;
    std::string message;
  } bad[] = {
      {Json{{"owner", ".x"}, {"name", "n"}},
       "Repository owner and name may only contain letters, digits, '.', '_', or '-'"},
      {Json{{"owner", "o"}, {"name", "a b"}},
       "Repository owner and name may only contain letters, digits, '.', '_', or '-'"},
      {Json{{"owner", "o"}, {"name", "n"}, {"branch", "a/b"}},
       "Repository branch contains unsupported characters"},
      {Json{{"owner", ""}, {"name", "n"}}, "Repository owner and name are required"},
      {nullptr, "Repository owner and name are required"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(mutate("add_repo", Json{{"repo", c.repo}}).error(), (HubError{"internal", c.message}));
  ASSERT_TRUE(mutate("remove_repo", Json{{"owner", "acme"}, {"name", "KIT"}}));
  ASSERT_TRUE(mutate("remove_repo", Json{{"owner", "no"}, {"name", "such"}}));
  EXPECT_EQ((*query("repos", nullptr))["repos"].size(), 4u);
}

}  // namespace
}  // namespace quilm::skills_hub

namespace quilm::skills_hub {
namespace {

TEST(RunConcurrent, ResultsInItemOrderAndAFailedWorkerInItsSlot) {
  std::vector<int> items(20);
  std::iota(items.begin(), items.end(), 0);
  std::atomic<int> running{0}, peak{0};
  auto out = run_concurrent<int>(items, 4, [&](int i) -> HubTry<int> {
    int now = ++running;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::yield();
    --running;
    if (i == 7) throw std::runtime_error("boom");
    if (i == 8) return std::unexpected(HubFailure::rate_limit("slow"));
    return i * 10;
  });
  ASSERT_EQ(out.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    if (i == 7) {
      EXPECT_EQ(out[i].error().into_hub_error(), (HubError{"internal", "concurrent worker failed"}));
    } else if (i == 8) {
      EXPECT_EQ(out[i].error().kind, HubFailure::Kind::rate_limit);
    } else {
      EXPECT_EQ(*out[i], i * 10);
    }
  }
  EXPECT_LE(peak.load(), 4);
  EXPECT_EQ(run_concurrent<int>(std::vector<int>{1}, 0, [](int i) -> HubTry<int> { return i; }).size(), 1u);
}

}  // namespace
}  // namespace quilm::skills_hub
