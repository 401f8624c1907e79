// Host services on the headless host and a real database: the bounds rules, the window's state and
// bounds changes, the permission gates, and the workspace lookup.
#include "plugins/host.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "history/reader.h"
#include "plugin_fixture.h"

namespace quilm::plugin_host {
namespace {

using host::Monitor;

TEST(PluginBounds, SizeAndVisibilityRules) {
  const std::vector<Monitor> one{{"a", 0, 0, 1920, 1080, 1.0}};
  const std::vector<Monitor> two{{"a", 0, 0, 1920, 1080, 1.0}, {"b", 1920, 0, 1000, 800, 1.0}};
  const auto too_small = "invalid bounds: minimum window size is 640x480";
  const auto too_large = "invalid bounds: window dimensions may not exceed 32768";
  const auto off =
      "invalid bounds: at least 64x64; physical pixels must remain visible on a connected monitor";
  struct Case {
    PluginWindowBounds b;
    const std::vector<Monitor>* monitors;
    std::string error;  // "" accepted
  };
  const Case cases[] = {
      {{0, 0, 640, 480}, &one, ""},
      {{0, 0, 639, 480}, &one, too_small},
      {{0, 0, 640, 479}, &one, too_small},
      {{0, 0, 32768, 32768}, &one, ""},
      {{100000, 100000, 32769, 600}, &one, too_large},
      {{1920 - 63, 0, 800, 600}, &one, off},
      {{1920 - 64, 0, 800, 600}, &one, ""},
      {{0, 1080 - 63, 800, 600}, &one, off},
      {{-800 + 64, -600 + 64, 800, 600}, &one, ""},
      {{-800 + 63, 0, 800, 600}, &one, off},
      // Across two monitors: accepted when one of them shows enough on its own.
      {{1920 - 40, 0, 680, 600}, &two, ""},          // 40 wide on "a", 640 x 600 on "b"
      {{1920 - 40, 750, 680, 600}, &two, off},       // 40 wide on "a", 640 x 50 on "b"
      {{2147483647 - 700, 0, 700, 600}, &one, off},  // 64-bit edges: no overflow into "visible"
      {{0, 0, 800, 600}, nullptr, off},
  };
  const std::vector<Monitor> none;
  for (const auto& c : cases) {
    auto r = validate_bounds(c.b, c.monitors ? *c.monitors : none);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.b.x << "," << c.b.y << " " << c.b.width << "x" << c.b.height << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.b.x << "," << c.b.y << " " << c.b.width << "x" << c.b.height;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class PluginWindow : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    install("win", {"host:window"});
    install("nowin", {"storage"});
    host::WindowOptions o;
    o.label = "main";
    o.inner_size = {1000, 700};
    window_ = *app_.create_window(o);
    ASSERT_TRUE(window_->set_position({10, 20}));
  }
  host::Host app_{[] {
    host::HostOptions o;
    o.serve_ipc = false;
    o.monitors = std::vector<Monitor>{{"m", 0, 0, 1920, 1080, 1.0}};
    return o;
  }()};
  std::shared_ptr<host::Window> window_;
};

TEST_F(PluginWindow, StateAndNormalBounds) {
  auto s = plugin_window_state(app_, "win");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(
      json::to_value(*s),
      Json::parse(
          R"({"bounds":{"x":10,"y":20,"width":1000,"height":700},"state":"normal","scaleFactor":1.0})"));

  ASSERT_TRUE(plugin_window_set_normal_bounds(app_, "win", {100, 50, 800, 600}));
  EXPECT_EQ(plugin_window_state(app_, "win")->bounds, (PluginWindowBounds{100, 50, 800, 600}));
  EXPECT_EQ(plugin_window_set_normal_bounds(app_, "win", {100, 50, 639, 600}).error(),
            "invalid bounds: minimum window size is 640x480");

  ASSERT_TRUE(window_->maximize());
  EXPECT_EQ(plugin_window_state(app_, "win")->state, "maximized");
  EXPECT_EQ(plugin_window_set_normal_bounds(app_, "win", {0, 0, 800, 600}).error(),
            "main window must be in normal state before changing bounds");
  ASSERT_TRUE(window_->set_fullscreen(true));
  EXPECT_EQ(plugin_window_state(app_, "win")->state, "fullscreen") << "fullscreen is told before maximized";

  EXPECT_EQ(plugin_window_state(app_, "nowin").error(), "nowin: missing permission host:window");
  EXPECT_EQ(plugin_window_state(app_, "ghost").error(), "ghost: plugin is not installed");
  ASSERT_TRUE(plugins::plugin_quarantine("win", "x"));
  EXPECT_TRUE(require_permission("win", "host:window")) << "this gate does not look at quarantine";
  ASSERT_TRUE(plugins::plugin_set_enabled("win", false));
  EXPECT_EQ(plugin_window_state(app_, "win").error(), "win: plugin is disabled");

  ASSERT_TRUE(window_->destroy());
  ASSERT_TRUE(plugins::plugin_set_enabled("win", true));
  EXPECT_EQ(plugin_window_state(app_, "win").error(), "main window is unavailable");
}

TEST_F(PluginWindow, WorkspaceMetadataFindsTheExactRegisteredPath) {
  auto db = db::Db::open(home_ / "app.db");
  ASSERT_TRUE(db) << db.error();
  const auto dir = home_ / "proj";
  std::filesystem::create_directories(dir);
  auto ws = history::reader::upsert_workspace(**db, dir.string(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ws) << ws.error();
  install("meta", {"workspace.metadata.read"});

  auto found = workspace_metadata(**db, "meta", "  " + dir.string() + "\t");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->id, ws->id);
  EXPECT_EQ(found->path, dir.string());
  std::string upper = dir.string();
  upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())));
  for (const auto& miss : {dir.string() + "/", upper})
    EXPECT_EQ(workspace_metadata(**db, "meta", miss).error(), "workspace is not registered: " + miss);

  EXPECT_EQ(workspace_metadata(**db, "win", dir.string()).error(),
            "win: missing workspace.metadata.read permission");
  ASSERT_TRUE(plugins::plugin_quarantine("meta", "x"));
  EXPECT_EQ(workspace_metadata(**db, "meta", dir.string()).error(), "meta: plugin is quarantined");
  ASSERT_TRUE(plugins::plugin_set_enabled("meta", false));
  EXPECT_EQ(workspace_metadata(**db, "meta", dir.string()).error(), "meta: plugin is disabled");
}

}  // namespace
}  // namespace quilm::plugin_host
