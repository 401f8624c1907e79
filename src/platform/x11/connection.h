// Internals shared by the X11 layer's files: opening a connection and catching X errors.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <string>

#include "core/result.h"

namespace quilm::platform::x11::detail {

// Opens the display named by DISPLAY and installs the layer's error handler (once per process).
Result<Display*> open_display();

// Xlib's default reaction to a lost connection ends the process. For a watched connection the
// loss sets `*lost` instead, and the Xlib call that met it returns (failing); the Display must then
// never be used again, not even to close it, which would talk to the dead server. Every other
// connection keeps the previous handler. `lost` must outlive the watch.
void watch_io_errors(Display* dpy, std::atomic<bool>* lost);
// Ends the watch of a connection that was closed.
void unwatch_io_errors(Display* dpy);
// Ends the watch of a lost connection, which cannot be closed: its memory stays held (and
// reachable) for the rest of the process.
void abandon_lost_display(Display* dpy);

// Collects the X errors of one operation instead of letting Xlib's default handler end the
// process. Errors are kept per connection, so other connections of the process do not mix in.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to process everything sent so far; the text of the first error, if any.
  std::optional<std::string> check();

 private:
  Display* dpy_;
};

}  // namespace quilm::platform::x11::detail
