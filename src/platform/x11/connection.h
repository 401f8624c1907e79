// Internals shared by the X11 layer's files: opening a connection and catching X errors.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "core/result.h"

namespace quilm::platform::x11::detail {

// Opens the display named by DISPLAY and installs the layer's error handler (once per process).
Result<Display*> open_display();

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
