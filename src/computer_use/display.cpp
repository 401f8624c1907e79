/*
 * Chooses a display, takes its scaled screenshot and maps pixels of that screenshot back to screen
 * positions. Capture and mapping both get the image size from screenshot_size, and they must keep
 * doing so, or points read off a picture would miss their targets. Displays are enumerated afresh
 * for each lookup, so a mapping uses the layout of the moment and not the one of an earlier
 * screenshot.
 */
#include "computer_use/display.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "computer_use/image.h"
#include "core/ids.h"

namespace quilm::computer_use {
namespace {

// Casting NaN or an out-of-range double to int32_t is undefined, so NaN becomes 0 and the rest
// stops at the limits: 1e12 gives 2147483647.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Summed in 64 bits, where two int32_t values cannot overflow, then clamped: 2147483647 + 100
// stays 2147483647.
int32_t saturating_add(int32_t a, int32_t b) {
  int64_t s = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(
      std::clamp<int64_t>(s, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

Result<std::vector<DisplayInfo>> enumerate(Desktop& desktop) {
  auto list = desktop.displays();
  if (!list) return fail("list monitors: " + list.error());
  return list;
}

}  // namespace

// An id that matches no display is an error and does not fall back. Without an id the first
// primary display wins, else the first listed.
Result<DisplayInfo> find_display(Desktop& desktop, std::optional<uint32_t> display_id) {
  auto list = QTRY(enumerate(desktop));
  if (display_id) {
    for (const DisplayInfo& d : list) {
      if (d.id == *display_id) return d;
    }
    return fail(fmt::format("no display with id {}", *display_id));
  }
  for (const DisplayInfo& d : list) {
    if (d.primary) return d;
  }
  if (list.empty()) return fail("no display found");
  return list.front();
}

std::pair<uint32_t, uint32_t> screenshot_size(const DisplayInfo& d) {
  // A zero side counts as 1, which keeps the divisions here and in map_pixel away from zero.
  uint32_t w = std::max<uint32_t>(d.width, 1);
  uint32_t h = std::max<uint32_t>(d.height, 1);
  double s = static_cast<double>(kMaxScreenshotSide) / static_cast<double>(std::max(w, h));
  // Small displays keep their size; nothing is enlarged.
  if (s >= 1.0) return {w, h};
  auto side = [s](uint32_t v) {
    double r = std::round(static_cast<double>(v) * s);
    r = std::clamp(r, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max()));
    // A very thin display could round to nothing: at s = 0.25 a height of 1 gives 0, which is
    // raised to 1.
    return std::max<uint32_t>(static_cast<uint32_t>(r), 1);
  };
  return {side(w), side(h)};
}

Result<std::string> Desktop::capture_jpeg_base64(const DisplayInfo& d, uint32_t width, uint32_t height) {
  auto raw = capture(d);
  if (!raw) return fail("capture display: " + raw.error());
  Image img;
  // Compares the captured image itself, not the display's stated size, so resizing is skipped only
  // when the pixels already fit.
  if (raw->width == width && raw->height == height) {
    img = std::move(*raw);
  } else {
    auto resized = resize_triangle(*raw, width, height);
    if (!resized) return fail("encode screenshot: " + resized.error());
    img = std::move(*resized);
  }
  auto jpeg = encode_jpeg(img);
  if (!jpeg) return fail("encode screenshot: " + jpeg.error());
  return ids::base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
}

Result<ScreenCapture> capture_display(Desktop& desktop, std::optional<uint32_t> display_id) {
  DisplayInfo d = QTRY(find_display(desktop, display_id));
  auto [iw, ih] = screenshot_size(d);
  auto jpeg = desktop.capture_jpeg_base64(d, iw, ih);
  // Passed on unchanged, as capture_jpeg_base64 already names the failing step.
  if (!jpeg) return fail(jpeg.error());
  return ScreenCapture{std::move(*jpeg), std::move(d), iw, ih};
}

// Undoes the screenshot scaling, divides by the display's scale and adds its origin. If a display
// 3000 wide at scale 2 has an image 1500 wide, x = 400 gives 400 * 3000 / 1500 / 2 = 400, plus
// d.x.
Point map_pixel(const DisplayInfo& d, double x, double y) {
  auto [iw, ih] = screenshot_size(d);
  double s = d.scale > 0 ? d.scale : 1.0;  // also replaces NaN
  double dx = std::round(x * static_cast<double>(d.width) / static_cast<double>(iw) / s);
  double dy = std::round(y * static_cast<double>(d.height) / static_cast<double>(ih) / s);
  return {saturating_add(d.x, saturate_i32(dx)), saturating_add(d.y, saturate_i32(dy))};
}

Result<Point> to_screen_point(Desktop& desktop, double x, double y, std::optional<uint32_t> display_id) {
  DisplayInfo d = QTRY(find_display(desktop, display_id));
  Point p = map_pixel(d, x, y);
  desktop.post_cursor(p);
  return p;
}

ToolResult list_displays_tool(Desktop& desktop) {
  auto list = enumerate(desktop);
  if (!list) return tool_failure(list.error());
  Json arr = Json::array();
  for (const DisplayInfo& d : *list) {
    arr.push_back({{"id", d.id},
                   {"name", d.name},
                   {"x", d.x},
                   {"y", d.y},
                   {"width", d.width},
                   {"height", d.height},
                   {"scale", d.scale},
                   {"primary", d.primary}});
  }
  // The list goes out as one text item holding formatted JSON, in enumeration order.
  std::string text = json::dump_pretty(arr);
  return tool_result(Json::array({text_content(std::move(text))}));
}

ToolResult screenshot_tool(Desktop& desktop, const ScreenshotParams& p) {
  auto cap = capture_display(desktop, p.display_id);
  if (!cap) return tool_failure(cap.error());
  std::string text = fmt::format("Screenshot of display '{}' ({}×{} px image; {}×{} physical px, scale {}).",
                                 cap->display.name, cap->image_width, cap->image_height, cap->display.width,
                                 cap->display.height, cap->display.scale);
  return tool_result(
      Json::array({image_content(std::move(cap->jpeg_base64)), text_content(std::move(text))}));
}

}  // namespace quilm::computer_use
