/*
 * Keeps the state of a headless window behind one mutex and turns changes to it into events on the
 * main loop. Setters lock, refuse a destroyed window, change the fields and unlock before they
 * call the window system or post events, because the mutex is not recursive and those paths can
 * lock again. Changes of bounds meet in after_move_or_resize, which compares the monitor scale
 * before and after. Focus goes through the window system and comes back as set_focused_flag. The
 * monitor helpers at the top supply the scale and the rectangle a covering window takes.
 */
#include "platform/host/window.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "platform/host/main_loop.h"

namespace quilm::host {
namespace {
using Json = nlohmann::ordered_json;

// Half-open on the right and bottom: a monitor at x 0 with width 1920 holds 0 to 1919, and 1920
// belongs to its neighbour. The sums are 64-bit so that a large origin plus width cannot overflow.
bool contains(const Monitor& m, int64_t x, int64_t y) {
  return x >= m.x && y >= m.y && x < int64_t(m.x) + m.width && y < int64_t(m.y) + m.height;
}

// The first match wins where monitors overlap. The pointer points into `ms`, so the caller must
// keep that vector alive while using it.
const Monitor* monitor_at(const std::vector<Monitor>& ms, int64_t x, int64_t y) {
  for (auto& m : ms)
    if (contains(m, x, y)) return &m;
  // A point outside every monitor falls back to the first one; null means the table is empty.
  return ms.empty() ? nullptr : &ms.front();
}

uint32_t scaled(double logical, double scale) {
  double v = std::round(logical * scale);
  // Written as a negation so that NaN also ends up as 0, along with zero and negative values;
  // converting those or an oversized double to uint32_t would be undefined.
  if (!(v > 0)) return 0;
  if (v > 4294967295.0) return UINT32_MAX;
  return uint32_t(v);
}
}  // namespace

double scale_at(const std::vector<Monitor>& monitors, int64_t x, int64_t y) {
  auto* m = monitor_at(monitors, x, y);
  // A zero, negative, NaN or infinite scale counts as 1.0, which lets snapshot divide by the
  // result.
  if (!m || !(m->scale > 0) || !std::isfinite(m->scale)) return 1.0;
  return m->scale;
}

Result<std::vector<Monitor>> monitors_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return fail("monitor table: expected a JSON array");
  std::vector<Monitor> out;
  for (auto& e : *v) {
    if (!e.is_object()) return fail("monitor table: expected objects");
    Monitor m;
    // Generic because x and y are signed and the sizes unsigned; the target type is taken from the
    // field itself.
    auto num = [&](const char* k, auto& field) -> Result<void> {
      auto it = e.find(k);
      // A number written as 1920.0 is a float to the JSON library and is refused too.
      if (it == e.end() || !it->is_number_integer())
        return fail(fmt::format("monitor table: `{}` must be an integer", k));
      field = it->template get<std::remove_reference_t<decltype(field)>>();
      return {};
    };
    QTRY_VOID(num("x", m.x));
    QTRY_VOID(num("y", m.y));
    QTRY_VOID(num("width", m.width));
    QTRY_VOID(num("height", m.height));
    // The optional keys are lenient: a missing or wrongly typed scale or name leaves the default,
    // 1.0 or an empty string.
    if (auto it = e.find("scale"); it != e.end() && it->is_number()) m.scale = it->get<double>();
    if (auto it = e.find("name"); it != e.end() && it->is_string()) m.name = it->get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

Json monitor_to_json(const Monitor& m) {
  return Json{{"name", m.name},   {"x", m.x},           {"y", m.y},
              {"width", m.width}, {"height", m.height}, {"scaleFactor", m.scale}};
}

// The later members read opts_, not the moved-from `opts`; this relies on opts_ being declared
// before them in the class.
Window::Window(WindowSystem& sys, WindowOptions opts, PhysicalPosition pos, PhysicalSize size)
    : sys_(sys),
      opts_(std::move(opts)),
      title_(opts_.title),
      pos_(pos),
      size_(size),
      visible_(opts_.visible),
      ignore_cursor_(opts_.ignore_cursor_events),
      always_on_top_(opts_.always_on_top) {}

std::string Window::title() const {
  std::lock_guard lk(mu_);
  return title_;
}
// Needs no lock, since opts_ is const.
std::string Window::url() const { return opts_.url; }

// The caller must hold mu_, so that the window cannot be destroyed between this check and the
// change that follows.
Result<void> Window::check_alive() const {
  if (destroyed_) return fail(fmt::format("window `{}` is destroyed", opts_.label));
  return {};
}

// The window belongs to the monitor under its centre: at x 1800 with width 400 the centre is 2000,
// on a monitor that starts at 1920. The caller holds mu_, so monitors() must not call back into a
// locking method of this window.
double Window::scale_locked() const {
  return scale_at(sys_.monitors(), int64_t(pos_.x) + size_.width / 2, int64_t(pos_.y) + size_.height / 2);
}

// The queued job owns a reference, so the window outlives its last event even after everyone else
// has let go of it. The window must already be held by a shared_ptr.
void Window::post_event(WindowEvent e) {
  auto self = shared_from_this();
  sys_.loop().post([self, e]() mutable { self->sys_.deliver(self, e); });
}

// Call it without mu_ held, and with the scale read before the bounds changed.
void Window::after_move_or_resize(double old_scale, bool moved, bool resized) {
  PhysicalPosition p;
  PhysicalSize s;
  double scale;
  {
    std::lock_guard lk(mu_);
    p = pos_;
    s = size_;
    scale = scale_locked();
  }
  // Posted ahead of Moved and Resized, so handlers learn the new scale before the bounds that go
  // with it.
  if (scale != old_scale) {
    WindowEvent e{WindowEventKind::ScaleFactorChanged};
    e.scale = scale;
    e.size = s;
    post_event(e);
  }
  if (moved) {
    WindowEvent e{WindowEventKind::Moved};
    e.position = p;
    post_event(e);
  }
  if (resized) {
    WindowEvent e{WindowEventKind::Resized};
    e.size = s;
    post_event(e);
  }
}

Result<void> Window::show() {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  visible_ = true;
  return {};
}

Result<void> Window::hide() { return out_of_view(visible_, false); }

Result<void> Window::minimize() { return out_of_view(minimized_, true); }

Result<void> Window::out_of_view(bool& flag, bool value) {
  bool lost_focus = false;
  {
    std::lock_guard lk(mu_);
    QTRY_VOID(check_alive());
    flag = value;
    lost_focus = focused_;
  }
  // Outside the lock, because the system answers a focus change through set_focused_flag, which
  // takes mu_.
  if (lost_focus) sys_.focus_changed(nullptr);
  return {};
}

Result<void> Window::unminimize() {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  minimized_ = false;
  return {};
}

Result<void> Window::set_focus() {
  {
    std::lock_guard lk(mu_);
    QTRY_VOID(check_alive());
  }
  // focused_ is not touched here; it changes when the system calls set_focused_flag.
  sys_.focus_changed(shared_from_this());
  return {};
}

void Window::set_focused_flag(bool focused) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    if (destroyed_) return;
    changed = focused_ != focused;
    focused_ = focused;
  }
  // Repeating the current state posts nothing, so handlers see real transitions only.
  if (changed) {
    WindowEvent e{WindowEventKind::Focused};
    e.focused = focused;
    post_event(e);
  }
}

// Maximised and fullscreen windows cover their monitor; a real window manager reports that as a
// move and a resize, and the normal bounds come back when both states are left.
Result<void> Window::set_covering(bool maximized, bool fullscreen) {
  double old_scale;
  bool moved = false, resized = false;
  {
    std::lock_guard lk(mu_);
    QTRY_VOID(check_alive());
    old_scale = scale_locked();
    bool was_covering = maximized_ || fullscreen_;
    bool covering = maximized || fullscreen;
    maximized_ = maximized;
    fullscreen_ = fullscreen;
    PhysicalPosition p = pos_;
    PhysicalSize s = size_;
    // Bounds are saved only on entry from the normal state. A window of 800x600 that is maximised
    // and then made fullscreen still has 800x600 saved, and gets it back once both flags are off.
    if (covering && !was_covering) {
      normal_pos_ = pos_;
      normal_size_ = size_;
      auto ms = sys_.monitors();
      // `ms` is a named local because `m` points into it. With no monitors the flags still change
      // but the bounds stay.
      if (auto* m = monitor_at(ms, int64_t(pos_.x) + size_.width / 2, int64_t(pos_.y) + size_.height / 2)) {
        p = {m->x, m->y};
        s = {m->width, m->height};
      }
    } else if (!covering && was_covering) {
      p = normal_pos_;
      s = normal_size_;
    }
    // Judged by the actual bounds: a window already at 0,0 that is maximised on a monitor at 0,0
    // reports a resize but no move.
    moved = !(p == pos_);
    resized = !(s == size_);
    pos_ = p;
    size_ = s;
  }
  if (moved || resized) after_move_or_resize(old_scale, moved, resized);
  return {};
}

Result<void> Window::maximize() {
  bool fs;
  {
    std::lock_guard lk(mu_);
    fs = fullscreen_;
  }
  // Passes the fullscreen flag on unchanged, so that leaving one covering state does not end the
  // other.
  return set_covering(true, fs);
}

Result<void> Window::unmaximize() {
  bool fs;
  {
    std::lock_guard lk(mu_);
    fs = fullscreen_;
  }
  return set_covering(false, fs);
}

Result<void> Window::set_fullscreen(bool on) {
  bool mx;
  {
    std::lock_guard lk(mu_);
    mx = maximized_;
  }
  return set_covering(mx, on);
}

Result<void> Window::set_title(std::string title) {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  title_ = std::move(title);
  return {};
}

Result<void> Window::set_position(PhysicalPosition p) {
  double old_scale;
  bool moved;
  {
    std::lock_guard lk(mu_);
    QTRY_VOID(check_alive());
    old_scale = scale_locked();
    moved = !(pos_ == p);
    pos_ = p;
  }
  if (moved) after_move_or_resize(old_scale, true, false);
  return {};
}

Result<void> Window::set_size(PhysicalSize s) {
  double old_scale;
  bool resized;
  {
    std::lock_guard lk(mu_);
    QTRY_VOID(check_alive());
    old_scale = scale_locked();
    // The minimum is logical and is scaled as of before the resize: 400x300 at scale 1.5 gives
    // 600x450, so a request for 500x500 becomes 600x500. Clamping comes before the comparison, so
    // a request that ends at the current size posts no event.
    if (opts_.min_inner_size) {
      s.width = std::max(s.width, scaled(opts_.min_inner_size->width, old_scale));
      s.height = std::max(s.height, scaled(opts_.min_inner_size->height, old_scale));
    }
    resized = !(size_ == s);
    size_ = s;
  }
  if (resized) after_move_or_resize(old_scale, false, true);
  return {};
}

Result<void> Window::set_ignore_cursor_events(bool on) {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  ignore_cursor_ = on;
  return {};
}

Result<void> Window::set_always_on_top(bool on) {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  always_on_top_ = on;
  return {};
}

Result<void> Window::set_theme(std::optional<Theme> theme) {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  theme_ = theme;
  return {};
}

Result<std::optional<Theme>> Window::theme() const {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  return theme_;
}

Result<PhysicalPosition> Window::outer_position() const {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  return pos_;
}

Result<PhysicalSize> Window::inner_size() const {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  return size_;
}

Result<double> Window::scale_factor() const {
  std::lock_guard lk(mu_);
  QTRY_VOID(check_alive());
  return scale_locked();
}

// Each getter fails on a destroyed window instead of returning a stale flag.
#define QUILM_WINDOW_FLAG(fn, field) \
  Result<bool> Window::fn() const {  \
    std::lock_guard lk(mu_);         \
    QTRY_VOID(check_alive());        \
    return field;                    \
  }
QUILM_WINDOW_FLAG(is_visible, visible_)
QUILM_WINDOW_FLAG(is_minimized, minimized_)
QUILM_WINDOW_FLAG(is_maximized, maximized_)
QUILM_WINDOW_FLAG(is_fullscreen, fullscreen_)
QUILM_WINDOW_FLAG(is_focused, focused_)
#undef QUILM_WINDOW_FLAG

bool Window::is_destroyed() const {
  std::lock_guard lk(mu_);
  return destroyed_;
}

void Window::request_close() {
  auto self = shared_from_this();
  sys_.loop().post([self] {
    // An earlier queued request may have destroyed the window already.
    if (self->is_destroyed()) return;
    WindowEvent e{WindowEventKind::CloseRequested};
    // Delivered directly, not through post_event, because the handlers' answer in `e` is needed on
    // the next line. No lock is held, so handlers may call the window's methods.
    self->sys_.deliver(self, e);
    if (!e.close_prevented) (void)self->destroy();
  });
}

Result<void> Window::destroy() {
  bool had_focus;
  {
    std::lock_guard lk(mu_);
    QTRY_VOID(check_alive());
    // Set under the lock, so of two concurrent calls just one goes on to the notifications. From
    // here set_focused_flag returns early, and the window gets no Focused event for the focus it
    // loses.
    destroyed_ = true;
    visible_ = false;
    had_focus = focused_;
    focused_ = false;
  }
  if (had_focus) sys_.focus_changed(nullptr);
  sys_.destroyed(opts_.label);
  post_event(WindowEvent{WindowEventKind::Destroyed});
  return {};
}

void Window::on_window_event(WindowEventHandler h) {
  std::lock_guard lk(mu_);
  handlers_.push_back(std::move(h));
}

std::vector<WindowEventHandler> Window::handlers() const {
  // Returns a copy, so the handlers can run without mu_ and may install further ones meanwhile.
  std::lock_guard lk(mu_);
  return handlers_;
}

// Works on a destroyed window too. One lock covers the whole record, so its fields agree; logical
// values are physical ones over the scale, such as x 300 at 1.5 giving 200.
Json Window::snapshot() const {
  std::lock_guard lk(mu_);
  double s = scale_locked();
  return Json{
      {"label", opts_.label},
      {"title", title_},
      {"url", opts_.url},
      {"x", pos_.x},
      {"y", pos_.y},
      {"width", size_.width},
      {"height", size_.height},
      {"scaleFactor", s},
      {"logical",
       Json{{"x", pos_.x / s}, {"y", pos_.y / s}, {"width", size_.width / s}, {"height", size_.height / s}}},
      {"visible", visible_},
      {"minimized", minimized_},
      {"maximized", maximized_},
      {"fullscreen", fullscreen_},
      {"focused", focused_},
      {"alwaysOnTop", always_on_top_},
      {"ignoreCursorEvents", ignore_cursor_},
      {"decorations", opts_.decorations},
      {"transparent", opts_.transparent},
      {"resizable", opts_.resizable},
      {"initializationScript", opts_.initialization_script},
      {"theme", theme_ ? Json(*theme_ == Theme::Dark ? "dark" : "light") : Json(nullptr)},
      {"destroyed", destroyed_}};
}

}  // namespace quilm::host
