// A portable application home: portable-data.json beside the executable names it, outside the
// user's home. It holds plugins.json and the credential file just like the usual one, so it is
// refused as an asset grant and as a document location, its ancestors too; the plugin files and
// documents live in it.
//
// This binary runs from a folder of its own: the marker it writes beside itself would make every
// other test binary in the same folder portable.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/json.h"
#include "plugins/assets.h"
#include "plugins/plugins.h"
#include "plugins/storage.h"
#include "settings/paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::plugins {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;

class PortableHome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = paths::current_exe_dir();
    ASSERT_TRUE(dir) << dir.error();
    marker_ = *dir / "portable-data.json";
    stdfs::create_directories(tmp_ / "home");
    stdfs::create_directories(portable_);
    write(marker_, Json{{"appHome", portable_.string()}}.dump());
    env::set("HOME", (tmp_ / "home").string());
    paths::reset_for_tests();
  }
  void TearDown() override {
    stdfs::remove(marker_);
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }
  quilm::testing::TempDir tmp_;
  const stdfs::path portable_ = stdfs::canonical(tmp_.path()) / "outer" / "portable-home";
  stdfs::path marker_;
};

TEST_F(PortableHome, ItIsTheApplicationHomeAndStaysSensitive) {
  ASSERT_EQ(paths::app_home(), portable_) << "portable-data.json names the home";

  const auto pkg = tmp_ / "pkg";
  write(pkg / "manifest.json", Json{{"id", "p.x"},
                                    {"name", "N"},
                                    {"version", "1.0.0"},
                                    {"tier", "declarative"},
                                    {"permissions", {"assets:directory", "plugin.storage"}}}
                                   .dump());
  auto installed = plugin_install_from_path(pkg.string(), nullptr);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(stdfs::exists(portable_ / "plugins" / "p.x" / "manifest.json"));
  EXPECT_TRUE(stdfs::exists(portable_ / "plugins.json"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "home" / ".quilm-next")) << "nothing goes to the usual home";

  const stdfs::path outer = portable_.parent_path();
  stdfs::create_directories(portable_ / "plugin-data");
  stdfs::create_directories(outer / "projects");
  struct Case {
    stdfs::path path;
    bool sensitive;
  };
  const Case cases[] = {
      {portable_, true},
      {portable_ / "plugin-data", true},
      {outer, true},  // an ancestor: granting it would expose the home below
      {outer / "projects", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::is_sensitive_dir(c.path), c.sensitive) << c.path;
    auto g = assets::grant_directory(registry_path(), "p.x", c.path);
    if (c.sensitive) {
      ASSERT_FALSE(g) << c.path;
      EXPECT_EQ(g.error(), "refusing to grant a sensitive directory: " + c.path.string());
    } else {
      EXPECT_TRUE(g) << c.path << ": " << g.error();
    }
  }

  auto moved =
      storage::plugin_document_storage_select_location("p.x", "custom", (portable_ / "docs").string());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "refusing a sensitive storage location: " + (portable_ / "docs").string());
  EXPECT_FALSE(stdfs::exists(portable_ / "docs")) << "a refused target is never created";

  // Documents stay in the portable home's data location.
  auto written =
      storage::plugin_document_storage_write_text_atomic("p.x", "notes/a.md", "hello", std::nullopt);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(quilm::testing::slurp(portable_ / "plugin-data" / "p.x" / "notes" / "a.md"), "hello");
  auto where = storage::plugin_document_storage_get_location("p.x");
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(where->kind, "data");
  EXPECT_TRUE(where->writable);
}

}  // namespace
}  // namespace quilm::plugins
