/*
 * Checks which paths the clipboard's file list admits, in what form it keeps them and when its
 * change count moves. The fixture switches to the in-process list and resets it before the test,
 * which is why the count starts at 1. The test then makes one accepted call and two refused ones
 * and compares snapshots.
 */
#include "workspace/clipboard.h"

#include <nlohmann/json.hpp>

#include "workspace_fixture.h"

namespace quilm::clipboard {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;

class Clipboard : public files::testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // The list in the process: no display, whatever the machine running the tests has.
    env::set("DISPLAY", std::nullopt);
    reset_for_tests();
  }
};

TEST_F(Clipboard, KeepsOnlyAdmittedExistingPathsAsTheirRealPaths) {
  EXPECT_FALSE(uses_system_clipboard());
  EXPECT_EQ(Json(*clipboard_file_snapshot()).dump(), R"({"paths":[],"changeCount":1})");
  write(ws / "a.txt", "a");
  stdfs::create_directories(ws / "dir");
  stdfs::create_directories(ws / "sub");
  write(outside / "secret", "s");
  stdfs::create_symlink(outside / "secret", ws / "leak");
  stdfs::create_symlink(ws / "a.txt", ws / "alias");

  // Of the six paths, three survive: "missing" does not exist, and "secret" and "leak" both end
  // outside. "alias" and "sub/../a.txt" resolve to a.txt, which is therefore listed twice: order
  // is kept and duplicates are not merged.
  ASSERT_TRUE(clipboard_set_file_paths(
      *db_, {(ws / "dir").string(), (ws / "missing").string(), (outside / "secret").string(),
             (ws / "leak").string(), (ws / "alias").string(), (ws / "sub" / ".." / "a.txt").string()}));
  const auto snap = *clipboard_file_snapshot();
  EXPECT_EQ(snap.paths, (std::vector<std::string>{(ws / "dir").string(), (ws / "a.txt").string(),
                                                  (ws / "a.txt").string()}));
  EXPECT_EQ(snap.change_count, 2u);
  EXPECT_EQ(clipboard_change_count(), 2u);

  // Nothing admitted: refused, and the clipboard stays as it was.
  for (const std::vector<std::string>& none :
       {std::vector<std::string>{}, {(ws / "missing").string(), (outside / "secret").string(), ""}})
    EXPECT_EQ(clipboard_set_file_paths(*db_, none).error(), "no existing path to put on the clipboard");
  EXPECT_EQ(clipboard_file_snapshot()->paths, snap.paths);
  EXPECT_EQ(clipboard_change_count(), 2u);
}

}  // namespace
}  // namespace quilm::clipboard
