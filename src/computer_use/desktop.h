// What the tools need of the machine: displays, capture, input injection, sleeping and the
// cursor overlay. The program runs on the X11 desktop; tests drive the tools through a recording
// desktop with injected displays and a manual clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/x11/x11.h"

namespace quilm::computer_use {

using platform::x11::Button;
using platform::x11::Key;
using platform::x11::KeyDirection;
using platform::x11::NamedKey;

// One display as the tools report it.
struct DisplayInfo {
  uint32_t id = 0;
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
  bool primary = false;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

using Image = platform::x11::RgbImage;

// One input session; every action opens its own and drops it at the end.
class InputDriver {
 public:
  virtual ~InputDriver() = default;
  virtual Result<void> move_to(Point p) = 0;
  virtual Result<void> button(Button b, KeyDirection d) = 0;
  // Notches of the wheel; positive scrolls the content down (vertical) or right (horizontal).
  virtual Result<void> wheel(bool horizontal, int32_t notches) = 0;
  virtual Result<void> key(const Key& k, KeyDirection d) = 0;
  virtual Result<void> type_text(std::u32string_view text) = 0;
  virtual Result<Point> pointer() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The displays in enumeration order, read afresh on every call.
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  // The display's rectangle at full resolution.
  virtual Result<Image> capture(const DisplayInfo& d) = 0;
  // The display's screenshot scaled to width x height: the JPEG's bytes in Base64, or the error as
  // the tools report it ("capture display: …", "encode screenshot: …"). This one captures,
  // resizes and encodes (display.cpp); a desktop may do the same in fewer steps.
  virtual Result<std::string> capture_jpeg_base64(const DisplayInfo& d, uint32_t width, uint32_t height);
  virtual Result<std::unique_ptr<InputDriver>> open_input() = 0;
  virtual void sleep_ms(uint64_t ms) = 0;
  // Tells the desktop application's overlay where the agent acts next; the outcome is ignored.
  virtual void post_cursor(Point p) = 0;
};

// The real desktop: the X server named by DISPLAY, real sleeps and the overlay client.
std::unique_ptr<Desktop> make_x11_desktop();

}  // namespace quilm::computer_use
