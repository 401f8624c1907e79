/*
 * Checks that a path resolves only under a registered workspace, a granted root or the
 * pasted-images folder. The fixture adds an application database to the settings fixture's
 * temporary home, and the test changes its tables between calls. Each expectation therefore
 * depends on the rows present at that moment, so the order of the steps matters.
 */
#include "settings/workspace_guard.h"

#include <gtest/gtest.h>

#include "settings/db.h"
#include "settings_fixture.h"
#include "support/app_home.h"

namespace quilm::files {
namespace {

namespace stdfs = std::filesystem;

class WorkspaceGuardTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(quilm::testing::open_app_db(db));
    // Canonical form, so that paths built from it compare equal to resolved ones even if the
    // temporary folder is reached through a symlink.
    base = stdfs::canonical(home.path());
  }
  void add_workspace(const std::string& id, const stdfs::path& path) {
    auto w = db->writer();
    ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES (?1, ?2, 'w', NULL)", id,
                           path.string()));
  }
  db::DbHandle db;
  stdfs::path base;
};

TEST_F(WorkspaceGuardTest, EveryCallReadsTheTablesAfresh) {
  const stdfs::path pasted = paths::pasted_images_dir() / "paste-1.png";
  const stdfs::path ws = base / "ws", granted = base / "granted";
  stdfs::create_directories(ws);
  stdfs::create_directories(granted);

  // The pasted-images folder is allowed with no workspace registered, even before it exists.
  auto in_pasted = resolve_workspace_path(pasted.string(), *db);
  ASSERT_TRUE(in_pasted) << in_pasted.error();
  EXPECT_EQ(in_pasted->filename(), "paste-1.png");
  EXPECT_EQ(resolve_workspace_path((ws / "a").string(), *db).error(),
            "path is outside the registered workspaces: " + (ws / "a").string());
  EXPECT_EQ(resolve_workspace_path(" \t", *db).error(), "empty path");

  add_workspace("1", ws);
  // The file "a" was never created; a path inside a workspace resolves before it exists.
  EXPECT_EQ(resolve_workspace_path((ws / "a").string(), *db)->string(), (ws / "a").string());
  ASSERT_TRUE(db->insert_granted_root(granted.string()));
  EXPECT_TRUE(resolve_workspace_path((granted / "f").string(), *db));
  ASSERT_TRUE(db->delete_granted_root(granted.string()));
  // Deleting the grant takes effect at the very next call, which a cached list of roots would
  // miss.
  EXPECT_FALSE(resolve_workspace_path((granted / "f").string(), *db));

  // Rows are listed in order: workspaces, granted roots, the pasted-images folder.
  ASSERT_TRUE(db->insert_granted_root(granted.string()));
  EXPECT_EQ(allowed_roots(*db), (std::vector<stdfs::path>{ws, granted, paths::pasted_images_dir()}));
}

}  // namespace
}  // namespace quilm::files
