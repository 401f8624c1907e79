// Which display a call means, screenshots of it, and the mapping of screenshot pixels back to
// desktop points. Displays are enumerated afresh on every call; nothing is remembered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "computer_use/desktop.h"
#include "computer_use/params.h"
#include "computer_use/tools.h"
#include "core/result.h"

namespace quilm::computer_use {

// The longer side of every screenshot is at most this many pixels.
inline constexpr uint32_t kMaxScreenshotSide = 1568;

struct ScreenCapture {
  std::string jpeg_base64;
  DisplayInfo display;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
};

// The display `display_id` names, else the primary one, else the first one.
Result<DisplayInfo> find_display(Desktop& desktop, std::optional<uint32_t> display_id);

// The size of a screenshot of the display: its own size when the longer side fits
// kMaxScreenshotSide, else scaled down to it (no side below 1).
std::pair<uint32_t, uint32_t> screenshot_size(const DisplayInfo& d);

Result<ScreenCapture> capture_display(Desktop& desktop, std::optional<uint32_t> display_id);

// A screenshot pixel (fractions allowed) to a desktop point, reported to the overlay first.
Result<Point> to_screen_point(Desktop& desktop, double x, double y, std::optional<uint32_t> display_id);

// The mapping itself, for one display.
Point map_pixel(const DisplayInfo& d, double x, double y);

ToolResult list_displays_tool(Desktop& desktop);
ToolResult screenshot_tool(Desktop& desktop, const ScreenshotParams& p);

}  // namespace quilm::computer_use
