#include "platform/x11/connection.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/env.h"

namespace quilm::platform::x11::detail {
namespace {

struct ErrorLog {
  std::mutex mu;
  // The first error seen on each connection that has a trap set.
  std::map<Display*, std::optional<XErrorEvent>> first;
};

ErrorLog& error_log() {
  static ErrorLog log;
  return log;
}

// Xlib's default handler prints and exits; ours records the error for the trap of its connection
// and otherwise drops it (an error outside any trap is a request whose outcome nobody checks).
int record_error(Display* dpy, XErrorEvent* e) {
  ErrorLog& log = error_log();
  std::lock_guard lk(log.mu);
  auto it = log.first.find(dpy);
  if (it != log.first.end() && !it->second) it->second = *e;
  return 0;
}

}  // namespace

Result<Display*> open_display() {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetErrorHandler(record_error); });
  auto name = env::get("DISPLAY");
  if (!name || name->empty()) return fail("DISPLAY is not set");
  // A server started without -noreset regenerates itself when its last client leaves, and drops
  // connections that arrive meanwhile; since every operation here opens its own connection, the
  // next one can land in that moment. A short retry rides over it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Display* dpy = XOpenDisplay(name->c_str())) return dpy;
  }
  return fail(fmt::format("cannot open X display \"{}\"", *name));
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy) {
  XSync(dpy_, False);
  ErrorLog& log = error_log();
  std::lock_guard lk(log.mu);
  log.first[dpy_] = std::nullopt;
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  ErrorLog& log = error_log();
  std::lock_guard lk(log.mu);
  log.first.erase(dpy_);
}

std::optional<std::string> ErrorTrap::check() {
  XSync(dpy_, False);
  std::optional<XErrorEvent> e;
  {
    ErrorLog& log = error_log();
    std::lock_guard lk(log.mu);
    auto it = log.first.find(dpy_);
    if (it != log.first.end()) {
      e = it->second;
      it->second.reset();
    }
  }
  if (!e) return std::nullopt;
  char text[256] = {};
  XGetErrorText(dpy_, e->error_code, text, sizeof text);
  return fmt::format("X error {} (request {}.{})", text, static_cast<int>(e->request_code),
                     static_cast<int>(e->minor_code));
}

}  // namespace quilm::platform::x11::detail
