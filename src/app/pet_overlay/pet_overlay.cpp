/*
 * Shows a pet in a small transparent window and makes it react to the mouse. The free functions at
 * the end forward to one process-wide overlay, which init must create first. Commands change the
 * window, the settings or the shared pet state, while a background task calls tick again and again
 * to compare the cursor with the sprite box. Both sides meet in the state guarded by state_mu and
 * announce changes as host events. Window positions are physical pixels and the layout is in
 * logical units, so values are divided by the scale on the way in and multiplied by it on the way
 * out.
 */
#include "app/pet_overlay/pet_overlay.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <shared_mutex>

#include "core/log.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "platform/host/host.h"
#include "settings/settings.h"

namespace quilm::pet_overlay {

QUILM_JSON_DEFINE(PetRuntimeState, {"sessionKey", &R::session_key}, {"sessionName", &R::session_name},
                  {"status", &R::status}, {"activity", &R::activity}, {"lookDirection", &R::look_direction},
                  {"cursorNearby", &R::cursor_nearby}, {"cursorOver", &R::cursor_over},
                  {"changedAt", &R::changed_at});

QUILM_JSON_DEFINE(PetStateUpdate, {"sessionKey", &R::session_key}, {"sessionName", &R::session_name},
                  {"status", &R::status}, {"activity", &R::activity}, {"lookDirection", &R::look_direction},
                  {"changedAt", &R::changed_at});

namespace {

constexpr double kMinScale = 0.5;
constexpr double kMaxScale = 1.5;
constexpr double kNearbyMargin = 220;
constexpr auto kTickEvery = std::chrono::milliseconds(16);
// The look direction changes at most this often, although the cursor is checked on each 16 ms
// tick.
constexpr auto kLookEvery = std::chrono::milliseconds(180);
constexpr auto kNoWindowWait = std::chrono::seconds(1);
constexpr auto kHiddenWait = std::chrono::milliseconds(500);

void log_line(std::string_view text) { log::line("pet-overlay", text); }

// Clamped before the cast, because converting an out-of-range double to an integer is undefined.
// For example, 100.4 at scale 1.5 gives 150.6 and so 151.
int32_t to_px(double logical, double scale) {
  double v = std::round(logical * scale);
  return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min()),
                            double(std::numeric_limits<int32_t>::max())));
}

// The test v > 0 is false for NaN as well as for negatives, so both become 0.
uint32_t to_px_size(double logical, double scale) {
  double v = std::round(logical * scale);
  return v > 0 ? uint32_t(std::min(v, 4294967295.0)) : 0u;
}

// Callers divide by this value, so an unreadable, zero, negative or infinite scale counts as 1.
double window_scale(const host::Window& w) {
  auto s = w.scale_factor();
  return s && *s > 0 && std::isfinite(*s) ? *s : 1.0;
}

}  // namespace

// The sprite is centred across the window, since 114 is half of 420 - 192, and sits below a strip
// of 64 units that does not scale. A pet scale of 1 gives b = 0.6: a window of 252 by 188.8 with
// the sprite's left edge at 68.4 and a sprite box of 115.2 by 124.8. NaN is tested first because
// clamp would let it through.
Geometry geometry(double pet_scale) {
  const double s = std::isnan(pet_scale) ? kMinScale : std::clamp(pet_scale, kMinScale, kMaxScale);
  const double b = s * 0.6;
  return Geometry{b, 420 * b, 208 * b + 64, 114 * b, 64, 192 * b, 208 * b};
}

// Works the sprite box out from the window's actual size with the proportions of geometry, so the
// two must change together. All arguments are logical units.
Relation relate(double win_left, double win_top, double win_width, double win_height, double mx, double my) {
  const double left = win_left + 114 * win_width / 420;
  const double width = win_width * 192 / 420;
  const double top = win_top + 64;
  const double height = win_height - 64;
  const double dx = mx - (left + width / 2);
  const double dy = my - (top + height / 2);
  Relation r;
  r.over = mx >= left && mx < left + width && my >= top && my < top + height;
  // Near means within a circle around the box's centre. For a box of 115.2 by 124.8 the radius is
  // 62.4 + 220 = 282.4.
  r.nearby = std::sqrt(dx * dx + dy * dy) <= std::max(width, height) * 0.5 + kNearbyMargin;
  // Splits the circle into 16 steps, clockwise from straight up. With y growing downwards, a
  // cursor directly to the right gives 4, one below gives 8 and one to the left gives -4.
  double turn = std::round(std::atan2(dx, -dy) / (2 * std::numbers::pi) * 16);
  int32_t t = std::isnan(turn)        ? 0
              : turn >= 2147483647.0  ? std::numeric_limits<int32_t>::max()
              : turn <= -2147483648.0 ? std::numeric_limits<int32_t>::min()
                                      : int32_t(turn);
  // The mask wraps negative steps into 0 to 15, so -4 becomes 12.
  r.look = uint8_t(uint32_t(t) & 0xF);
  return r;
}

// The task holds a shared pointer to this object, so it can outlive the PetOverlay that made it
// until the task has ended.
struct PetOverlay::Impl : std::enable_shared_from_this<Impl> {
  Options opts;
  mutable std::mutex state_mu;
  PetRuntimeState state;
  std::once_flag task_once;
  runtime::TaskHandle task;
  // A tick holds this shared and `stop` exclusively, so once `stop` returns no tick is touching
  // the host any more.
  std::shared_mutex run_mu;
  std::atomic<bool> stopped{false};
  bool cursor_missing_logged = false;  // only the task touches it
  std::chrono::steady_clock::time_point look_due{};

  explicit Impl(Options o) : opts(std::move(o)) {}

  host::Host& host() const { return *opts.host; }

  PetRuntimeState copy_state() const {
    std::lock_guard lk(state_mu);
    return state;
  }

  // Emits a copy with state_mu already released, so a receiver may call back into the overlay.
  // Callers must not hold that mutex, as copy_state takes it.
  void emit_state() { host().emit("pet://state", json::to_value(copy_state())); }
  void emit_settings_changed() { host().emit("settings://changed", Json()); }

  Result<void> show();
  PetOverlay::Tick tick();
  // The first call only (whatever happens inside it) starts the task.
  void ensure_task() {
    std::call_once(task_once, [this] {
      if (opts.host && opts.start_task) task = runtime::spawn(window_task(shared_from_this()));
    });
  }
  static runtime::Task<void> window_task(std::shared_ptr<Impl> self);
};

namespace {

// The window starts hidden and lets clicks through, because it is larger than the sprite. Later,
// show reveals it and tick makes it take clicks while the cursor is over the sprite.
Result<std::shared_ptr<host::Window>> create_pet_window(host::Host& h, const settings::AppSettings& s) {
  const Geometry g = geometry(s.petScale);
  host::WindowOptions o;
  o.label = std::string(kWindowLabel);
  o.url = "index.html";
  o.initialization_script = "window.location.hash = '#/pet-overlay';";
  o.title = "Velamor Pet";
  o.inner_size = {g.window_width, g.window_height};
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.resizable = false;
  o.always_on_top = true;
  auto w = h.create_window(std::move(o));
  if (!w) return fail("create pet overlay: " + w.error());
  if (auto r = (*w)->set_ignore_cursor_events(true); !r)
    return fail("enable pet overlay click-through: " + r.error());

  // The saved place is the sprite box's corner; the window goes there only when its own corner
  // lands on a monitor, so a pet saved on a display that is gone still appears somewhere visible.
  if (s.petPosition) {
    // For example, a sprite saved at (500, 300) with pet scale 1 puts the window's corner at
    // (431.6, 236).
    const double left = s.petPosition->x - g.sprite_left;
    const double top = s.petPosition->y - g.sprite_top;
    for (const auto& m : h.monitors()) {
      // Each monitor is compared in its own logical units: one that is 2560 pixels wide at scale 2
      // spans 1280. The same scale turns the corner back into pixels below.
      const double ms = m.scale > 0 && std::isfinite(m.scale) ? m.scale : 1.0;
      const double mx = m.x / ms, my = m.y / ms, mw = m.width / ms, mh = m.height / ms;
      // The first match wins. If none matches, or the move fails, the window stays where the host
      // put it.
      if (left >= mx && left < mx + mw && top >= my && top < my + mh) {
        (void)(*w)->set_position({to_px(left, ms), to_px(top, ms)});
        break;
      }
    }
  }
  return *w;
}

}  // namespace

// An empty pet id is refused before any window is made. The state goes out before the window is
// shown.
Result<void> PetOverlay::Impl::show() {
  auto s = QTRY(settings::load_settings());
  if (text::trim(s.petId).empty()) return fail("pet.err.need_import");
  auto w = host().get_window(kWindowLabel);
  if (!w) {
    w = QTRY(create_pet_window(host(), s));
  } else {
    // tick switches click-through only when the cursor enters or leaves the sprite, so a window
    // that already exists is set to match the stored flag here.
    bool over = copy_state().cursor_over;
    if (auto r = w->set_ignore_cursor_events(!over); !r)
      return fail("enable pet overlay click-through: " + r.error());
  }
  // Reached only once a window exists, so a failure above leaves the task unstarted.
  ensure_task();
  emit_state();
  if (auto r = w->show(); !r) return fail("show pet overlay: " + r.error());
  emit_settings_changed();
  return {};
}

PetOverlay::PetOverlay(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
PetOverlay::~PetOverlay() { stop(); }

PetRuntimeState PetOverlay::state() const { return impl_->copy_state(); }

// Hiding destroys the window but leaves the task running; it then looks for a new window once a
// second. Hiding when there is no window succeeds.
Result<void> PetOverlay::set_visible(bool visible) {
  if (!impl_->opts.host) return fail("pet overlay is not initialized");
  if (visible) return impl_->show();
  if (auto w = impl_->host().get_window(kWindowLabel)) {
    if (auto r = w->destroy(); !r) return fail("close pet overlay: " + r.error());
  }
  // "petEnabled" is the front end's to save with its own settings.
  impl_->emit_settings_changed();
  return {};
}

// The window is changed first and the setting saved last, so a failed resize or move leaves the
// saved scale alone. Without a window the scale is just saved.
Result<double> PetOverlay::set_scale(double scale) {
  if (!std::isfinite(scale) || scale < kMinScale || scale > kMaxScale)
    return fail(fmt::format("pet scale must be between {} and {}", json::format_double(kMinScale),
                            json::format_double(kMaxScale)));
  if (!impl_->opts.host) return fail("pet overlay is not initialized");
  host::Host& h = impl_->host();
  if (auto w = h.get_window(kWindowLabel)) {
    auto s = QTRY(settings::load_settings());
    const double ws = window_scale(*w);
    const Geometry old_g = geometry(s.petScale);
    const Geometry new_g = geometry(scale);
    std::optional<std::pair<double, double>> sprite_corner;
    // Going from scale 1 to 1.5 moves the sprite's left offset from 68.4 to 102.6, so the window
    // must shift 34.2 units left. The top needs no correction, as its offset is 64 at any scale.
    // If the position cannot be read, the window is resized without being moved.
    if (auto pos = w->outer_position()) sprite_corner = {pos->x / ws + old_g.sprite_left, pos->y / ws};
    if (auto r = w->set_size({to_px_size(new_g.window_width, ws), to_px_size(new_g.window_height, ws)}); !r)
      return fail("resize pet overlay: " + r.error());
    // The sprite box keeps its corner on the screen; the window grows or shrinks around it.
    if (sprite_corner) {
      if (auto r = w->set_position(
              {to_px(sprite_corner->first - new_g.sprite_left, ws), to_px(sprite_corner->second, ws)});
          !r)
        return fail("reposition pet overlay: " + r.error());
    }
    h.emit("pet://scale", Json(scale));
  }
  {
    // Settings are loaded again under the lock and saved before it is released, so that a change
    // saved by another lock holder in the meantime is not overwritten.
    auto lock = settings::lock_settings();
    auto s = QTRY(settings::load_settings());
    s.petScale = scale;
    QTRY(settings::save_settings(s));
  }
  impl_->emit_settings_changed();
  return scale;
}

// Takes over the session, status and activity with their time stamp. The cursor flags and the look
// direction stay as tick last set them.
Result<void> PetOverlay::set_state(const PetStateUpdate& next) {
  if (!impl_->opts.host) return fail("pet overlay is not initialized");
  {
    std::lock_guard lk(impl_->state_mu);
    auto& st = impl_->state;
    // A new time stamp alone is no change.
    if (st.session_key == next.session_key && st.session_name == next.session_name &&
        st.status == next.status && st.activity == next.activity)
      return {};
    st.session_key = next.session_key;
    st.session_name = next.session_name;
    st.status = next.status;
    st.activity = next.activity;
    st.changed_at = next.changed_at;
  }
  // Without a window the new state is just stored, and show sends it when the pet next appears.
  if (impl_->host().get_window(kWindowLabel)) impl_->emit_state();
  return {};
}

// Stores the position without moving the window. NaN and infinities are refused before the
// settings are touched.
Result<void> PetOverlay::save_position(const settings::PetPosition& position) {
  if (!std::isfinite(position.x) || !std::isfinite(position.y)) return fail("pet position must be finite");
  if (!impl_->opts.host) return fail("pet overlay is not initialized");
  {
    auto lock = settings::lock_settings();
    auto s = QTRY(settings::load_settings());
    s.petPosition = position;
    QTRY(settings::save_settings(s));
  }
  impl_->emit_settings_changed();
  return {};
}

// ---- the mouse-following task -------------------------------------------------------------------

PetOverlay::Tick PetOverlay::Impl::tick() {
  Impl& d = *this;
  using Tick = PetOverlay::Tick;
  std::shared_lock running(d.run_mu);
  // Checked with run_mu held, so a tick that had to wait for stop sees the flag and leaves the
  // host alone.
  if (!d.opts.host || d.stopped.load()) return Tick::no_window;
  auto w = d.host().get_window(kWindowLabel);
  if (!w) return Tick::no_window;
  // When visibility cannot be read, the window is treated as visible.
  if (auto visible = w->is_visible(); visible && !*visible) return Tick::hidden;
  auto pos = w->outer_position();
  auto size = w->inner_size();
  if (!pos || !size) return Tick::skipped;
  const double ws = window_scale(*w);
  auto cursor = d.opts.cursor ? d.opts.cursor() : std::nullopt;
  if (!cursor) {
    if (!d.cursor_missing_logged) {
      d.cursor_missing_logged = true;
      log_line("cursor position unavailable on this platform; pet overlay stays click-through");
    }
    return Tick::skipped;
  }
  // Window and cursor are divided by the same window scale, so at scale 2 a window at pixel 800
  // lies at 400.
  const Relation rel =
      relate(pos->x / ws, pos->y / ws, size->width / ws, size->height / ws, cursor->x / ws, cursor->y / ws);

  const auto now = d.opts.clock->steady();
  const bool look_fired = now >= d.look_due;
  // The time moves on even when the cursor is far away, so a cursor coming near may wait up to 180
  // ms for its first look update.
  if (look_fired) d.look_due = now + kLookEvery;

  bool click_through_failed = false;
  if (rel.over != d.copy_state().cursor_over) {
    if (auto r = w->set_ignore_cursor_events(!rel.over); !r) {
      log_line("update click-through failed: " + r.error());
      click_through_failed = true;
    }
  }
  bool changed = false;
  {
    std::lock_guard lk(d.state_mu);
    auto& st = d.state;
    if (st.cursor_nearby != rel.nearby) {
      st.cursor_nearby = rel.nearby;
      changed = true;
    }
    // After a failed switch the old flag is kept, so the next tick sees the difference again and
    // retries.
    if (st.cursor_over != rel.over && !click_through_failed) {
      st.cursor_over = rel.over;
      changed = true;
    }
    if (rel.nearby && look_fired && st.look_direction != rel.look) {
      st.look_direction = rel.look;
      changed = true;
    }
  }
  // Must come after the block above: emit_state locks state_mu again, and a std::mutex cannot be
  // locked twice by one thread.
  if (changed) d.emit_state();
  return Tick::done;
}

// Keeps running while there is no window, polling more slowly, and so finds one created later. A
// skipped tick waits 16 ms like a completed one. No lock is held during the sleep, so stop need
// not wait for it.
runtime::Task<void> PetOverlay::Impl::window_task(std::shared_ptr<Impl> self) {
  self->look_due = self->opts.clock->steady();
  while (!self->stopped.load()) {
    std::chrono::steady_clock::duration wait = kTickEvery;
    switch (self->tick()) {
      case PetOverlay::Tick::no_window:
        wait = kNoWindowWait;
        break;
      case PetOverlay::Tick::hidden:
        wait = kHiddenWait;
        break;
      default:
        break;
    }
    co_await runtime::sleep_for(wait);
  }
}

PetOverlay::Tick PetOverlay::tick() { return impl_->tick(); }

void PetOverlay::ensure_window_task() { impl_->ensure_task(); }

// The exclusive lock waits for a running tick to finish, and the abort then ends the task in its
// sleep. Code that tick itself calls must not call this, as it would wait for itself.
void PetOverlay::stop() {
  {
    std::unique_lock lk(impl_->run_mu);
    impl_->stopped.store(true);
  }
  impl_->task.abort();
}

// ---- the process's overlay ----------------------------------------------------------------------

namespace {
std::mutex g_mu;
PetOverlay* g_overlay = nullptr;  // set once and kept to the end of the process

// The pointer may be used after the lock is released, because the overlay is never deleted.
PetOverlay* current() {
  std::lock_guard lk(g_mu);
  return g_overlay;
}
}  // namespace

void init(host::Host& host) {
  PetOverlay* o;
  {
    std::lock_guard lk(g_mu);
    if (g_overlay) return;
    g_overlay = new PetOverlay(Options{.host = &host});
    o = g_overlay;
  }
  // Only a pet that the settings enable appears at start; otherwise the window and the task come
  // with the first pet_set_visible(true).
  auto s = settings::load_settings();
  // Settings that cannot be loaded count as a disabled pet.
  if (!s || !s->petEnabled || text::trim(s->petId).empty()) return;
  if (auto r = o->set_visible(true); !r) log_line("startup failed: " + r.error());
  // Starts the task even if showing the pet failed before doing so; otherwise this call changes
  // nothing.
  o->ensure_window_task();
}

// Stops the ticks but keeps the object, so later calls to the functions below still find a valid
// overlay.
void shutdown() {
  if (auto* o = current()) o->stop();
}

Result<void> pet_set_visible(bool visible) {
  auto* o = current();
  if (!o) return fail("pet overlay is not initialized");
  return o->set_visible(visible);
}

Result<double> pet_set_scale(double scale) {
  auto* o = current();
  if (!o) return fail("pet overlay is not initialized");
  return o->set_scale(scale);
}

Result<void> pet_set_state(const PetStateUpdate& next) {
  auto* o = current();
  if (!o) return fail("pet overlay is not initialized");
  return o->set_state(next);
}

Result<void> pet_save_position(const settings::PetPosition& position) {
  auto* o = current();
  if (!o) return fail("pet overlay is not initialized");
  return o->save_position(position);
}

}  // namespace quilm::pet_overlay
