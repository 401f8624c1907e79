// The mouse pointer's position on the desktop, in physical pixels of the virtual screen.
#pragma once

#include <cstdint>
#include <optional>

namespace quilm::platform {

struct CursorPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const CursorPosition&) const = default;
};

// Asks the X server named by DISPLAY (read from the child-environment overlay) where the pointer
// is. Nothing when DISPLAY is unset or the server cannot be reached: callers then behave as on a
// desktop that does not report the cursor. The connection is opened on first use and kept; a call
// after a failed connection tries again at most once per second, so a pointer-following loop does
// not hammer a display that is not there.
std::optional<CursorPosition> cursor_position();

}  // namespace quilm::platform
