#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "computer_use/desktop.h"
#include "computer_use/image.h"
#include "computer_use/overlay.h"
#include "core/ids.h"

namespace quilm::computer_use {
namespace {

namespace x11 = platform::x11;

class X11Input final : public InputDriver {
 public:
  explicit X11Input(std::unique_ptr<x11::Input> in) : in_(std::move(in)) {}
  Result<void> move_to(Point p) override { return in_->move_to(p.x, p.y); }
  Result<void> button(Button b, KeyDirection d) override { return in_->button(b, d); }
  Result<void> wheel(bool horizontal, int32_t notches) override { return in_->wheel(horizontal, notches); }
  Result<void> key(const Key& k, KeyDirection d) override { return in_->key(k, d); }
  Result<void> type_text(std::u32string_view text) override { return in_->type_text(text); }
  Result<Point> pointer() override {
    auto p = QTRY(in_->pointer());
    return Point{p.x, p.y};
  }

 private:
  std::unique_ptr<x11::Input> in_;
};

class X11Desktop final : public Desktop {
 public:
  // The characters typed during the session may have bound spare keycodes: they go back now.
  ~X11Desktop() override { x11::restore_keyboard_mapping(); }

  Result<std::vector<DisplayInfo>> displays() override {
    auto screen = QTRY(x11::Screen::open());
    auto monitors = QTRY(screen->monitors());
    std::vector<DisplayInfo> out;
    for (const x11::Monitor& m : monitors) {
      DisplayInfo d;
      d.id = m.id;
      d.name = m.name.empty() ? fmt::format("Unknown Monitor {}", m.id) : m.name;
      d.x = m.x;
      d.y = m.y;
      d.width = m.width;
      d.height = m.height;
      // X11 coordinates are device pixels for every client: there is no per-process scaling.
      d.scale = 1.0;
      d.primary = m.primary;
      out.push_back(std::move(d));
    }
    return out;
  }

  // One connection (and its shared-memory segment) serves every capture; it is opened again after
  // a failure, since the server may have gone away.
  Result<Image> capture(const DisplayInfo& d) override {
    std::lock_guard lock(capture_mutex_);
    if (!capture_screen_) capture_screen_ = QTRY(x11::Screen::open());
    auto img = capture_screen_->capture(d.x, d.y, d.width, d.height);
    if (!img) capture_screen_.reset();
    return img;
  }

  // The usual case: the pixels are read where the server put them, and everything after the
  // capture works in buffers kept for the next one.
  Result<std::string> capture_jpeg_base64(const DisplayInfo& d, uint32_t width, uint32_t height) override {
    {
      std::lock_guard lock(capture_mutex_);
      if (!capture_screen_) {
        auto screen = x11::Screen::open();
        if (!screen) return fail("capture display: " + screen.error());
        capture_screen_ = std::move(*screen);
      }
      auto view = capture_screen_->capture_bgrx(d.x, d.y, d.width, d.height);
      if (!view) {
        capture_screen_.reset();
        return fail("capture display: " + view.error());
      }
      if (*view) {
        const x11::BgrxView& v = **view;
        auto jpeg = encoder_.encode(BgrxPixels{v.width, v.height, v.stride, v.data}, width, height);
        if (!jpeg) return fail("encode screenshot: " + jpeg.error());
        return ids::base64_encode(
            std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
      }
    }
    // No shared memory or another pixel format: the copy to RGB does it.
    return Desktop::capture_jpeg_base64(d, width, height);
  }

  Result<std::unique_ptr<InputDriver>> open_input() override {
    auto in = QTRY(x11::Input::open());
    return std::unique_ptr<InputDriver>(std::make_unique<X11Input>(std::move(in)));
  }

  void sleep_ms(uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  void post_cursor(Point p) override { computer_use::post_cursor(p.x, p.y); }

 private:
  std::mutex capture_mutex_;
  std::unique_ptr<x11::Screen> capture_screen_;
  ScreenshotEncoder encoder_;
};

}  // namespace

std::unique_ptr<Desktop> make_x11_desktop() { return std::make_unique<X11Desktop>(); }

}  // namespace quilm::computer_use
