// The plugin lifecycle through the IPC socket, as the front end drives it: records made by
// enabling an id nobody installed ("builtin"), quarantine lifted by enabling, the listing in byte
// order of ids, and the key-value rows of an uninstalled plugin kept behind a tombstone until it
// has aged thirty days.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/served_app.h"
#include "core/env.h"
#include "plugins/plugins.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/files.h"

namespace quilm::plugins {
namespace {

class PluginLifecycleIpc : public app::testing::ServedApp {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServedApp::SetUp());
    ASSERT_NO_FATAL_FAILURE(open_app_db());
    serve(db_);
  }
  Json call(std::string_view cmd, const Json& args) {
    auto r = client_->call(cmd, args);
    EXPECT_TRUE(r) << cmd << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : Json();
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
};

TEST_F(PluginLifecycleIpc, RecordsQuarantineOrderAndTombstones) {
  for (const char* id : {"b.two", "a.one", "a-b.c"})
    app::testing::install_plugin(*client_, home_.path(), id, Json::array({"storage"}));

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
