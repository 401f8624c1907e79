// Windows of the headless host. A window is a record of what a desktop window manager would keep:
// its label, page, title, bounds in physical pixels (with the logical view derived from the scale
// of the monitor it sits on), and whether it is visible, minimised, maximised, fullscreen and
// focused. Changes may come from any thread; the window's events are delivered on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quilm::host {

class MainLoop;

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// One display: its rectangle in the virtual desktop (physical pixels) and its scale factor.
struct Monitor {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

// Reads a monitor table: a JSON array of {"name"?, "x", "y", "width", "height", "scale"?}.
Result<std::vector<Monitor>> monitors_from_json(std::string_view text);
nlohmann::ordered_json monitor_to_json(const Monitor& m);

// The colour theme a window draws its frame and native controls in.
enum class Theme { Light, Dark };

enum class WindowEventKind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged };

struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position;  // Moved
  PhysicalSize size;          // Resized
  bool focused = false;       // Focused
  double scale = 1.0;         // ScaleFactorChanged
  // CloseRequested only: a handler that sets this keeps the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

class Window;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool ignore_cursor_events = false;
  bool resizable = true;
  // Script the web view runs before the page's own (the pet overlay opens its route with it).
  std::string initialization_script;
};

// Where windows learn about monitors and the event loop; implemented by the Host.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual MainLoop& loop() = 0;
  // Delivers one event of `w`: the application-wide handler first, then the window's own handlers.
  virtual void deliver(const std::shared_ptr<Window>& w, WindowEvent& e) = 0;
  // Gives the focus to `w` and takes it from every other window (nullptr: from all).
  virtual void focus_changed(const std::shared_ptr<Window>& w) = 0;
  virtual void destroyed(const std::string& label) = 0;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(WindowSystem& sys, WindowOptions opts, PhysicalPosition pos, PhysicalSize size);

  const std::string& label() const { return opts_.label; }
  std::string title() const;
  std::string url() const;

  // Operations fail only on a destroyed window ("window `label` is destroyed").
  Result<void> show();
  Result<void> hide();
  Result<void> minimize();
  Result<void> unminimize();
  Result<void> maximize();
  Result<void> unmaximize();
  Result<void> set_fullscreen(bool on);
  Result<void> set_focus();
  Result<void> set_title(std::string title);
  Result<void> set_position(PhysicalPosition p);
  // Inner size; never below the minimum inner size (logical, times the scale).
  Result<void> set_size(PhysicalSize s);
  Result<void> set_ignore_cursor_events(bool on);
  Result<void> set_always_on_top(bool on);
  // None follows the desktop's own theme (the state of a new window).
  Result<void> set_theme(std::optional<Theme> theme);
  Result<std::optional<Theme>> theme() const;

  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> inner_size() const;
  Result<double> scale_factor() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_focused() const;
  bool is_destroyed() const;

  // The user (or a test) asks to close the window: CloseRequested runs on the main loop and, when
  // no handler prevents it, the window is destroyed.
  void request_close();
  // Destroys the window now; Destroyed is delivered on the main loop.
  Result<void> destroy();

  // Handlers installed on this window only (called after the application-wide handler).
  void on_window_event(WindowEventHandler h);
  std::vector<WindowEventHandler> handlers() const;

  // The record as JSON: label, title, url, position and size in physical pixels and in logical
  // units, scaleFactor, the state flags and the theme ("light", "dark" or null).
  nlohmann::ordered_json snapshot() const;

  // Called by the window system when focus moves to another window.
  void set_focused_flag(bool focused);

 private:
  Result<void> check_alive() const;
  // Hiding and minimising: sets `flag` (visible_ or minimized_) to `value` and, when the window had
  // the focus, tells the system that no window of ours has it now.
  Result<void> out_of_view(bool& flag, bool value);
  double scale_locked() const;
  void post_event(WindowEvent e);
  void after_move_or_resize(double old_scale, bool moved, bool resized);
  Result<void> set_covering(bool maximized, bool fullscreen);

  WindowSystem& sys_;
  const WindowOptions opts_;
  mutable std::mutex mu_;
  std::string title_;
  PhysicalPosition pos_;
  PhysicalSize size_;
  PhysicalPosition normal_pos_;  // bounds to return to when leaving maximised/fullscreen
  PhysicalSize normal_size_;
  bool visible_;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  bool ignore_cursor_ = false;
  bool always_on_top_ = false;
  std::optional<Theme> theme_;
  std::vector<WindowEventHandler> handlers_;
};

// The scale of the monitor that holds the point, else of the first monitor, else 1.0.
double scale_at(const std::vector<Monitor>& monitors, int64_t x, int64_t y);

}  // namespace quilm::host
