#include "skills_hub/creator.h"

#include "hub_fixture.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;
using testing::HubTest;

class CreatorTest : public HubTest {
 protected:
  stdfs::path source = dir / "res" / "skills" / "quilm-plugin-creator";
  void SetUp() override {
    HubTest::SetUp();
    write(source / "SKILL.md", "---\nname: quilm-plugin-creator\n---\n");
    write(source / "ref" / "manifest.md", "rules");
    write(source / ".quilm-managed.json", "{}");  // never shipped
    stdfs::create_directories(home / ".claude");
    stdfs::create_directories(home / ".kimi-code");
  }
  Json run() { return to_json(creator_skill::install_creator_skill(dir / "res")); }
  static std::vector<std::string> actions(const Json& r) {
    std::vector<std::string> out;
    for (auto& t : r["targets"]) out.push_back(t["action"]);
    return out;
  }
};

TEST_F(CreatorTest, WritesIntoPresentEnginesAndIsCurrentOnARerun) {
  env::set("OMP_CODING_AGENT_DIR", (home / ".kimi-code").string());  // shares Kimi's folder: one entry
  auto first = run();
  EXPECT_EQ(first["source"], source.string());
  ASSERT_EQ(first["targets"].size(), 2u);
  EXPECT_EQ(first["targets"][0].dump(),
            Json({{"root", (home / ".claude/skills").string()},
                  {"path", (home / ".claude/skills/quilm-plugin-creator").string()},
                  {"action", "written"},
                  {"error", nullptr}})
                .dump());
  auto copy = home / ".claude/skills/quilm-plugin-creator";
  EXPECT_EQ(slurp(copy / "ref" / "manifest.md"), "rules");
  auto marker = Json::parse(slurp(copy / ".quilm-managed.json"));
  EXPECT_EQ(marker["managedBy"], "quilm");
  EXPECT_EQ(marker["files"], Json({"SKILL.md", "ref/manifest.md"}));
  EXPECT_EQ(marker["sourceHash"].get<std::string>().size(), 64u);

  write(copy / "SKILL.md", "edited");  // the hash covers the shipped files, not the copy
  EXPECT_EQ(actions(run()), (std::vector<std::string>{"current", "current"}));
}

TEST_F(CreatorTest, DroppedFilesGoAndForeignFoldersStay) {
  ASSERT_EQ(actions(run()), (std::vector<std::string>{"written", "written"}));
  auto copy = home / ".claude/skills/quilm-plugin-creator";
  // A marker entry pointing outside the copy deletes nothing.
  write(dir / "keep.txt", "outside");
  auto marker = Json::parse(slurp(copy / ".quilm-managed.json"));
  marker["files"].push_back("../../../../keep.txt");
  write(copy / ".quilm-managed.json", marker.dump(2));
  stdfs::remove(source / "ref" / "manifest.md");
  write(source / "SKILL.md", "v2");
  EXPECT_EQ(actions(run()), (std::vector<std::string>{"written", "written"}));
  EXPECT_FALSE(stdfs::exists(copy / "ref" / "manifest.md"));
  EXPECT_EQ(slurp(copy / "SKILL.md"), "v2");
  EXPECT_EQ(slurp(dir / "keep.txt"), "outside");

  // Someone else's folder of that name, a foreign marker, a file: left alone.
  auto kimi = home / ".kimi-code/skills/quilm-plugin-creator";
  stdfs::remove_all(kimi);
  write(kimi / ".quilm-managed.json", Json{{"managedBy", "other"},
                                           {"skill", "quilm-plugin-creator"},
                                           {"sourceHash", "x"},
                                           {"files", Json::array()}}
                                          .dump());
  write(source / "SKILL.md", "v3");
  EXPECT_EQ(actions(run()), (std::vector<std::string>{"written", "conflict"}));
  EXPECT_FALSE(stdfs::exists(kimi / "SKILL.md"));
  stdfs::remove_all(kimi);
  write(kimi, "a file");
  EXPECT_EQ(actions(run())[1], "conflict");

  // A link planted inside a copy is replaced as a link, never written through.
  stdfs::create_directories(dir / "victim");
  stdfs::remove_all(copy / "ref");
  stdfs::create_directory_symlink(dir / "victim", copy / "ref");
  write(source / "ref" / "manifest.md", "new");
  EXPECT_EQ(actions(run())[0], "failed");
  EXPECT_TRUE(stdfs::is_empty(dir / "victim"));
}

TEST_F(HubTest, CreatorWithoutASourceReportsNothing) {
  auto r = to_json(creator_skill::install_from(std::nullopt));
  EXPECT_EQ(r.dump(), "{\"source\":null,\"targets\":[]}");
  auto candidates = creator_skill::source_candidates(dir / "bin");
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], dir / "bin" / ".." / "share" / "quilm-next" / "skills" / "quilm-plugin-creator");
  // The build tree's copy is the last resort, and it is the one this repository ships.
  EXPECT_TRUE(stdfs::exists(candidates.back() / "SKILL.md"));
}

}  // namespace
}  // namespace quilm::skills_hub
