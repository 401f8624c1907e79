#include "platform/x11/connection.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

// The process-wide I/O error handler returns at once for a watched connection; its own exit
// handler then marks it lost instead of exiting. Never destroyed: a thread may still meet a loss
// at exit.
struct IoWatch {
  std::mutex mu;
  std::map<Display*, std::atomic<bool>*> watched;
  std::vector<Display*> abandoned;
  XIOErrorHandler previous = nullptr;
};

IoWatch& io_watch() {
  static IoWatch* w = new IoWatch;
  return *w;
}

int on_io_error(Display* dpy) {
  IoWatch& w = io_watch();
  {
    std::lock_guard lk(w.mu);
    if (w.watched.contains(dpy)) return 0;
  }
  return w.previous ? w.previous(dpy) : 0;
}

void on_io_error_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

void watch_io_errors(Display* dpy, std::atomic<bool>* lost) {
  static std::once_flag installed;
  std::call_once(installed, [] { io_watch().previous = XSetIOErrorHandler(on_io_error); });
  {
    IoWatch& w = io_watch();
    std::lock_guard lk(w.mu);
    w.watched[dpy] = lost;
  }
  XSetIOErrorExitHandler(dpy, on_io_error_exit, lost);
}

void unwatch_io_errors(Display* dpy) {
  IoWatch& w = io_watch();
  std::lock_guard lk(w.mu);
  w.watched.erase(dpy);
}

void abandon_lost_display(Display* dpy) {
  IoWatch& w = io_watch();
  std::lock_guard lk(w.mu);
  w.watched.erase(dpy);
  w.abandoned.push_back(dpy);
}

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
