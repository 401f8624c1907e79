// A plugin registers a workspace only with its grants; the registration's own checks still apply
// and a refusal stores nothing.
#include "plugins/workspaces.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "history/reader.h"
#include "plugin_fixture.h"
#include "settings/db.h"

namespace quilm::plugin_caps {
namespace {

class PluginWorkspace : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    auto db = db::Db::open(home_ / "app.db");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
  }
  std::shared_ptr<db::Db> db_;
};

TEST_F(PluginWorkspace, GrantsDecideAndTheRegistrationChecksStillApply) {
  const auto dir = home_ / "proj";
  std::filesystem::create_directories(dir);
  const std::string path = dir.string();
  struct Case {
    std::vector<std::string> permissions;
    std::string path;
    std::optional<Json> meta;
    std::string error;  // "" when registered
  };
  const Case cases[] = {
      {{"network:none"}, path, std::nullopt, "ws: missing permission host:workspace"},
      {{"host:workspace"},
       path,
       Json{{"wsl", false}},
       "ws: meta.wsl requires permission host:workspace:remote"},
      {{"host:workspace:remote"}, path, Json{{"wsl", "Debian"}}, "ws: missing permission host:workspace"},
      {{"host:workspace"}, "   ", std::nullopt, "empty path"},
      {{"host:workspace"}, path, Json::object(), "meta must be a non-empty object when provided"},
      {{"host:workspace"}, path, Json::array({1}), "meta must be a non-empty object when provided"},
      {{"host:workspace"},
       (home_ / "missing").string(),
       std::nullopt,
       "not a directory: " + (home_ / "missing").string()},
      {{"host:workspace"}, " " + path + " ", std::nullopt, ""},
      {{"host:workspace"}, path, Json{{"note", "x"}}, ""},
      {{"host:workspace", "host:workspace:remote"}, "/home/u/remote-proj", Json{{"wsl", "Debian"}}, ""},
  };
  for (const auto& c : cases) {
    install("ws", c.permissions);
    const auto before = history::reader::query_workspaces(*db_);
    ASSERT_TRUE(before);
    auto r = plugin_add_workspace(*db_, "ws", c.path, c.meta);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(history::reader::query_workspaces(*db_)->size(), before->size()) << c.error;
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->path, std::string(quilm::text::trim(c.path)));
    EXPECT_FALSE(r->kind);
    EXPECT_FALSE(r->parent_id);
  }
  // Registering the same path again answers the same row.
  auto again = plugin_add_workspace(*db_, "ws", path, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(history::reader::query_workspaces(*db_)->size(), 2u);

  auto unknown = plugin_add_workspace(*db_, "nobody", path, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "nobody: plugin is not installed");
  ASSERT_TRUE(plugins::plugin_set_enabled("ws", false));
  auto off = plugin_add_workspace(*db_, "ws", path, std::nullopt);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "ws: plugin is disabled");
}

}  // namespace
}  // namespace quilm::plugin_caps
