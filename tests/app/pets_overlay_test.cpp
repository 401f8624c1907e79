/*
 * Checks the desktop pet from pure arithmetic up to the window on a running test host. The first
 * tests call geometry and relate directly; the rest build a PetOverlay on a host with one monitor,
 * a hand-driven clock and a settable cursor. No background task is started, so the mouse is
 * followed just when a test calls tick(). Results are read in three places: the window as JSON,
 * the stored settings and the events drained from the host. Draining empties the event list, so
 * each check sees what came after the last one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/pet_overlay/pet_overlay.h"
#include "app/pets_test_host.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/record.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace quilm::pet_overlay {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quilm::testing::RunningHost;
using quilm::testing::TempDir;

// The numbers fit a frame of 192 × 208 drawn at a base of 0.6 for scale 1: 192 × 0.6 = 115.2 and
// 208 × 0.6 = 124.8. The height adds the 64 above the sprite, giving 188.8, and the sprite is
// centred across: (252 - 115.2) / 2 = 68.4.
TEST(PetGeometry, SizesFollowTheScale) {
  const Geometry g = geometry(1.0);
  EXPECT_DOUBLE_EQ(g.window_width, 252);
  EXPECT_DOUBLE_EQ(g.window_height, 188.8);
  EXPECT_DOUBLE_EQ(g.sprite_left, 68.4);
  EXPECT_DOUBLE_EQ(g.sprite_top, 64);
  EXPECT_DOUBLE_EQ(g.sprite_width, 115.2);
  EXPECT_DOUBLE_EQ(g.sprite_height, 124.8);
  // The base stays within 0.3 and 0.9 for any of these inputs. NaN lands on the lower bound, like
  // a scale that is too small, and infinity on the upper one.
  EXPECT_DOUBLE_EQ(geometry(std::nan("")).base, 0.3);
  EXPECT_DOUBLE_EQ(geometry(0.1).base, 0.3);
  EXPECT_DOUBLE_EQ(geometry(9).base, 0.9);
  EXPECT_DOUBLE_EQ(geometry(std::numeric_limits<double>::infinity()).base, 0.9);
}

TEST(PetGeometry, MouseRelativeToTheSpriteBox) {
  // A window at (100, 50) of 252 × 188.8: the box spans x 168.4 to 283.6, y 114 to 238.8, with
  // its centre at (226, 176.4).
  const double L = 100, T = 50, W = 252, H = 188.8, cx = 226, cy = 176.4;
  struct Case {
    double x, y;
    bool over, nearby;
    // One of sixteen directions, counted clockwise from 0 for straight up, so a step is 22.5
    // degrees and 4, 8 and 12 are right, down and left. The point (283.6, 150) lies 57.6 right of
    // and 26.4 above the centre, about 65 degrees, which rounds to 3.
    int look;
  };
  const Case cases[] = {
      {cx, cy - 10, true, true, 0},         // straight up
      {cx + 230, cy, false, true, 4},       // 230 to the right: within 282.4
      {cx + 300, cy, false, false, 4},      // too far to count as near
      {cx, cy + 50, true, true, 8},         // below
      {cx - 50, cy, true, true, 12},        // left
      {cx - 80, cy - 80, false, true, 14},  // up-left, outside the box
      {168.4, 114, true, true, 14},         // the top-left corner belongs to the box
      {283.6, 150, false, true, 3},         // the right edge does not
      {200, 238.8, false, true, 9},         // nor the bottom edge
  };
  for (const auto& c : cases) {
    const Relation r = relate(L, T, W, H, c.x, c.y);
    EXPECT_EQ(r.over, c.over) << c.x << "," << c.y;
    EXPECT_EQ(r.nearby, c.nearby) << c.x << "," << c.y;
    EXPECT_EQ(r.look, c.look) << c.x << "," << c.y;
  }
  // A cursor position that is no number still gives a valid direction.
  EXPECT_EQ(relate(L, T, W, H, std::nan(""), 0).look, 0);
}

// Without init each command answers the same error, even for an argument that is fine in itself,
// such as a scale of 1.0.
TEST(PetOverlayProcess, CommandsNeedInit) {
  EXPECT_EQ(pet_set_visible(true).error(), "pet overlay is not initialized");
  EXPECT_EQ(pet_set_state(PetStateUpdate{}).error(), "pet overlay is not initialized");
  EXPECT_EQ(pet_set_scale(1.0).error(), "pet overlay is not initialized");
}

class PetOverlayTest : public ::testing::Test {
 protected:
  // HOME comes first and the paths are reset next, because app_home() is used right after to place
  // the pet folder and to start the host. The pip folder stays empty: that is enough for these
  // tests to show it.
  void SetUp() override {
    env::set("HOME", home.path().string());
    paths::reset_for_tests();
    settings::reset_credentials_for_tests(true);
    stdfs::create_directories(paths::app_home() / "pets" / "pip");
    rh.emplace(paths::app_home(), std::vector<host::Monitor>{{"m0", 0, 0, 1920, 1080, 1.0}});
    rh->start();
    // The cursor function takes the mutex that point_at takes, so the position can be changed
    // while another thread asks for it. The overlay keeps pointers to the host and the clock,
    // which have to outlive it.
    overlay.emplace(Options{.host = &rh->host(),
                            .cursor = [this]() -> std::optional<platform::CursorPosition> {
                              std::lock_guard lk(mu);
                              return cursor;
                            },
                            .clock = &clock,
                            .start_task = false});
  }
  // The overlay goes before the host it points to; the environment and paths are restored once
  // neither is left.
  void TearDown() override {
    overlay.reset();
    rh.reset();
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }

  // The lock is held from the load to the save, so no other holder can write in between and have
  // its change overwritten.
  void set_settings(const std::function<void(settings::AppSettings&)>& edit) {
    auto lock = settings::lock_settings();
    auto s = settings::load_settings();
    ASSERT_TRUE(s) << s.error();
    edit(*s);
    ASSERT_TRUE(settings::save_settings(*s));
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value; after a
  // failed load the test goes on with default settings.
  settings::AppSettings stored() {
    auto s = settings::load_settings();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : settings::AppSettings{};
  }
  void point_at(std::optional<platform::CursorPosition> p) {
    std::lock_guard lk(mu);
    cursor = p;
  }
  // The position is the top-left corner of the sprite, not of the window: (500, 400) puts the
  // window at (432, 336).
  void show_pip(std::optional<settings::PetPosition> pos = settings::PetPosition{500, 400}) {
    set_settings([&](settings::AppSettings& s) {
      s.petId = "pip";
      s.petEnabled = true;
      s.petScale = 1.0;
      s.petPosition = pos;
    });
    auto r = overlay->set_visible(true);
    ASSERT_TRUE(r) << r.error();
  }
  Json window() { return rh->window(kWindowLabel); }

  TempDir home;
  ManualClock clock;
  std::optional<RunningHost> rh;
  std::optional<PetOverlay> overlay;
  std::mutex mu;
  std::optional<platform::CursorPosition> cursor;
};

// The pip folder exists, but no petId has been saved, so nothing is chosen to show. The refusal
// leaves neither a window nor an event behind.
TEST_F(PetOverlayTest, NeedsAnImportedPet) {
  auto r = overlay->set_visible(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pet.err.need_import");
  EXPECT_TRUE(window().is_null());
  EXPECT_TRUE(rh->drain().empty());
}

TEST_F(PetOverlayTest, ShowRestoresTheSavedPlaceAndHides) {
  show_pip();
  auto w = window();
  ASSERT_FALSE(w.is_null());
  EXPECT_EQ(w["url"], "index.html");
  EXPECT_EQ(w["initializationScript"], "window.location.hash = '#/pet-overlay';");
  EXPECT_EQ(w["title"], "Velamor Pet");
  EXPECT_EQ(w["width"], 252);
  // The window takes whole pixels: 188.8 becomes 189. Likewise x is 431.6 rounded up, while y is
  // exactly 400 - 64 = 336.
  EXPECT_EQ(w["height"], 189);
  EXPECT_EQ(w["x"], 432);  // 500 - 68.4, rounded
  EXPECT_EQ(w["y"], 336);
  quilm::testing::expect_shown_overlay_window(w);
  auto events = rh->drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pet://state");
  // Compared as text, so the order of the keys and the nulls of a pet without a session are
  // checked too.
  EXPECT_EQ(
      json::dump(events[0].payload),
      R"({"sessionKey":null,"sessionName":null,"status":"idle","activity":"idle","lookDirection":0,"cursorNearby":false,"cursorOver":false,"changedAt":0})");
  EXPECT_EQ(events[1].name, "settings://changed");

  // Showing again keeps the window and sets its click-through from the state.
  ASSERT_TRUE(overlay->set_visible(true));
  EXPECT_EQ(window()["x"], 432);

  ASSERT_TRUE(overlay->set_visible(false));
  rh->sync();
  EXPECT_TRUE(window().is_null());
  // The first two come from showing again and the third from hiding. Showing sends the state even
  // though the window was already there.
  EXPECT_EQ(rh->drain_names(),
            (std::vector<std::string>{"pet://state", "settings://changed", "settings://changed"}));
  EXPECT_TRUE(stored().petEnabled) << "petEnabled is the front end's to save";
}

TEST_F(PetOverlayTest, SavedPlaceOffEveryMonitorIsIgnored) {
  // 5000 lies to the right of the one monitor, which ends at 1920, so the window is placed as if
  // nothing had been saved.
  show_pip(settings::PetPosition{5000, 400});
  // Where the window system puts a new window: centred on the primary monitor.
  EXPECT_EQ(window()["x"], (1920 - 252) / 2);
}

TEST_F(PetOverlayTest, ScaleKeepsTheSpriteCorner) {
  // 0.49 and 1.51 sit just outside the bounds. NaN compares false with everything, so a plain test
  // for too small or too large would let it through.
  for (double bad : {0.49, 1.51, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = overlay->set_scale(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "pet scale must be between 0.5 and 1.5");
  }
  show_pip();
  rh->drain();
  // The sprite's left edge on screen: 432 + 68.4 = 500.4.
  const double corner_before = window()["x"].get<double>() + 68.4;
  auto r = overlay->set_scale(1.5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1.5);
  auto w = window();
  EXPECT_EQ(w["width"], 378);
  EXPECT_EQ(w["height"], 251);  // 208 × 0.9 + 64 = 251.2
  // At scale 1.5 the sprite starts 102.6 into the window, so the window has to move left to keep
  // that edge in place. It moves by whole pixels, hence the tolerance of 1. The y value stays
  // because the 64 above the sprite do not grow with the scale.
  EXPECT_NEAR(w["x"].get<double>() + 102.6, corner_before, 1.0);
  EXPECT_EQ(w["y"], 336);
  auto events = rh->drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pet://scale");
  EXPECT_EQ(events[0].payload, 1.5);
  EXPECT_EQ(events[1].name, "settings://changed");
  EXPECT_EQ(stored().petScale, 1.5);
  // The bounds pass.
  EXPECT_TRUE(overlay->set_scale(0.5));
  EXPECT_TRUE(overlay->set_scale(1.5));
}

TEST_F(PetOverlayTest, StateChangesAreSentOnlyWhenTheyChangeSomething) {
  PetStateUpdate u{"s1", "Session", "running", "typing", 0, 100};
  ASSERT_TRUE(overlay->set_state(u));
  EXPECT_TRUE(rh->drain().empty()) << "no window: nothing is sent";
  // The update is stored even while there is no window to tell, so a later show starts from it.
  EXPECT_EQ(overlay->state().changed_at, 100u);

  show_pip();
  rh->drain();
  u.changed_at = 200;
  u.look_direction = 9;  // read, never used
  ASSERT_TRUE(overlay->set_state(u));
  EXPECT_TRUE(rh->drain().empty());
  // The old time stays because an update without a real change is dropped as a whole, its time
  // stamp included.
  EXPECT_EQ(overlay->state().changed_at, 100u) << "a new time stamp alone is no change";
  EXPECT_EQ(overlay->state().look_direction, 0);

  u.status = "idle";
  ASSERT_TRUE(overlay->set_state(u));
  auto events = rh->drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["status"], "idle");
  // Now that the status differs, the new time is taken along with it. The direction of 9 is still
  // in the update and still has no effect.
  EXPECT_EQ(events[0].payload["changedAt"], 200);
  EXPECT_EQ(events[0].payload["sessionKey"], "s1");
}

TEST_F(PetOverlayTest, PositionMustBeFinite) {
  // One bad coordinate is enough: y is fine here, yet nothing is stored.
  auto r = overlay->save_position({std::numeric_limits<double>::infinity(), 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pet position must be finite");
  EXPECT_FALSE(stored().petPosition);
  // Fractions and negative values are kept as they are, as a monitor may lie left of or above the
  // primary one.
  ASSERT_TRUE(overlay->save_position({12.5, -3}));
  EXPECT_EQ(stored().petPosition, (settings::PetPosition{12.5, -3}));
  // The single event belongs to the accepted position; the refused one sent nothing.
  EXPECT_EQ(rh->drain_names(), (std::vector<std::string>{"settings://changed"}));
}

TEST_F(PetOverlayTest, MouseFollowing) {
  EXPECT_EQ(overlay->tick(), PetOverlay::Tick::no_window);
  show_pip();  // window (432, 336) 252 × 189: box x 500 to 615.2, y 400 to 525, centre (557.6, 462.5)
  rh->drain();

  // Onto the pet: clicks reach the window, one state event.
  point_at(platform::CursorPosition{557, 470});
  // The point is 7.5 below the centre and almost straight under it, so the direction is 8. The
  // first look is taken at once and starts the 180 ms wait for the next.
  EXPECT_EQ(overlay->tick(), PetOverlay::Tick::done);
  EXPECT_EQ(window()["ignoreCursorEvents"], false);
  auto st = overlay->state();
  EXPECT_TRUE(st.cursor_over);
  EXPECT_TRUE(st.cursor_nearby);
  EXPECT_EQ(st.look_direction, 8);
  EXPECT_EQ(rh->drain_names(), (std::vector<std::string>{"pet://state"}));

  // Nothing moved: nothing sent.
  EXPECT_EQ(overlay->tick(), PetOverlay::Tick::done);
  EXPECT_TRUE(rh->drain().empty());

  // Off the pet but near, to the right: click-through again; the look waits for its timer.
  clock.advance(100ms);
  point_at(platform::CursorPosition{800, 462});
  overlay->tick();
  EXPECT_EQ(window()["ignoreCursorEvents"], true);
  st = overlay->state();
  EXPECT_FALSE(st.cursor_over);
  EXPECT_TRUE(st.cursor_nearby);
  EXPECT_EQ(st.look_direction, 8) << "the look changes at most every 180 ms";
  // 100 ms and 80 ms make exactly 180 ms, which is enough. The cursor has not moved since, so this
  // tick catches up on the direction held back before.
  clock.advance(80ms);
  overlay->tick();
  EXPECT_EQ(overlay->state().look_direction, 4);
  // One event for leaving the box and one for the late change of direction.
  EXPECT_EQ(rh->drain_names(), (std::vector<std::string>{"pet://state", "pet://state"}));

  // Far away: no longer near, and the direction stays.
  clock.advance(1s);
  point_at(platform::CursorPosition{557, 1000});
  overlay->tick();
  EXPECT_FALSE(overlay->state().cursor_nearby);
  EXPECT_EQ(overlay->state().look_direction, 4);

  // A hidden window is only polled.
  ASSERT_TRUE(rh->host().get_window(kWindowLabel)->hide());
  EXPECT_EQ(overlay->tick(), PetOverlay::Tick::hidden);
}

TEST_F(PetOverlayTest, CursorUnavailableIsSaidOnce) {
  show_pip();
  point_at(std::nullopt);
  ::testing::internal::CaptureStderr();
  // Without a position a tick changes nothing. The second call is there to show that the message
  // is printed once and not at each tick.
  EXPECT_EQ(overlay->tick(), PetOverlay::Tick::skipped);
  EXPECT_EQ(overlay->tick(), PetOverlay::Tick::skipped);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[pet-overlay] cursor position unavailable on this platform; pet overlay stays click-through\n");
  EXPECT_EQ(window()["ignoreCursorEvents"], true);
}

}  // namespace
}  // namespace quilm::pet_overlay
