// The X11 layer: monitors, screen capture and input injection on the X server named by DISPLAY.
//
// Each object owns its own connection, so callers open one per operation and nothing about the
// screen survives between operations (monitors are re-read every time, the keyboard mapping is
// restored after typing). Nothing here includes Xlib headers: the rest of the code base stays free
// of its macros.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

struct _XDisplay;

namespace quilm::platform::x11 {

// One monitor as RandR reports it (or the whole root window when the server has no RandR 1.5).
struct Monitor {
  uint32_t id = 0;   // the RandR monitor's name atom; the root window id without RandR
  std::string name;  // the RandR monitor name ("DP-1"); empty when there is none
  int32_t x = 0;     // top-left corner in root-window coordinates
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
};

// Pixels in RGB order, 3 bytes each, rows top-down without padding.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Pixels as the server delivered them into our shared-memory segment: 4 bytes each in the order
// blue, green, red, unused; rows `stride` bytes apart. Valid until the next capture of the Screen.
struct BgrxView {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  const uint8_t* data = nullptr;
};

enum class CaptureMethod {
  automatic,  // MIT-SHM when the server offers it and accepts our segment, else XGetImage
  get_image,  // always XGetImage (remote servers, and tests of the fallback)
};

// A connection to the X server for monitors and capture.
class Screen {
 public:
  // Fails with "DISPLAY is not set" or "cannot open X display \"…\"". A server that goes away
  // later makes the calls fail with "the connection to the X server was lost"; open a new Screen.
  static Result<std::unique_ptr<Screen>> open();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // In the order the server reports them. Without RandR 1.5, or when RandR lists no active
  // monitor, one monitor the size of the root window.
  Result<std::vector<Monitor>> monitors();

  // The rectangle of the root window, as RGB. Not safe to call from two threads at once.
  Result<RgbImage> capture(int32_t x, int32_t y, uint32_t width, uint32_t height,
                           CaptureMethod method = CaptureMethod::automatic);
  // The same rectangle without the copy to RGB, for a caller that reads the pixels once: through
  // the shared-memory segment when the server offers it, accepts our segment and its format is
  // 32-bit BGRX. nullopt when it is not so: `capture` then does the work (and reports errors).
  Result<std::optional<BgrxView>> capture_bgrx(int32_t x, int32_t y, uint32_t width, uint32_t height);

 private:
  struct ShmImage;  // a shared-memory segment attached on both sides and the image over it
  explicit Screen(_XDisplay* dpy);
  Result<RgbImage> capture_shm(int32_t x, int32_t y, uint32_t width, uint32_t height);
  Result<RgbImage> capture_get_image(int32_t x, int32_t y, uint32_t width, uint32_t height);
  Result<ShmImage*> shm_image(uint32_t width, uint32_t height);
  void drop_shm_image();
  _XDisplay* dpy_;
  // Set when the server went away: every call fails from then on, and the connection is dropped
  // without being closed.
  std::atomic<bool> lost_{false};
  bool shm_failed_ = false;
  // Kept between captures of the same size: creating and attaching a segment costs more than the
  // copy of a full-screen image.
  std::unique_ptr<ShmImage> shm_;
};

enum class Button { left, middle, right };
enum class KeyDirection { press, release, click };

enum class NamedKey {
  super,
  control,
  alt,
  shift,
  enter,
  tab,
  escape,
  backspace,
  del,
  space,
  up,
  down,
  left,
  right,
  home,
  end,
  page_up,
  page_down,
  caps_lock,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
};

// A key to press: a named key, or the key that produces one character.
using Key = std::variant<NamedKey, char32_t>;

// Input injection through XTEST on the X server named by DISPLAY.
class Input {
 public:
  // Fails with the Screen::open texts or "the X server has no XTEST extension".
  static Result<std::unique_ptr<Input>> open();
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  Result<void> move_to(int32_t x, int32_t y);
  Result<void> button(Button b, KeyDirection d);
  // Wheel notches; a positive count scrolls the content down (vertical) or right (horizontal).
  Result<void> wheel(bool horizontal, int32_t notches);
  // A character without a key of its own on the current layout is clicked through a spare
  // keycode bound to it (as typing does); press/release of such a character fails.
  Result<void> key(const Key& k, KeyDirection d);
  // Types text at the keyboard focus. Characters of the layout are typed with their keys (with
  // Shift for the second level); every other character goes through a spare keycode bound to its
  // keysym, which stays bound until restore_keyboard_mapping(). Tab and line feed click Tab and
  // Return. A text holding U+0000 is refused before anything is typed.
  Result<void> type_text(std::u32string_view text);
  struct Point {
    int32_t x = 0;
    int32_t y = 0;
  };
  Result<Point> pointer();

 private:
  explicit Input(_XDisplay* dpy) : dpy_(dpy) {}
  _XDisplay* dpy_;
};

// Clears the spare keycodes that typing bound during this process (those still holding what we
// put there). Called once at the end of a session; typing after it binds afresh.
void restore_keyboard_mapping();

// The keysym X uses for a character (Latin-1 keysyms equal the code point; others are
// 0x01000000 + code point).
unsigned long keysym_for_char(char32_t c);

// One viewable top-level window with the program that owns it.
struct TopWindow {
  uint32_t id = 0;
  int32_t pid = 0;
  // The owning program's file name: the last component of its argv[0], split at "/" and at "\\"
  // (a program under Wine keeps its Windows path there), else of its executable.
  std::string image_name;
  int32_t x = 0;  // root-window coordinates
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The viewable top-level windows that carry _NET_WM_PID, topmost first: the window manager's
// _NET_CLIENT_LIST_STACKING when it keeps one, else the root window's children. Windows of
// processes this user cannot read are left out. "no X display" without a server.
Result<std::vector<TopWindow>> list_top_windows();

}  // namespace quilm::platform::x11
