#include "platform/cursor.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "core/env.h"
#include "platform/x11/connection.h"

namespace quilm::platform {
namespace {

namespace detail = x11::detail;

struct Connection {
  std::mutex mu;
  Display* dpy = nullptr;
  std::string name;  // the DISPLAY it was opened for
  // The server went away; Xlib must not touch this Display again (it is left open on purpose:
  // closing it would talk to the dead server), and the caller sees no cursor until a new
  // connection works.
  std::atomic<bool> dead{false};
  std::chrono::steady_clock::time_point next_attempt{};
};

Connection& connection() {
  static Connection* c = new Connection;  // never destroyed: a loop may still ask at exit
  return *c;
}

}  // namespace

std::optional<CursorPosition> cursor_position() {
  auto display = env::get("DISPLAY");
  if (!display || display->empty()) return std::nullopt;
  Connection& c = connection();
  std::lock_guard lk(c.mu);
  if (c.dpy && (c.dead || c.name != *display)) {
    if (c.dead) {
      detail::abandon_lost_display(c.dpy);
    } else {
      XCloseDisplay(c.dpy);
      detail::unwatch_io_errors(c.dpy);
    }
    c.dpy = nullptr;
    c.dead = false;
  }
  if (!c.dpy) {
    auto now = std::chrono::steady_clock::now();
    if (now < c.next_attempt) return std::nullopt;
    c.dpy = XOpenDisplay(display->c_str());
    if (!c.dpy) {
      c.next_attempt = now + std::chrono::seconds(1);
      return std::nullopt;
    }
    c.name = *display;
    detail::watch_io_errors(c.dpy, &c.dead);
  }
  Window root_return = 0, child_return = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  Bool same_screen = XQueryPointer(c.dpy, DefaultRootWindow(c.dpy), &root_return, &child_return, &root_x,
                                   &root_y, &win_x, &win_y, &mask);
  if (c.dead || !same_screen) return std::nullopt;
  return CursorPosition{root_x, root_y};
}

}  // namespace quilm::platform
