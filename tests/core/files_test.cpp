/*
 * Checks on a real folder tree where guard_within and canonical_dir say a path leads. guard_within
 * gets a path text and a list of roots and answers the canonical path, or an error when that lies
 * outside them or cannot be resolved; canonical_dir takes no roots and answers a folder. GuardTree
 * builds the tree afresh for each test, so a test may delete parts of it, and the expected texts
 * are put together from its base.
 */
#include "core/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace quilm::files {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// A tree with a workspace "App", a sibling "Application", a secret folder outside, and links.
class GuardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results are canonical, so the expected strings need a canonical base too; a temporary folder
    // reached through a link would otherwise fail the comparisons.
    base = stdfs::canonical(tmp.path());
    stdfs::create_directories(base / "App" / "src");
    stdfs::create_directories(base / "Application");
    stdfs::create_directories(base / "Secret");
    std::ofstream(base / "App" / "main.rs") << "x";
    std::ofstream(base / "Secret" / "k.txt") << "k";
    stdfs::create_directory_symlink(base / "Secret", base / "App" / "link");
    // The target `gone` is not created, so resolving the link fails although the link itself
    // exists.
    stdfs::create_symlink(base / "App" / "gone", base / "App" / "dangling");
    // A link outside every root that leads into the workspace.
    stdfs::create_directory_symlink(base / "App" / "src", base / "way-in");
  }
  TempDir tmp;
  stdfs::path base;
};

TEST_F(GuardTree, GuardWithinAcceptsOnlyPathsWhoseRealLocationIsInside) {
  const std::vector<stdfs::path> roots = {base / "App"};
  const std::string b = base.string();
  struct Case {
    std::string text;
    std::optional<std::string> real;  // accepted: this canonical path
    std::string error;
  };
  // `Application` shows that sharing the text prefix `App` does not count as being inside, and
  // `app` that letter case matters. A `..` passes in `App/src/../main.rs`, where the whole path
  // exists, but `App/../Application/a.txt`, whose last name is missing, cannot be resolved.
  const std::vector<Case> cases = {
      {b + "/App", b + "/App", ""},
      {b + "/App/main.rs", b + "/App/main.rs", ""},
      // New names are appended as given, letter case kept; any number may be missing.
      {b + "/App/NewFile.txt", b + "/App/NewFile.txt", ""},
      {b + "/App/src/./a/b/C.txt", b + "/App/src/a/b/C.txt", ""},
      {b + "/App/src/../main.rs", b + "/App/main.rs", ""},
      {b + "/way-in/x.rs", b + "/App/src/x.rs", ""},
      {b + "/App/../Application/a.txt", std::nullopt, "cannot resolve " + b + "/App/../Application/a.txt"},
      {b + "/Application/a.txt", std::nullopt,
       "path is outside the registered workspaces: " + b + "/Application/a.txt"},
      {b + "/app/main.rs", std::nullopt, "path is outside the registered workspaces: " + b + "/app/main.rs"},
      {b + "/App/link/k.txt", std::nullopt,
       "path is outside the registered workspaces: " + b + "/App/link/k.txt"},
      {b + "/App/link/new.txt", std::nullopt,
       "path is outside the registered workspaces: " + b + "/App/link/new.txt"},
      {b + "/App/dangling", std::nullopt,
       "cannot resolve " + b + "/App/dangling: No such file or directory (os error 2)"},
      {b + "/App/dangling/x", std::nullopt,
       "cannot resolve " + b + "/App/dangling: No such file or directory (os error 2)"},
      {b + "/App/main.rs/x", std::nullopt,
       "cannot resolve " + b + "/App/main.rs/x: Not a directory (os error 20)"},
      {"", std::nullopt, "empty path"},
      {"   ", std::nullopt, "empty path"},
      // Not trimmed: a relative path below a folder named " ", which the parent's error names.
      {" " + b + "/App/main.rs", std::nullopt, "cannot resolve  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = guard_within(c.text, roots);
    if (c.real) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->string(), *c.real);
    } else {
      // The error text has to match as well, so a path refused for the wrong reason fails its
      // case.
      ASSERT_FALSE(r) << r->string();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(GuardTree, RootsAreCanonicalisedAndTheFirstContainingOneDecides) {
  const std::string inside = (base / "App" / "main.rs").string();
  // Roots reached through a link, a root that does not exist yet and roots that cannot be resolved.
  EXPECT_EQ(guard_within((base / "way-in" / "y").string(), {base / "way-in"})->string(),
            (base / "App" / "src" / "y").string());
  // The first root cannot be resolved and is passed over, so the second still admits the file. As
  // the only root it admits nothing, which a later check here shows.
  EXPECT_TRUE(guard_within(inside, {base / "App" / "dangling", base / "App"}));
  EXPECT_TRUE(guard_within((base / "Gone" / "later" / "f").string(), {base / "Gone"}));
  EXPECT_EQ(guard_within(inside, {}).error(), "path is outside the registered workspaces: " + inside);
  EXPECT_FALSE(guard_within(inside, {base / "App" / "dangling"}));
  // A deleted workspace still admits paths below it.
  stdfs::remove_all(base / "Application");
  EXPECT_EQ(guard_within((base / "Application" / "n.txt").string(), {base / "Application"})->string(),
            (base / "Application" / "n.txt").string());
}

// An existing folder answers itself, while a file or a missing last name answers the parent. That
// parent may be missing too: `x/y/z` gives `x/y`, though neither folder exists.
TEST_F(GuardTree, CanonicalDirIsTheFolderAPathNamesOrWouldLiveIn) {
  const std::string b = base.string();
  EXPECT_EQ(canonical_dir(b + "/App/main.rs")->string(), b + "/App");
  EXPECT_EQ(canonical_dir(b + "/App/src")->string(), b + "/App/src");
  EXPECT_EQ(canonical_dir(b + "/App/new")->string(), b + "/App");
  EXPECT_EQ(canonical_dir(b + "/x/y/z")->string(), b + "/x/y");
  EXPECT_EQ(canonical_dir(b + "/App/link")->string(), b + "/Secret");
  EXPECT_EQ(canonical_dir("/")->string(), "/");
  EXPECT_EQ(canonical_dir("missing-relative").error(), "cannot resolve missing-relative");
  EXPECT_EQ(canonical_dir(b + "/x/../y").error(), "cannot resolve " + b + "/x/../y");
  EXPECT_EQ(strip_extended_prefix("/a/b"), stdfs::path("/a/b"));
}

}  // namespace
}  // namespace quilm::files
