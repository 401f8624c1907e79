#include "skills_hub/folders.h"

#include <sys/stat.h>

#include <chrono>

#include "hub_fixture.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;
using testing::HubTest;

TEST(FrontMatter, FieldsAndFallbacks) {
  struct Case {
    std::string text, fallback, name, description;
  } cases[] = {
      {"---\nname: \"pdf\"\ndescription: Reads PDFs\n---\nbody", "dir", "pdf", "Reads PDFs"},
      {"---\nname:tight\n---\n", "dir", "tight", ""},
      {"---\nname : spaced\n---\n", "dir", "dir", ""},
      {"---\nname: 'open\n---\n", "dir", "open", ""},
      {"---\r\nname: crlf\r\ndescription: a\r\n---\r\n", "dir", "crlf", "a"},
      {"---\nname: x\ndescription: >-\n  first line\n  second\n\n  third\nother: y\n---\n", "d", "x",
       "first line second third"},
      {"  description: |\n    kept\n  next: 1\n", "d", "d", "kept"},
      {"no matter here\nname: loose\n", "d", "loose", ""},
      {"--- extra\nname: whole\n", "d", "whole", ""},
      {"---\n---\nname: after\n", "d", "d", ""},
      {"", "", "Skill", ""},
      {"---\nname: first\nname: second\n---\n", "d", "first", ""},
      {"---\ndescription: \"  many\t\tblanks  here \"\n---\n", "d", "d", "many blanks here"},
  };
  for (const auto& c : cases) {
    auto [name, desc] = scan::read_skill_meta(c.text, c.fallback);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(desc, c.description) << c.text;
  }
}

TEST_F(HubTest, SkillFileIsFoundByItsPreferredName) {
  auto both = dir / "both";
  write(both / "SKILL.md", "upper");
  write(both / "skill.md", "lower");
  EXPECT_EQ(scan::find_skill_md(both), both / "SKILL.md");
  auto folder_named = dir / "folder_named";
  stdfs::create_directories(folder_named / "SKILL.md");
  write(folder_named / "skill.md", "lower");
  EXPECT_EQ(scan::find_skill_md(folder_named), folder_named / "skill.md");
  EXPECT_FALSE(scan::find_skill_md(dir / "missing"));
  // The creator skill's source choice looks at "SKILL.md" only.
  EXPECT_EQ(first_dir_with_skill_md({dir / "missing", folder_named, both}), both);
  EXPECT_FALSE(first_dir_with_skill_md({folder_named}));
}

TEST_F(HubTest, TreeSignatureIgnoresLinksAndNoiseButNotNames) {
  auto make = [&](const stdfs::path& root, bool reversed) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"SKILL.md", "x"}, {"a/b.txt", "b"}, {"z", "\xff\xfe"}};
    if (reversed) std::reverse(files.begin(), files.end());
    for (auto& [p, t] : files) write(root / p, t);
  };
  make(dir / "one", false);
  make(dir / "two", true);
  const auto sig = fsutil::tree_signature(dir / "one");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig, fsutil::tree_signature(dir / "two"));
  // Golden, from python's hashlib over ("SKILL.md",0,"0",0,"x",0)("a/b.txt",0,"0",0,"b",0)("z",0,"0",0,ff
  // fe,0).
  EXPECT_EQ(sig, "a8283299e28d5f1dc2d5035e3779bf6dd24edae359eb7a1c36b3bc7ef2c59dce");
  EXPECT_EQ(fsutil::tree_signature(dir / "missing"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write(dir / "two" / ".git" / "HEAD", "ref");
  write(dir / "two" / "a" / "Thumbs.db", "t");
  write(dir / "two" / ".gitignore", "g");
  stdfs::create_symlink(dir / "one" / "z", dir / "two" / "link");
  stdfs::create_directory_symlink(dir / "one", dir / "two" / "dirlink");
  EXPECT_EQ(sig, fsutil::tree_signature(dir / "two"));
  stdfs::rename(dir / "two" / "z", dir / "two" / "y");
  EXPECT_NE(sig, fsutil::tree_signature(dir / "two"));
}

TEST(PathRules, RelativePathsAreMadeSafe) {
  struct Case {
    std::string in;
    std::optional<std::string> normal;
    std::optional<std::string> visible;
    std::optional<std::string> name;
  } cases[] = {
      {"..", {}, {}, {}},
      {"a/../b", {}, {}, {}},
      {"./a", {}, {}, {}},
      {"C:\\x", {}, {}, {}},
      {"c:/x", {}, {}, {}},
      {"/x", {}, {}, {}},
      {"\\x", {}, {}, {}},
      {"a:b", {}, {}, {}},
      {"   ", {}, {}, {}},
      {"", {}, {}, {}},
      {std::string("a\0b", 3), {}, {}, {}},
      {"  team\\pdf  ", "team/pdf", "team/pdf", "pdf"},
      {"a//b/", "a/b", "a/b", "b"},
      {"pdf", "pdf", "pdf", "pdf"},
      {".git/x", ".git/x", {}, "x"},
      {"a/.hidden", "a/.hidden", {}, ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsutil::normalize_rel_path(c.in), c.normal) << c.in;
    EXPECT_EQ(fsutil::visible_rel_path(c.in), c.visible) << c.in;
    EXPECT_EQ(fsutil::safe_name(c.in), c.name) << c.in;
  }
  EXPECT_TRUE(fsutil::is_absolute_like("D:/x"));
  EXPECT_FALSE(fsutil::is_absolute_like("D:"));
  EXPECT_EQ(fsutil::lexical_absolute("/a/./b/../c"), stdfs::path("/a/c"));
  EXPECT_TRUE(fsutil::strictly_inside("/a/b", "/a/b/c"));
  EXPECT_FALSE(fsutil::strictly_inside("/a/b", "/a/b"));
  EXPECT_FALSE(fsutil::strictly_inside("/a/b", "/a/bc"));
}

TEST_F(HubTest, ResolveInsideRefusesLinkedIntermediatesAndAcceptsMissingOnes) {
  auto root = dir / "root";
  stdfs::create_directories(root / "real");
  stdfs::create_directories(dir / "outside");
  stdfs::create_directory_symlink(dir / "outside", root / "junction");
  write(root / "file", "f");
  EXPECT_EQ(fsutil::resolve_inside(root, "real/x"), root / "real" / "x");
  EXPECT_EQ(fsutil::resolve_inside(root, "not/yet/there"), root / "not" / "yet" / "there");
  EXPECT_EQ(fsutil::resolve_inside(root, "junction"), root / "junction");  // the last part may be anything
  EXPECT_FALSE(fsutil::resolve_inside(root, "junction/x"));
  EXPECT_FALSE(fsutil::resolve_inside(root, "file/x"));
  EXPECT_FALSE(fsutil::resolve_inside(root, "../x"));
  EXPECT_FALSE(fsutil::resolve_inside(root / "file", "x"));
  EXPECT_EQ(fsutil::resolve_inside(dir / "missing-root", "x"), dir / "missing-root" / "x");
  auto bad = fsutil::managed_path("a/../../b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (HubError{"internal", "Invalid skill directory: a/../../b"}));
  EXPECT_EQ(*fsutil::managed_path("team/pdf"), managed_dir() / "team" / "pdf");
}

TEST_F(HubTest, CopyingGuardsTheTreeAndNeverFollowsLinks) {
  auto src = dir / "src";
  make_skill(src, "s");
  stdfs::create_directories(dir / "private");
  write(dir / "private" / "id_rsa", "secret");
  stdfs::create_directory_symlink(dir / "private", src / "ssh");
  stdfs::create_directory_symlink("..", src / "loop");
  // Onto a link: the link goes, the folder it pointed to stays.
  stdfs::create_directories(dir / "pointed");
  write(dir / "pointed" / "keep", "k");
  stdfs::create_directory_symlink(dir / "pointed", dir / "dest");
  ASSERT_TRUE(fsutil::copy_skill_tree(src, dir / "dest"));
  EXPECT_FALSE(fsutil::is_symlink(dir / "dest"));
  EXPECT_TRUE(stdfs::exists(dir / "dest" / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dest" / "ssh")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dest" / "loop")));
  EXPECT_TRUE(stdfs::exists(dir / "pointed" / "keep"));

  const HubError nested{"internal", "Refusing to sync a skill into its own directory tree"};
  EXPECT_EQ(fsutil::copy_skill_tree(src, src / "sub").error(), nested);
  EXPECT_EQ(fsutil::copy_skill_tree(src / "sub", src).error(), nested);
  EXPECT_TRUE(fsutil::guard_not_nested(src, dir / "src/./"));
  EXPECT_TRUE(stdfs::exists(src / "SKILL.md"));

  stdfs::create_directories(dir / "stop" / "team" / "pdf");
  fsutil::remove_empty_parents(dir / "stop" / "team" / "pdf", dir / "stop");
  EXPECT_FALSE(stdfs::exists(dir / "stop" / "team"));
  EXPECT_TRUE(stdfs::exists(dir / "stop"));
}

}  // namespace
}  // namespace quilm::skills_hub
