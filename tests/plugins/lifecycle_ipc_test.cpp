// The plugin lifecycle through the IPC socket, as the front end drives it: records made by
// enabling an id nobody installed ("builtin"), quarantine lifted by enabling, the listing in byte
// order of ids, and the key-value rows of an uninstalled plugin kept behind a tombstone until it
// has aged thirty days.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app_state.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "core/env.h"
#include "plugins/plugins.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/files.h"
#include "support/front_end.h"
#include "support/temp_dir.h"

namespace quilm::plugins {
namespace {

class PluginLifecycleIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_.path().string());
    paths::reset_for_tests();
    ASSERT_TRUE(paths::ensure_app_home());
    auto db = db::Db::open(paths::app_db_path());
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    served_ = std::make_unique<app::testing::ServedHost>(home_.path());
    served_->host().manage<db::Db>(db_);
    state_ = app::manage_app_state(served_->host(), db_);
    served_->start();
    client_ = std::make_unique<quilm::testing::FrontEnd>(served_->socket());
  }
  void TearDown() override {
    client_.reset();
    served_.reset();
    state_.reset();
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }
  Json call(std::string_view cmd, const Json& args) {
    auto r = client_->call(cmd, args);
    EXPECT_TRUE(r) << cmd << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  void install(const std::string& id) {
    const auto pkg = home_ / ("pkg-" + id);
    quilm::testing::write(pkg / "manifest.json", Json({{"id", id},
                                                       {"name", "P"},
                                                       {"version", "1.0.0"},
                                                       {"tier", "declarative"},
                                                       {"permissions", {"storage"}}})
                                                     .dump());
    call("plugin_install_from_path", Json{{"path", pkg.string()}});
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& p : call("plugin_list", Json::object())) ids.push_back(p["id"]);
    return ids;
  }
  Json listed(std::string_view id) {
    for (const auto& p : call("plugin_list", Json::object()))
      if (p["id"] == id) return p;
    return Json();
  }
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  quilm::testing::TempDir home_;
  std::shared_ptr<db::Db> db_;
  std::unique_ptr<app::testing::ServedHost> served_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<quilm::testing::FrontEnd> client_;
};

TEST_F(PluginLifecycleIpc, RecordsQuarantineOrderAndTombstones) {
  for (const char* id : {"b.two", "a.one", "a-b.c"}) install(id);

  // An id that was never installed gets a record of its own when it is switched.
  const Json builtin = call("plugin_set_enabled", Json{{"id", "zz.builtin"}, {"enabled", false}});
  EXPECT_EQ(builtin["source"], "builtin");
  EXPECT_EQ(builtin["enabled"], false);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a-b.c", "a.one", "b.two", "zz.builtin"}))
      << "byte order: '-' before '.'";

  // Quarantine keeps the plugin enabled and records why; enabling lifts both.
  const Json q = call("plugin_quarantine", Json{{"id", "a.one"}, {"error", "boom"}});
  EXPECT_EQ(q["quarantined"], true);
  EXPECT_EQ(q["enabled"], true);
  EXPECT_EQ(q["lastError"], "boom");
  EXPECT_EQ(listed("a.one")["quarantined"], true);
  auto refused = client_->call("plugin_storage_set", Json{{"id", "a.one"}, {"key", "k"}, {"value", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a.one: plugin is quarantined");
  const Json lifted = call("plugin_set_enabled", Json{{"id", "a.one"}, {"enabled", true}});
  EXPECT_EQ(lifted["quarantined"], false);
  EXPECT_TRUE(lifted["lastError"].is_null());
  call("plugin_storage_set", Json{{"id", "a.one"}, {"key", "k"}, {"value", Json::array({1, 2})}});

  // Uninstalled without its data: the rows wait behind a tombstone, and a reinstall finds them.
  call("plugin_uninstall", Json{{"id", "a.one"}, {"deleteData", false}});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a-b.c", "b.two", "zz.builtin"}));
  EXPECT_EQ(db_->plugin_kv_get("a.one", "k").value(), Json::array({1, 2}))
      << "a young tombstone keeps the rows";
  auto state = read_json_file(registry_path());
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->kv_tombstones.contains("a.one"));

  // Nothing expired: the listing leaves plugins.json alone.
  const ino_t before = inode(registry_path());
  const std::string text = quilm::testing::slurp(registry_path());
  listed_ids();
  EXPECT_EQ(inode(registry_path()), before);
  EXPECT_EQ(quilm::testing::slurp(registry_path()), text);

  // Aged past thirty days: the next listing purges the rows and the tombstone.
  state->kv_tombstones["a.one"] -= 2592000 + 5;
  ASSERT_TRUE(write_registry(registry_path(), *state));
  listed_ids();
  EXPECT_EQ(db_->plugin_kv_get("a.one", "k").value(), std::nullopt);
  EXPECT_FALSE(read_json_file(registry_path())->kv_tombstones.contains("a.one"));

  // Deleting the data removes the rows at once and leaves no tombstone.
  call("plugin_storage_set", Json{{"id", "b.two"}, {"key", "k"}, {"value", 3}});
  call("plugin_uninstall", Json{{"id", "b.two"}, {"deleteData", true}});
  EXPECT_EQ(db_->plugin_kv_get("b.two", "k").value(), std::nullopt);
  EXPECT_FALSE(read_json_file(registry_path())->kv_tombstones.contains("b.two"));
}

}  // namespace
}  // namespace quilm::plugins
