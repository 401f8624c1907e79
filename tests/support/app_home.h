// Fixtures for tests that run in an application home of their own.
//
// HomeTest points HOME at a fresh folder and forgets the paths worked out from the old one;
// AppHomeTest also makes the application home and opens its app.db. Both put the environment and
// the paths back when the test ends. A fixture built on one calls its SetUp first, as
// `ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());`, and its TearDown last.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "core/env.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/temp_dir.h"

namespace quilm::testing {

// Makes the application home in use and opens its app.db into `db`.
inline void open_app_db(db::DbHandle& db) {
  ASSERT_TRUE(paths::ensure_app_home());
  auto opened = db::Db::open(paths::app_db_path());
  ASSERT_TRUE(opened) << opened.error();
  db = *opened;
}

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_.path().string());
    paths::reset_for_tests();
  }
  void TearDown() override {
    db_.reset();
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }

  void open_app_db() { ASSERT_NO_FATAL_FAILURE(testing::open_app_db(db_)); }

  // Registers `path` as a workspace named "w" whose id is its path.
  void add_workspace(const std::filesystem::path& path) {
    auto w = db_->writer();
    ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES (?1, ?2, 'w', NULL)",
                           path.string(), path.string()));
  }

  TempDir home_;
  db::DbHandle db_;
};

// HomeTest where Claude's and Codex's own folders are looked for below HOME too, whatever the
// machine's CLAUDE_CONFIG_DIR and CODEX_HOME say.
class AgentsHomeTest : public HomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    env::set("CLAUDE_CONFIG_DIR", std::nullopt);
    env::set("CODEX_HOME", std::nullopt);
  }
};

class AppHomeTest : public HomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(open_app_db());
  }
};

}  // namespace quilm::testing
