/*
 * Reopens the main window where it was last left and keeps its saved geometry current.
 * open_main_window reads the file, drops unusable values, chooses a placement against the monitors
 * present and installs the window in the Tracker. After that, moves and resizes only mark the
 * tracker dirty, and a polling thread captures and writes once they have settled, while closing
 * writes at once. mu_ guards the tracked slot and is not held during window queries or file
 * writes. Until install has filled the slot, marking and flushing do nothing.
 */
#include "app/window_state.h"

#include <cmath>
#include <limits>

#include "app/app_config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "platform/host/host.h"
#include "platform/host/timers.h"
#include "platform/host/window.h"
#include "settings/paths.h"

namespace quilm::window_state {

// Written in this key order; read by key, with width, height, x and y required.
QUILM_JSON_DEFINE(SavedState, {"width", &R::width}, {"height", &R::height}, {"x", &R::x}, {"y", &R::y},
                  {"scaleFactor", &R::scale_factor, defaulted}, {"maximized", &R::maximized, defaulted},
                  {"fullscreen", &R::fullscreen, defaulted});

namespace {
// Polling every 200 ms for 500 ms of quiet means a change is normally picked up about 500 to 700
// ms after the last event.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr auto kQuietPeriod = std::chrono::milliseconds(500);

// round() with halves away from zero, then clamped to 0 .. u32 max.
uint32_t scaled_size(uint32_t logical, double scale) {
  double v = std::round(double(logical) * scale);
  // Written as a negation so that NaN, which fails every comparison, also gives 0 instead of
  // reaching the cast.
  if (!(v > 0)) return 0;
  // Converting a double beyond the u32 range is undefined, so the limit is tested before the cast.
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

int64_t saturating_area(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return 0;
  // Dividing the limit by h detects the overflow without performing it, since signed overflow is
  // undefined.
  if (w > std::numeric_limits<int64_t>::max() / h) return std::numeric_limits<int64_t>::max();
  return w * h;
}

// Widens to 64 bits, so the x + width sums in rect_overlap cannot overflow.
Rect rect_of(const MonitorRect& m) { return {m.x, m.y, m.width, m.height}; }

// On a 1920 x 1080 monitor at 0,0 with scale 1 this gives 1400 x 900 at 260,90. At scale 1.5 the
// size grows to 2100 x 1350, is cut to the monitor's 1920 x 1080 and lands at 0,0. Without
// monitors it is 1400 x 900 at 0,0.
Placement default_placement(const std::vector<MonitorRect>& monitors) {
  double s = monitors.empty() ? 1.0 : std::max(monitors.front().scale, 1.0);
  Placement p;
  p.width = scaled_size(kDefaultWidth, s);
  p.height = scaled_size(kDefaultHeight, s);
  if (!monitors.empty()) {
    const auto& m = monitors.front();
    p.width = std::min(p.width, m.width);
    p.height = std::min(p.height, m.height);
    // The sums use 64 bits because adding an unsigned width to a negative 32-bit origin would wrap
    // to a large unsigned value.
    p.x = int32_t(int64_t(m.x) + std::max<int64_t>(0, int64_t(m.width) - p.width) / 2);
    p.y = int32_t(int64_t(m.y) + std::max<int64_t>(0, int64_t(m.height) - p.height) / 2);
  }
  return p;
}
}  // namespace

std::filesystem::path state_file_path() { return paths::app_home() / "window-state.json"; }

bool is_plausible(const SavedState& s) {
  // The coordinates are widened before abs because the lowest 32-bit integer has no positive
  // counterpart in 32 bits.
  return s.width >= 1 && s.width <= 20000 && s.height >= 1 && s.height <= 20000 &&
         std::abs(int64_t(s.x)) < 20000 && std::abs(int64_t(s.y)) < 20000;
}

Result<SavedState> parse_state(std::string_view text) { return json::read_text<SavedState>(text); }

std::string serialize_state(const SavedState& s) { return json::write_pretty(s) + "\n"; }

std::pair<int64_t, int64_t> rect_overlap(const Rect& a, const Rect& b) {
  // The nearer right edge minus the farther left edge: a window at x 1800, 1400 wide, on a monitor
  // spanning 0 to 1920 gives 1920 - 1800 = 120. A negative result is a gap and becomes 0.
  int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return {std::max<int64_t>(w, 0), std::max<int64_t>(h, 0)};
}

std::vector<MonitorRect> build_monitor_list(const std::optional<host::Monitor>& primary,
                                            const std::vector<host::Monitor>& available) {
  std::vector<MonitorRect> out;
  auto add = [&](const host::Monitor& m) {
    // The scale is not compared. A primary monitor listed again in `available` stays in once, at
    // the front, where default_placement looks.
    for (auto& e : out)
      if (e.x == m.x && e.y == m.y && e.width == m.width && e.height == m.height) return;
    double scale = (m.scale > 0 && std::isfinite(m.scale)) ? m.scale : 1.0;
    out.push_back(MonitorRect{m.x, m.y, m.width, m.height, scale});
  };
  if (primary) add(*primary);
  for (auto& m : available) add(m);
  return out;
}

// Any one monitor can make the saved bounds qualify, while `best`, the one with the largest
// overlap, supplies the size limits and scale. For a saved 1400 x 900 the overlap must reach
// 252,000 pixels. On a 1920 x 1080 monitor, x 1600 leaves 320 x 900 = 288,000 and qualifies; x
// 1700 leaves 198,000 and falls back to the default.
Placement choose_placement(const std::optional<SavedState>& saved, const std::vector<MonitorRect>& monitors) {
  if (!saved || monitors.empty()) return default_placement(monitors);
  const Rect r{saved->x, saved->y, saved->width, saved->height};
  const int64_t area = saturating_area(r.width, r.height);
  bool qualifies = false;
  const MonitorRect* best = nullptr;
  // Starting at -1 lets even a zero overlap set `best`, so it is not null after the loop. On a tie
  // the later monitor wins.
  int64_t best_area = -1;
  for (auto& m : monitors) {
    auto [w, h] = rect_overlap(r, rect_of(m));
    int64_t a = saturating_area(w, h);
    // At least 20% of the saved area, in integers: a * 5 >= area (a <= area, so no overflow).
    if (w >= 120 && h >= 120 && a * 5 >= area) qualifies = true;
    if (a >= best_area) {
      best_area = a;
      best = &m;
    }
  }
  if (!qualifies) return default_placement(monitors);
  double s = std::max(best->scale, 1.0);
  uint32_t min_w = scaled_size(kMinWidth, s), min_h = scaled_size(kMinHeight, s);
  Placement p;
  // The minimum is itself capped by the monitor. At scale 1.5 the minimum width is 1350, so a
  // saved 1000 becomes 1350, but 1280 on a monitor only 1280 wide.
  p.width = std::min(best->width, std::max(saved->width, std::min(min_w, best->width)));
  p.height = std::min(best->height, std::max(saved->height, std::min(min_h, best->height)));
  // The position is kept as saved, even if part of the window lies off the monitor.
  p.x = saved->x;
  p.y = saved->y;
  p.maximized = saved->maximized;
  p.fullscreen = saved->fullscreen;
  return p;
}

Result<SavedState> capture_geometry(host::Window& window, const SavedState& tracked) {
  auto pos = QTRY(window.outer_position());
  auto size = QTRY(window.inner_size());
  auto scale = window.scale_factor();
  // Starts from the tracked state, so a maximised, fullscreen or zero-sized window updates only
  // the two flags.
  SavedState out = tracked;
  out.maximized = window.is_maximized().value_or(false);
  out.fullscreen = window.is_fullscreen().value_or(false);
  if (size.width != 0 && size.height != 0 && !out.maximized && !out.fullscreen) {
    out.scale_factor = scale.value_or(tracked.scale_factor);
    out.width = size.width;
    out.height = size.height;
    out.x = pos.x;
    out.y = pos.y;
  }
  return out;
}

void write_state(const std::filesystem::path& path, const SavedState& s) {
  if (auto r = fs::write_file_atomic(path, serialize_state(s)); !r)
    log::line("window", fmt::format("failed to persist window state: {}", r.error()));
}

// ---- tracker

Tracker::~Tracker() {
  // The flag goes first so that the loop can end; the join then waits out at most the current
  // sleep and pass. The thread uses this object, so it must finish before the members go.
  stop_ = true;
  std::lock_guard lk(thread_mu_);
  if (writer_.joinable()) writer_.join();
}

void Tracker::install(std::shared_ptr<host::Window> window, std::filesystem::path path, SavedState geometry) {
  std::lock_guard lk(mu_);
  slot_ = Slot{std::move(window), std::move(path), clock_.steady(), geometry, false};
}

bool Tracker::installed() const {
  std::lock_guard lk(mu_);
  return slot_.has_value();
}

std::optional<SavedState> Tracker::tracked() const {
  std::lock_guard lk(mu_);
  if (!slot_) return std::nullopt;
  return slot_->geometry;
}

bool Tracker::dirty() const {
  std::lock_guard lk(mu_);
  return slot_ && slot_->dirty;
}

void Tracker::mark_changed() {
  std::lock_guard lk(mu_);
  if (!slot_) return;
  slot_->dirty = true;
  // Every call restarts the quiet period, so a long drag is not written until it pauses.
  slot_->last_change = clock_.steady();
}

void Tracker::flush_now() {
  std::shared_ptr<host::Window> window;
  SavedState before;
  {
    std::lock_guard lk(mu_);
    if (!slot_) return;
    window = slot_->window;
    before = slot_->geometry;
  }
  // Window queries happen outside the lock; comparing with `before` afterwards keeps a slower
  // capture from overwriting a newer one.
  auto captured = capture_geometry(*window, before);
  std::filesystem::path path;
  SavedState to_write;
  {
    std::lock_guard lk(mu_);
    // The slot is checked again because the lock was released during the capture.
    if (!slot_) return;
    // If the capture failed, the last tracked geometry is written instead.
    if (captured && slot_->geometry == before) slot_->geometry = *captured;
    slot_->dirty = false;
    path = slot_->path;
    to_write = slot_->geometry;
  }
  write_state(path, to_write);
}

bool Tracker::writer_pass() {
  std::shared_ptr<host::Window> window;
  std::filesystem::path path;
  SavedState before;
  {
    std::lock_guard lk(mu_);
    if (!slot_ || !slot_->dirty || clock_.steady() - slot_->last_change < kQuietPeriod) return false;
    window = slot_->window;
    path = slot_->path;
    before = slot_->geometry;
  }
  auto captured = capture_geometry(*window, before);
  // The dirty flag stays set, so the next pass tries again.
  if (!captured) return false;
  bool write = false;
  {
    std::lock_guard lk(mu_);
    if (slot_ && slot_->geometry == before) slot_->dirty = false;
    // A window that was moved and put back captures the same geometry, and the file is left alone.
    if (slot_ && !(*captured == before)) {
      slot_->geometry = *captured;
      write = true;
    }
  }
  // Writing after the lock is released keeps slow disk work from blocking the event handler in
  // mark_changed.
  if (write) write_state(path, *captured);
  return write;
}

void Tracker::start_writer() {
  std::lock_guard lk(thread_mu_);
  // A joinable thread means the writer was already started; holding thread_mu_ makes this check
  // and the start a single step.
  if (!writer_thread_ || writer_.joinable()) return;
  try {
    writer_ = std::thread([this] {
      host::set_thread_name("window-state-writer");
      while (!stop_) {
        std::this_thread::sleep_for(kPollInterval);
        // Tested again after the sleep, so a stop requested meanwhile skips the pass.
        if (!stop_) writer_pass();
      }
    });
  } catch (const std::system_error&) {
    // Without the writer the state is still written on close and at exit.
  }
}

Tracker& tracker() {
  // Never destroyed: the writer thread runs until the process ends.
  static auto* t = new Tracker();
  return *t;
}

void mark_changed() { tracker().mark_changed(); }
void flush_now() { tracker().flush_now(); }

void Tracker::handle_event(const host::WindowEvent& event) {
  using K = host::WindowEventKind;
  switch (event.kind) {
    case K::Resized:
    case K::Moved:
    case K::ScaleFactorChanged:
      mark_changed();
      break;
    case K::CloseRequested:
    case K::Destroyed:
      flush_now();
      break;
    default:
      break;
  }
}

void track_main_window_state(host::Window&, host::WindowEvent& event) { tracker().handle_event(event); }

Result<void> open_main_window(host::Host& host, Tracker& t) {
  const auto path = state_file_path();
  std::optional<SavedState> saved;
  // A file that cannot be read, such as a missing one on first launch, leaves `saved` empty
  // without a log line.
  if (auto text = fs::read_file(path, 1 << 20)) {
    auto parsed = parse_state(*text);
    if (!parsed) {
      log::line("window", fmt::format("ignoring unreadable window-state.json: {}", parsed.error()));
    } else if (!is_plausible(*parsed)) {
      log::line("window", "ignoring implausible window-state.json");
    } else {
      saved = *parsed;
    }
  }

  auto monitors = build_monitor_list(host.primary_monitor(), host.monitors());
  const Placement place = choose_placement(saved, monitors);

  host::WindowOptions opts;
  opts.label = "main";
  opts.url = "index.html";
  opts.title = std::string(app::kProductName);
  opts.inner_size = {double(kDefaultWidth), double(kDefaultHeight)};
  opts.min_inner_size = host::LogicalSize{double(kMinWidth), double(kMinHeight)};
  // Created hidden so that the move and resize are not seen; apply shows the window as its last
  // step.
  opts.visible = false;
  auto created = host.create_window(std::move(opts));
  if (!created) return fail("failed to create main window");
  auto window = *created;
  const double scale = window->scale_factor().value_or(1.0);

  auto apply = [&]() -> Result<void> {
    if (auto r = window->set_position({place.x, place.y}); !r)
      return fail("set window position: " + r.error());
    if (auto r = window->set_size({place.width, place.height}); !r)
      return fail("set window size: " + r.error());
    if (auto r = window->set_fullscreen(place.fullscreen); !r) return fail("set fullscreen: " + r.error());
    // When both flags are saved, fullscreen wins and the window is not maximised.
    if (place.maximized && !place.fullscreen)
      if (auto r = window->maximize(); !r) return fail("maximize window: " + r.error());
    if (auto r = window->show(); !r) return fail("show window: " + r.error());
    return {};
  };
  // A failed restore is still a success for the caller, but it returns before install, so this
  // window is not tracked.
  if (auto r = apply(); !r) {
    log::line("window", fmt::format("restore failed, showing default window: {}", r.error()));
    (void)window->show();
    return {};
  }

  SavedState geometry;
  if (saved) {
    // Keeps the saved normal bounds instead of asking the window, which may already be maximised
    // or fullscreen by now.
    geometry = *saved;
  } else {
    auto pos = window->outer_position().value_or(host::PhysicalPosition{});
    auto size = window->inner_size().value_or(host::PhysicalSize{});
    geometry.x = pos.x;
    geometry.y = pos.y;
    geometry.width = size.width;
    geometry.height = size.height;
  }
  geometry.scale_factor = scale;
  geometry.maximized = place.maximized;
  geometry.fullscreen = place.fullscreen;
  t.install(window, path, geometry);
  t.start_writer();
  // Marked at once so that a later pass compares the real window with this starting geometry and
  // saves any difference.
  t.mark_changed();
  // The handler holds the tracker by reference, so the tracker must outlive the window's events.
  window->on_window_event([&t](host::Window&, host::WindowEvent& e) { t.handle_event(e); });
  return {};
}

}  // namespace quilm::window_state
