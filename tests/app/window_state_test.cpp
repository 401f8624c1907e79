// window-state.json: reading, placement over monitor tables, the debounced writer and opening the
// main window.
#include "app/window_state.h"

#include <fstream>

#include "core/env.h"
#include "core/fs.h"
#include "core/record.h"
#include "platform/host/host.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/temp_dir.h"

namespace quilm::window_state {
namespace {
using namespace std::chrono_literals;
using host::Monitor;
using Json = nlohmann::ordered_json;

// The scale defaults to 1.0, so a row that leaves it out is not about scaling.
MonitorRect mon(int32_t x, int32_t y, uint32_t w, uint32_t h, double s = 1.0) { return {x, y, w, h, s}; }
// fullscreen keeps its default here. An omitted scale becomes 1.0, whereas a parsed file without
// scaleFactor gives 0, which is why the reading test passes 0.0 itself.
SavedState saved(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0, bool max = false) {
  SavedState s;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.scale_factor = scale;
  s.maximized = max;
  return s;
}

// A saved window that still qualifies keeps its position. Otherwise the default 1400 x 900 is
// multiplied by the first monitor's scale (at least 1), capped to that monitor and centred on it.
// For the monitor that has gone: 1400 * 1.25 = 1750, 900 * 1.25 = 1125 capped to 1080, x = (1920 -
// 1750) / 2 = 85 and y = 0. The saved 1200 x 800 plays no part in that result.
TEST(WindowPlacement, OverMonitorTables) {
  struct Case {
    const char* what;
    // To qualify, the window must overlap a monitor by at least 120 pixels across and by no less
    // than a fifth of its own area. At x = 1801 the overlap is 119 of 500 pixels, nearly 24 %, so
    // the pixel limit alone rejects it. The 2000 x 2000 window overlaps by 420 x 280, about 3 % of
    // its area, so there the share rejects it. The saved size is what counts: 120 of 500 pixels
    // passes, while 120 of the grown width 900 would be only 13 %.
    std::optional<SavedState> saved;
    std::vector<MonitorRect> monitors;
    // The size of a kept window is raised to 900 x 600 times the scale of the monitor it overlaps
    // most, then capped to that monitor. At x = 1700 and width 1000 the shares are 220 and 780
    // pixels, so the second monitor's 2.0 gives 1800 x 1200. At x = 1420 both shares are 500
    // pixels and the later monitor's 1.2 gives 1080 x 720. Growing does not move the window's
    // corner.
    Placement want;
  } cases[] = {
      {"no saved state: 1400 x 900 centred on the first monitor",
       std::nullopt,
       {mon(0, 0, 1920, 1080)},
       {260, 90, 1400, 900}},
      {"no monitor at all: (0, 0) at 1400 x 900", saved(100, 100, 1000, 800), {}, {0, 0, 1400, 900}},
      {"no saved state, no monitor", std::nullopt, {}, {0, 0, 1400, 900}},
      {"default size times the first monitor's scale, capped to it",
       std::nullopt,
       {mon(0, 0, 1920, 1080, 1.5)},
       {0, 0, 1920, 1080}},
      {"a scale below 1 counts as 1", std::nullopt, {mon(0, 0, 3000, 2000, 0.5)}, {800, 550, 1400, 900}},
      {"the saved place is kept",
       saved(100, 50, 1200, 800, 1.0, true),
       {mon(0, 0, 1920, 1080)},
       {100, 50, 1200, 800, true, false}},
      {"a window on a monitor that has gone opens on the first, scaled and capped",
       saved(3000, 100, 1200, 800),
       {mon(0, 0, 1920, 1080, 1.25), mon(-1920, 0, 1920, 1080)},
       {85, 0, 1750, 1080}},
      {"a small window grows to the minimum times the scale",
       saved(100, 100, 300, 200),
       {mon(0, 0, 3840, 2160, 1.5)},
       {100, 100, 1350, 900}},
      {"never beyond the monitor", saved(0, 0, 300, 200), {mon(0, 0, 1024, 768, 2.0)}, {0, 0, 1024, 768}},
      {"119 pixels of overlap do not qualify",
       saved(1801, 100, 500, 800),
       {mon(0, 0, 1920, 1080)},
       {260, 90, 1400, 900}},
      {"120 pixels do", saved(1800, 100, 500, 800), {mon(0, 0, 1920, 1080)}, {1800, 100, 900, 800}},
      {"less than a fifth of the window on the monitor does not qualify",
       saved(1500, 800, 2000, 2000),
       {mon(0, 0, 1920, 1080)},
       {260, 90, 1400, 900}},
      {"the monitor with the largest overlap sets the scale",
       saved(1700, 0, 1000, 700),
       {mon(0, 0, 1920, 1080, 1.0), mon(1920, 0, 2560, 1440, 2.0)},
       {1700, 0, 1800, 1200}},
      {"equal overlaps: the later monitor wins",
       saved(1420, 0, 1000, 500),
       {mon(0, 0, 1920, 1080, 1.0), mon(1920, 0, 1920, 1080, 1.2)},
       {1420, 0, 1080, 720}},
  };
  for (auto& c : cases) EXPECT_EQ(choose_placement(c.saved, c.monitors), c.want) << c.what;
}

// The pair is the overlap in width and in height, each worked out on its own axis. Callers must
// look at both, since one can be positive while the rectangles do not touch.
TEST(WindowPlacement, RectOverlap) {
  EXPECT_EQ(rect_overlap({0, 0, 100, 100}, {50, 50, 100, 100}), (std::pair<int64_t, int64_t>{50, 50}));
  // Side by side with a gap: nothing in common across, yet the full 100 down.
  EXPECT_EQ(rect_overlap({0, 0, 100, 100}, {200, 0, 100, 100}), (std::pair<int64_t, int64_t>{0, 100}));
  // The extremes of a 32-bit position and size. The first right edge is -2147483648 + 4294967295 =
  // 2147483647, which leaves 647 past 2147483000. The second right edge does not fit in 32 bits,
  // so the sums need 64.
  EXPECT_EQ(rect_overlap({-2147483648LL, 0, 4294967295LL, 10}, {2147483000LL, 0, 4294967295LL, 10}),
            (std::pair<int64_t, int64_t>{647, 10}));
}

// The order matters because placement falls back to the first monitor in the list. A repeat is
// recognised by position and size alone: "bad" has the rectangle of "a" with another scale and is
// dropped, so the earlier entry's scale stands. A scale that is not a number becomes 1.0 and the
// monitor stays.
TEST(WindowPlacement, MonitorListPutsThePrimaryFirstAndDropsRepeats) {
  Monitor primary{"p", 1920, 0, 2560, 1440, 1.5};
  std::vector<Monitor> all{{"a", 0, 0, 1920, 1080, 1.0},
                           primary,
                           {"bad", 0, 0, 1920, 1080, 2.0},
                           {"nan", -800, 0, 800, 600, std::nan("")}};
  auto list = build_monitor_list(primary, all);
  EXPECT_EQ(list, (std::vector<MonitorRect>{mon(1920, 0, 2560, 1440, 1.5), mon(0, 0, 1920, 1080, 1.0),
                                            mon(-800, 0, 800, 600, 1.0)}));
  // No primary and no monitors is a valid answer, and placement has its own result for an empty
  // list.
  EXPECT_EQ(build_monitor_list(std::nullopt, {}), std::vector<MonitorRect>{});
}

// Reading and plausibility are separate steps: a text can parse into a state that is_plausible
// then refuses, such as a width of 0. Only width, height, x and y are required, and unknown keys
// such as "monitor" are passed over.
TEST(WindowStateFile, ReadingAndPlausibility) {
  auto s = parse_state(R"({"width": 1200, "height": 800, "x": -5, "y": 10})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, saved(-5, 10, 1200, 800, 0.0));  // no scaleFactor: 0; not maximised or fullscreen
  auto extra = parse_state(R"({"width":1,"height":2,"x":3,"y":4,"fullscreen":true,"monitor":"DP-1"})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->fullscreen);

  struct Bad {
    const char* text;
    // The error texts are compared whole, position included. The column is where the reader
    // noticed the problem: a missing field shows up at the closing brace, column 28, and a
    // repeated key at the end of its second name, column 18.
    const char* error;
  } bad[] = {
      {R"({"width":1,"height":2,"x":3})", "missing field `y` at line 1 column 28"},
      {R"({"width":1,"width":2,"height":2,"x":3,"y":4})", "duplicate field `width` at line 1 column 18"},
      {R"({"width":-1,"height":2,"x":3,"y":4})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":1.5,"height":2,"x":3,"y":4})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
      {R"({"width":1,"height":2,"x":3,"y":4,"maximized":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 51"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (auto& b : bad) {
    auto r = parse_state(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
  // Sizes from 1 to 20000 pass on each side. Positions pass up to 19999 either way, and -20000 is
  // already out.
  EXPECT_TRUE(is_plausible(saved(0, 0, 1, 1)));
  EXPECT_TRUE(is_plausible(saved(-19999, 19999, 20000, 20000)));
  EXPECT_FALSE(is_plausible(saved(0, 0, 0, 600)));
  EXPECT_FALSE(is_plausible(saved(25000, 0, 800, 600)));
  EXPECT_FALSE(is_plausible(saved(0, -20000, 800, 600)));
  EXPECT_FALSE(is_plausible(saved(0, 0, 20001, 600)));
}

TEST(WindowStateFile, WrittenPrettyWithItsKeyOrder) {
  EXPECT_EQ(
      serialize_state(saved(-10, 20, 1400, 900, 1.25, true)),
      "{\n  \"width\": 1400,\n  \"height\": 900,\n  \"x\": -10,\n  \"y\": 20,\n  \"scaleFactor\": 1.25,\n"
      "  \"maximized\": true,\n  \"fullscreen\": false\n}\n");
}

// ---- the tracker, on a real headless window, with a manual clock

struct TrackerFixture : ::testing::Test {
  // Declaration order matters: the tracker is built from the clock and the file path from the
  // directory. Members are destroyed in reverse, so the tracker outlives the host whose window
  // reports to it.
  quilm::testing::TempDir dir;
  ManualClock clock;
  // Without the writer thread a write can come only from calls the test makes, and writer_pass
  // runs exactly when it is wanted.
  Tracker tracker{clock, /*writer_thread=*/false};
  host::Host host{[] {
    host::HostOptions o;
    o.serve_ipc = false;
    o.monitors = std::vector<Monitor>{{"m", 0, 0, 1920, 1080, 1.0}};
    return o;
  }()};
  std::shared_ptr<host::Window> window;
  std::filesystem::path file = dir / "window-state.json";

  void SetUp() override {
    host::WindowOptions o;
    o.label = "main";
    o.inner_size = {1000, 700};
    window = *host.create_window(o);
    ASSERT_TRUE(window->set_position({10, 20}));
    // The state given here is the baseline for later comparisons. It matches the window's real
    // geometry, so a window that returns to it has nothing to write, even though no file exists
    // yet.
    tracker.install(window, file, saved(10, 20, 1000, 700, 1.0));
    window->on_window_event([this](host::Window&, host::WindowEvent& e) { tracker.handle_event(e); });
  }
  std::optional<SavedState> on_disk() {
    auto text = fs::read_file(file);
    if (!text) return std::nullopt;
    return *parse_state(*text);
  }
  void move(int32_t x, int32_t y) {
    ASSERT_TRUE(window->set_position({x, y}));
    host.loop().run_pending();  // the Moved event marks the state changed
  }
};

TEST_F(TrackerFixture, WritesOnceAfterTheWindowHasRestedForHalfASecond) {
  int writes = 0;
  // The last step, i = 19, leaves the window at x = 200 and is followed by 100 ms. The later
  // advances bring the rest to 400 and then 500 ms, the first moment at which a write is due. Each
  // move restarts that wait.
  for (int i = 0; i < 20; ++i) {  // moving continuously for 2 s, a step every 100 ms
    move(10 + 10 * i, 20);
    clock.advance(100ms);
    writes += tracker.writer_pass();
  }
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(on_disk());
  clock.advance(300ms);
  EXPECT_FALSE(tracker.writer_pass());  // 400 ms of rest
  clock.advance(100ms);
  EXPECT_TRUE(tracker.writer_pass());  // 500 ms
  EXPECT_EQ(on_disk(), saved(200, 20, 1000, 700, 1.0));
  EXPECT_FALSE(tracker.dirty());
  clock.advance(1s);
  EXPECT_FALSE(tracker.writer_pass());  // clean: nothing more
}

TEST_F(TrackerFixture, AChangeThatEndsWhereItStartedWritesNothing) {
  move(50, 50);
  move(10, 20);
  clock.advance(600ms);
  // The rest was long enough, so it is the comparison with the baseline that prevents the write.
  // The pass still clears the dirty mark, or every later pass would compare again.
  EXPECT_FALSE(tracker.writer_pass());
  EXPECT_FALSE(tracker.dirty());
  EXPECT_FALSE(on_disk());
}

TEST_F(TrackerFixture, MaximisedWindowsKeepTheirNormalBounds) {
  ASSERT_TRUE(window->maximize());
  host.loop().run_pending();  // covers the monitor: moved and resized
  clock.advance(500ms);
  EXPECT_TRUE(tracker.writer_pass());
  auto s = on_disk();
  ASSERT_TRUE(s);
  // The file holds the bounds from before maximising plus the flag. With the monitor-sized bounds
  // instead, unmaximising after a restart would have no smaller size to return to.
  EXPECT_EQ(*s, saved(10, 20, 1000, 700, 1.0, true));
  ASSERT_TRUE(window->unmaximize());
  host.loop().run_pending();
  clock.advance(500ms);
  // The bounds are the same as in the last write, so the changed flag alone is enough for a new
  // one.
  EXPECT_TRUE(tracker.writer_pass());
  EXPECT_EQ(on_disk(), saved(10, 20, 1000, 700, 1.0, false));
}

// The clock never advances and writer_pass is never called, so the file can only come from the
// event handling.
TEST_F(TrackerFixture, CloseAndDestructionWriteAtOnce) {
  move(300, 200);
  window->request_close();  // nobody prevents it: CloseRequested, then Destroyed
  host.loop().run_pending();
  host.loop().run_pending();
  EXPECT_EQ(on_disk(), saved(300, 200, 1000, 700, 1.0));
  EXPECT_TRUE(window->is_destroyed());
  // A destroyed window cannot be read; the flush writes the tracked geometry all the same.
  std::filesystem::remove(file);
  tracker.flush_now();
  EXPECT_EQ(on_disk(), saved(300, 200, 1000, 700, 1.0));
}

TEST(WindowStateTracker, WithoutAWindowNothingHappens) {
  quilm::testing::TempDir dir;
  ManualClock clock;
  Tracker t(clock, false);
  t.mark_changed();
  t.flush_now();
  clock.advance(1s);
  // A full second is past the half-second rest, so what holds the write back is the lack of a
  // window, not the wait.
  EXPECT_FALSE(t.writer_pass());
  EXPECT_FALSE(t.installed());
}

// ---- opening the main window

struct OpenFixture : quilm::testing::HomeTest {
  ManualClock clock;
  Tracker tracker{clock, false};
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    // The directory must exist before write_file, because an ofstream does not create missing
    // directories.
    ASSERT_TRUE(paths::ensure_app_home());
  }
  host::HostOptions options(std::vector<Monitor> ms) {
    host::HostOptions o;
    o.serve_ipc = false;
    o.monitors = std::move(ms);
    return o;
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the window is opened.
  void write_file(const std::string& text) { std::ofstream(state_file_path()) << text; }
};

// The saved window lies on "b", whose scale 1.5 raises the minimum to 1350 x 900, above the saved
// 1200 x 800. The tracker must keep the saved size, or the grown one would be written back as if
// the user had chosen it.
TEST_F(OpenFixture, RestoresTheSavedGeometry) {
  write_file(R"({"width":1200,"height":800,"x":2000,"y":100,"scaleFactor":1.5,"maximized":true})");
  host::Host h(options({{"a", 0, 0, 1920, 1080, 1.0}, {"b", 1920, 0, 2560, 1440, 1.5}}));
  ASSERT_TRUE(open_main_window(h, tracker));
  auto w = h.get_window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "Velamor");
  EXPECT_TRUE(w->is_visible().value());
  EXPECT_TRUE(w->is_maximized().value());
  auto tracked = tracker.tracked();
  ASSERT_TRUE(tracked);
  // The saved bounds (not the grown ones) at the scale the window had when it was built.
  EXPECT_EQ(*tracked, saved(2000, 100, 1200, 800, 1.0, true));
  EXPECT_EQ(w->outer_position().value(), (host::PhysicalPosition{1920, 0}));  // maximised on "b"
  h.loop().run_pending();
  EXPECT_TRUE(tracker.dirty());  // marked at once, so the first state is written shortly after start
}

TEST_F(OpenFixture, IgnoresUnreadableAndImplausibleFiles) {
  // The first text fails to parse and the second parses but has no width. Both end in the default
  // placement, and opening still succeeds.
  for (const char* text : {"{broken", R"({"width":0,"height":900,"x":0,"y":0})"}) {
    write_file(text);
    host::Host h(options({{"a", 0, 0, 1920, 1080, 1.0}}));
    ASSERT_TRUE(open_main_window(h, tracker));
    auto w = h.get_window("main");
    EXPECT_EQ(w->outer_position().value(), (host::PhysicalPosition{260, 90}));
    EXPECT_EQ(w->inner_size().value(), (host::PhysicalSize{1400, 900}));
  }
}

// The array form takes x, y, width, height in that order, while the object form takes its keys in
// any order and passes over unknown ones. Names are case-sensitive, so "X" counts as unknown and x
// is then missing. A number written with a fraction is refused even when it is whole, as 10.0 is.
// These errors carry no line or column because the reader is given a parsed value, not text.
TEST(PluginWindowBounds, ReadFromAnObjectOrAnArrayOfFour) {
  using B = PluginWindowBounds;
  auto read = [](const char* text) { return json::read_value<B>(Json::parse(text)); };
  EXPECT_EQ(read("[100, 50, 1200, 800]").value(), (B{100, 50, 1200, 800}));
  EXPECT_EQ(read(R"({"height":800,"width":1200,"y":-50,"x":100,"extra":{"any":[1]}})").value(),
            (B{100, -50, 1200, 800}));
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"[100, 50, 1200]", "invalid length 3, expected struct PluginWindowBounds with 4 elements"},
      {"[1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in array"},
      {R"({"x":1,"y":2,"width":1200.5,"height":3})", "invalid type: floating point `1200.5`, expected u32"},
      {R"({"x":1,"y":2,"width":10.0,"height":3})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"x":1,"y":2,"width":-1,"height":3})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {R"({"X":1,"y":2,"width":3,"height":4})", "missing field `x`"},
      {R"("bounds")", "invalid type: string \"bounds\", expected struct PluginWindowBounds"},
  };
  for (auto& b : bad) {
    auto r = read(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
  EXPECT_EQ(json::write_compact(B{1, -2, 3, 4}), R"({"x":1,"y":-2,"width":3,"height":4})");
}

}  // namespace
}  // namespace quilm::window_state
