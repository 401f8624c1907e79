// The X11 layer and the whole program against Xvfb: monitors from RandR, capture through MIT-SHM
// and XGetImage, and the input that a real X client window receives from the tools.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

#include "core/env.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/x11/x11.h"
#include "support.h"

namespace quilm::computer_use {
namespace {

namespace x11 = platform::x11;
using namespace testing;

constexpr uint32_t kScreenW = 3840, kScreenH = 1080;

struct Rgb {
  int r, g, b;
};

// The pattern the recorder window shows: on the left monitor a red top-left quadrant on blue, on
// the right monitor a white bottom-right quadrant on green.
Rgb pattern_at(int x, int y) {
  if (x < 1920) return x < 960 && y < 540 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
  return x >= 2880 && y >= 540 ? Rgb{255, 255, 255} : Rgb{0, 160, 0};
}

// An X client with one window over the whole screen that writes down what it receives.
class Recorder {
 public:
  explicit Recorder(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    int screen = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                   ExposureMask | PropertyChangeMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, kScreenW, kScreenH, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XEvent e;
    do XNextEvent(dpy_, &e);
    while (e.type != MapNotify);
    paint();
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    marker_ = XInternAtom(dpy_, "QUILM_TEST_MARKER", False);
    XSync(dpy_, False);
    marker_dpy_ = XOpenDisplay(display.c_str());
    thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (marker_dpy_) XCloseDisplay(marker_dpy_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && marker_dpy_ != nullptr; }

  // Waits until at least `n` events are recorded (a safety limit only), then takes them all.
  std::vector<std::string> take(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    // Events that trail the ones asked for (releases) came before a marker that the server sends
    // after them: the input that was asked for has been handled by the time this is asked.
    lk.unlock();
    const long sent = ++markers_sent_;
    XChangeProperty(marker_dpy_, win_, marker_, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&sent), 1);
    XSync(marker_dpy_, False);
    lk.lock();
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return markers_seen_ >= sent; });
    typed_.clear();
    return std::exchange(events_, {});
  }
  // The characters typed, from key presses (Return as \n, Tab as \t).
  std::string typed(size_t n_chars) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return text::count_code_points(typed_) >= n_chars; });
    events_.clear();
    return std::exchange(typed_, {});
  }

 private:
  void paint() {
    GC gc = XCreateGC(dpy_, win_, 0, nullptr);
    auto fill = [&](Rgb c, int x, int y, unsigned w, unsigned h) {
      XSetForeground(dpy_, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
      XFillRectangle(dpy_, win_, gc, x, y, w, h);
    };
    fill({0, 0, 255}, 0, 0, 1920, kScreenH);
    fill({255, 0, 0}, 0, 0, 960, 540);
    fill({0, 160, 0}, 1920, 0, 1920, kScreenH);
    fill({255, 255, 255}, 2880, 540, 960, 540);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  void loop() {
    while (!stop_) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        handle(e);
      }
    }
  }

  void handle(XEvent& e) {
    std::lock_guard lk(mu_);
    switch (e.type) {
      case ButtonPress:
      case ButtonRelease:
        events_.push_back(fmt::format("{} {} {},{}", e.type == ButtonPress ? "press" : "release",
                                      e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root));
        break;
      case KeyPress:
      case KeyRelease: {
        KeySym sym = NoSymbol;
        char buf[32];
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        std::string mods;
        if (e.xkey.state & ControlMask) mods += "ctrl+";
        if (e.xkey.state & Mod1Mask) mods += "alt+";
        if (e.xkey.state & Mod4Mask) mods += "super+";
        if (e.xkey.state & ShiftMask) mods += "shift+";
        // XKeysymToString allocates (and never frees) the names of Unicode keysyms.
        const char* name = (sym & 0xff000000) == 0x01000000 ? nullptr : XKeysymToString(sym);
        std::string shown = name ? name : fmt::format("U+{:04X}", sym & 0xffffff);
        events_.push_back(fmt::format("{} {}{}", e.type == KeyPress ? "key" : "keyup", mods, shown));
        if (e.type == KeyPress) append_typed(sym);
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case PropertyNotify:
        if (e.xproperty.atom != marker_) return;
        ++markers_seen_;
        break;
      default:
        return;
    }
    cv_.notify_all();
  }

  void append_typed(KeySym sym) {
    if (sym == XK_Return)
      typed_ += '\n';
    else if (sym == XK_Tab)
      typed_ += '\t';
    else if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
      text::append_utf8(typed_, static_cast<char32_t>(sym));
    else if ((sym & 0xff000000) == 0x01000000)
      text::append_utf8(typed_, static_cast<char32_t>(sym & 0xffffff));
  }

  Display* dpy_ = nullptr;
  Display* marker_dpy_ = nullptr;  // the test thread's own connection, for the markers
  Window win_ = 0;
  Atom marker_ = None;
  long markers_sent_ = 0;
  long markers_seen_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::string typed_;
};

// Two 1920x1080 monitors side by side, the left one primary and holding the screen's output.
void split_into_two_monitors(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  XRRMonitorInfo* left = XRRAllocateMonitor(dpy, res->noutput > 0 ? 1 : 0);
  left->name = XInternAtom(dpy, "LEFT", False);
  left->x = 0;
  left->y = 0;
  left->width = 1920;
  left->height = 1080;
  left->mwidth = 500;
  left->mheight = 280;
  left->primary = True;
  if (res->noutput > 0) left->outputs[0] = res->outputs[0];
  XRRSetMonitor(dpy, root, left);
  XRRMonitorInfo* right = XRRAllocateMonitor(dpy, 0);
  right->name = XInternAtom(dpy, "RIGHT", False);
  right->x = 1920;
  right->y = 0;
  right->width = 1920;
  right->height = 1080;
  right->mwidth = 500;
  right->mheight = 280;
  right->primary = False;
  XRRSetMonitor(dpy, root, right);
  XSync(dpy, False);
  XRRFreeMonitors(left);
  XRRFreeMonitors(right);
  XRRFreeScreenResources(res);
  XCloseDisplay(dpy);
}

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb(kScreenW, kScreenH);
    if (!xvfb_->ok()) return;
    split_into_two_monitors(xvfb_->display());
    recorder_ = new Recorder(xvfb_->display());
  }
  static void TearDownTestSuite() {
    delete recorder_;
    delete xvfb_;
    recorder_ = nullptr;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok() || !recorder_->ok()) GTEST_SKIP() << "Xvfb could not be started";
    // The X11 layer reads DISPLAY through the environment overlay.
    env::set("DISPLAY", xvfb_->display());
    recorder_->take(0);
  }
  void TearDown() override { env::reset_overlay_for_tests(); }

  static Xvfb* xvfb_;
  static Recorder* recorder_;
};
Xvfb* X11Test::xvfb_ = nullptr;
Recorder* X11Test::recorder_ = nullptr;

TEST_F(X11Test, MonitorsComeFromRandrInServerOrder) {
  auto screen = x11::Screen::open();
  ASSERT_TRUE(screen) << screen.error();
  auto monitors = (*screen)->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  const auto& l = (*monitors)[0];
  const auto& r = (*monitors)[1];
  EXPECT_EQ(l.name, "LEFT");
  EXPECT_TRUE(l.primary);
  EXPECT_EQ(std::tie(l.x, l.y, l.width, l.height), std::make_tuple(0, 0, 1920u, 1080u));
  EXPECT_EQ(r.name, "RIGHT");
  EXPECT_FALSE(r.primary);
  EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height), std::make_tuple(1920, 0, 1920u, 1080u));
  EXPECT_NE(l.id, r.id);
  EXPECT_NE(l.id, 0u);
}

TEST_F(X11Test, SharedMemoryAndGetImageCaptureTheSamePixels) {
  auto screen = x11::Screen::open();
  ASSERT_TRUE(screen);
  auto shm = (*screen)->capture(1900, 500, 64, 80, x11::CaptureMethod::automatic);
  auto plain = (*screen)->capture(1900, 500, 64, 80, x11::CaptureMethod::get_image);
  ASSERT_TRUE(shm) << shm.error();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(shm->width, 64u);
  EXPECT_EQ(shm->height, 80u);
  EXPECT_EQ(shm->pixels, plain->pixels);
  auto px = [&](int x, int y) {
    const uint8_t* p = &shm->pixels[(static_cast<size_t>(y) * 64 + x) * 3];
    return std::make_tuple(int(p[0]), int(p[1]), int(p[2]));
  };
  EXPECT_EQ(px(0, 0), std::make_tuple(0, 0, 255));   // (1900, 500): left monitor, blue
  EXPECT_EQ(px(40, 0), std::make_tuple(0, 160, 0));  // (1940, 500): right monitor, green
  EXPECT_EQ(px(63, 79), std::make_tuple(0, 160, 0));

  // The segment kept between captures is replaced when the size changes and never shows an
  // earlier picture: every capture equals the plain request of the same rectangle.
  struct Rect {
    int32_t x, y;
    uint32_t w, h;
  };
  for (Rect r : {Rect{1900, 500, 64, 80}, Rect{0, 0, 33, 17}, Rect{1910, 0, 64, 80}, Rect{1930, 1000, 33, 17},
                 Rect{1880, 200, 64, 80}}) {
    SCOPED_TRACE(::testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
    auto kept = (*screen)->capture(r.x, r.y, r.w, r.h, x11::CaptureMethod::automatic);
    auto fresh = (*screen)->capture(r.x, r.y, r.w, r.h, x11::CaptureMethod::get_image);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(kept->width, r.w);
    EXPECT_EQ(kept->pixels, fresh->pixels);
  }

  auto outside = (*screen)->capture(3800, 0, 100, 10);
  EXPECT_FALSE(outside);
  EXPECT_FALSE((*screen)->capture(0, 0, 0, 10));
}

// The screenshot path reads the segment's pixels in place: they are the RGB capture's, in BGRX.
TEST_F(X11Test, TheBgrxViewHoldsThePixelsOfTheRgbCapture) {
  auto screen = x11::Screen::open();
  ASSERT_TRUE(screen);
  struct Rect {
    int32_t x, y;
    uint32_t w, h;
  };
  for (Rect r : {Rect{1900, 500, 64, 80}, Rect{0, 0, 33, 17}, Rect{1930, 1000, 64, 80}}) {
    SCOPED_TRACE(::testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
    auto rgb = (*screen)->capture(r.x, r.y, r.w, r.h, x11::CaptureMethod::get_image);
    ASSERT_TRUE(rgb) << rgb.error();
    auto view = (*screen)->capture_bgrx(r.x, r.y, r.w, r.h);
    ASSERT_TRUE(view) << view.error();
    ASSERT_TRUE(*view) << "Xvfb offers shared memory and 24-bit TrueColor";
    const x11::BgrxView& v = **view;
    ASSERT_EQ(v.width, r.w);
    ASSERT_EQ(v.height, r.h);
    ASSERT_GE(v.stride, size_t(r.w) * 4);
    std::vector<uint8_t> from_view;
    for (uint32_t y = 0; y < v.height; ++y)
      for (uint32_t x = 0; x < v.width; ++x) {
        const uint8_t* p = v.data + y * v.stride + size_t(x) * 4;
        from_view.insert(from_view.end(), {p[2], p[1], p[0]});
      }
    EXPECT_EQ(from_view, rgb->pixels);
  }
  EXPECT_FALSE((*screen)->capture_bgrx(0, 0, 0, 10));
  // A rectangle the server refuses leaves the decision to the plain request, which reports it.
  auto outside = (*screen)->capture_bgrx(3800, 0, 100, 10);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);
  EXPECT_FALSE((*screen)->capture(3800, 0, 100, 10));
}

std::vector<KeySym> keyboard_mapping(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(dpy, &min_kc, &max_kc);
  KeySym* s = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  std::vector<KeySym> v(s, s + (max_kc - min_kc + 1) * per);
  XFree(s);
  XCloseDisplay(dpy);
  return v;
}

TEST_F(X11Test, TypesUnicodeThroughSpareKeycodesAndRestoresTheMapping) {
  auto before = keyboard_mapping(xvfb_->display());
  auto input = x11::Input::open();
  ASSERT_TRUE(input) << input.error();
  // More distinct characters than there are spare keycodes, so that some are rebound.
  std::string text = "aZ 1!\tx\né中文字符ÄΩ";
  for (char32_t c = 0x4e00; c < 0x4e00 + 40; ++c) text::append_utf8(text, c);
  text += "é中";  // bound earlier in the same text
  std::u32string chars;
  for (size_t i = 0; i < text.size();) chars.push_back(text::next_code_point(text, i));
  ASSERT_TRUE((*input)->type_text(chars));
  EXPECT_EQ(recorder_->typed(chars.size()), text);
  EXPECT_NE(keyboard_mapping(xvfb_->display()), before);  // still bound for late readers
  x11::restore_keyboard_mapping();
  EXPECT_EQ(keyboard_mapping(xvfb_->display()), before);

  EXPECT_EQ((*input)->type_text(std::u32string(U"a\0b", 3)).error(),
            "you tried to simulate invalid input: (the text contained a null byte)");
}

// A kept connection whose server goes away fails its calls; the process goes on, and a new
// connection works once there is a server again.
TEST_F(X11Test, AServerThatGoesAwayFailsTheCallsInsteadOfEndingTheProcess) {
  const std::string lost = "the connection to the X server was lost";
  {
    Xvfb gone(640, 480);
    ASSERT_TRUE(gone.ok());
    env::set("DISPLAY", gone.display());
    auto screen = x11::Screen::open();
    ASSERT_TRUE(screen) << screen.error();
    auto view = (*screen)->capture_bgrx(0, 0, 64, 64);  // the segment is attached now
    ASSERT_TRUE(view && *view);
    gone.stop();
    auto after = (*screen)->capture_bgrx(0, 0, 64, 64);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), lost);
    EXPECT_EQ((*screen)->capture(0, 0, 64, 64).error(), lost);
    EXPECT_EQ((*screen)->capture(0, 0, 64, 64, x11::CaptureMethod::get_image).error(), lost);
    EXPECT_EQ((*screen)->monitors().error(), lost);
    screen->reset();  // dropped without talking to the dead server
  }
  env::set("DISPLAY", xvfb_->display());
  auto again = x11::Screen::open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->capture(0, 0, 64, 64));

  // The computer-use program: a screenshot after the loss is answered with an error (its fresh
  // connection for the monitor list finds no server), and the program still answers and ends
  // normally.
  Xvfb gone(640, 480);
  ASSERT_TRUE(gone.ok());
  Child c({program_path()}, base_env({{"DISPLAY", gone.display()}}));
  c.send(initialize_line(1));
  c.send(call_line(2, "screenshot"));
  ASSERT_TRUE(c.read_line());  // initialised
  ASSERT_TRUE(c.read_line());  // the first screenshot, on the kept connection
  gone.stop();
  c.send(call_line(3, "screenshot"));
  c.send(call_line(4, "list_displays"));
  ASSERT_EQ(c.finish(), 0);
  auto lines = c.stdout_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(Json::parse(lines[1]).contains("error")) << lines[1];
  // (The display's number is free once its server is gone, and a server that another test starts
  // meanwhile may take it: the monitor list then opens, and the kept connection is found lost.)
  const std::string message = Json::parse(lines[2])["error"]["message"];
  EXPECT_TRUE(message == fmt::format("list monitors: cannot open X display \"{}\"", gone.display()) ||
              message == "capture display: " + lost)
      << message;
}

TEST_F(X11Test, ServersWithoutTheExtensions) {
  Xvfb bare(1280, 800, {"-extension", "RANDR", "-extension", "XTEST"});
  ASSERT_TRUE(bare.ok());
  env::set("DISPLAY", bare.display());
  auto screen = x11::Screen::open();
  ASSERT_TRUE(screen);
  auto monitors = (*screen)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);  // the root window
  EXPECT_EQ((*monitors)[0].width, 1280u);
  EXPECT_EQ((*monitors)[0].height, 800u);
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_EQ((*monitors)[0].name, "");
  EXPECT_EQ(x11::Input::open().error(), "the X server has no XTEST extension");

  Child c({program_path()}, base_env({{"DISPLAY", bare.display()}}));
  c.send(initialize_line(1));
  c.send(call_line(2, "left_click", R"({"x": 10, "y": 10})"));
  c.send(call_line(3, "list_displays"));
  c.send(call_line(4, "screenshot"));
  ASSERT_EQ(c.finish(), 0);
  auto lines = c.stdout_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Json::parse(lines[1])["error"]["message"],
            "init input driver: the X server has no XTEST extension");
  Json list = Json::parse(Json::parse(lines[2])["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(list[0]["name"], fmt::format("Unknown Monitor {}", list[0]["id"].get<uint32_t>()));
  EXPECT_EQ(
      Json::parse(lines[3])["result"]["content"][1]["text"],
      fmt::format(
          "Screenshot of display 'Unknown Monitor {}' (1280×800 px image; 1280×800 physical px, scale 1).",
          list[0]["id"].get<uint32_t>()));
}

// ---- the whole program ----

class Session {
 public:
  Session(const std::string& display, const std::string& overlay_url)
      : child_({program_path()},
               base_env(
                   {{"DISPLAY", display}, {"QUILM_CU_CONTROL", overlay_url}, {"QUILM_CU_TOKEN", "secret"}})) {
    child_.send(initialize_line(0));
    child_.read_line();
  }
  Json call(std::string_view tool, std::string_view args = "{}") {
    child_.send(call_line(++id_, tool, args));
    auto line = child_.read_line();
    return line ? Json::parse(*line) : Json();
  }
  int finish() { return child_.finish(); }

 private:
  Child child_;
  int id_ = 0;
};

std::string text_of(const Json& response, size_t part = 0) {
  const Json& c = response["result"]["content"];
  return part < c.size() && c[part].contains("text") ? c[part]["text"].get<std::string>() : response.dump();
}

TEST_F(X11Test, ClicksLandOnBothMonitors) {
  OverlayServer overlay;
  Session s(xvfb_->display(), overlay.base_url());
  Json r = s.call("list_displays");
  Json displays = Json::parse(text_of(r));
  ASSERT_EQ(displays.size(), 2u);
  uint32_t right = displays[1]["id"];
  EXPECT_EQ(displays[0]["name"], "LEFT");
  EXPECT_EQ(displays[0]["primary"], true);

  // Pixel (784, 441) of a 1568x882 screenshot is the centre of its monitor.
  EXPECT_EQ(text_of(s.call("left_click", R"({"x": 784, "y": 441})")), "Left click ×1 done.");
  EXPECT_EQ(recorder_->take(2), (std::vector<std::string>{"press 1 960,540", "release 1 960,540"}));
  r = s.call("right_click", fmt::format(R"({{"x": 1567, "y": 0, "display_id": {}}})", right));
  EXPECT_EQ(text_of(r), "Right click ×1 done.");
  EXPECT_EQ(text_of(r, 2), "Screen after the action (1568×882 px).");
  EXPECT_EQ(recorder_->take(2), (std::vector<std::string>{"press 3 3839,0", "release 3 3839,0"}));
  EXPECT_EQ(text_of(s.call("double_click", fmt::format(R"({{"x": 0, "y": 881, "display_id": {}}})", right))),
            "Double click ×2 done.");
  EXPECT_EQ(recorder_->take(4), (std::vector<std::string>{"press 1 1920,1079", "release 1 1920,1079",
                                                          "press 1 1920,1079", "release 1 1920,1079"}));
  // In place: where the pointer already is.
  EXPECT_EQ(text_of(s.call("middle_click")), "Middle click ×1 done.");
  EXPECT_EQ(recorder_->take(2), (std::vector<std::string>{"press 2 1920,1079", "release 2 1920,1079"}));

  EXPECT_EQ(text_of(s.call("mouse_move", R"({"x": 100.4, "y": 200.6})")), "Mouse moved to (123, 246).");
  EXPECT_EQ(text_of(s.call("drag", R"({"from_x": 10, "from_y": 10, "to_x": 300, "to_y": 20})")),
            "Dragged from (12, 12) to (367, 24).");
  EXPECT_EQ(recorder_->take(2), (std::vector<std::string>{"press 1 12,12", "release 1 367,24"}));
  EXPECT_EQ(s.call("left_click", R"({"x": 1, "y": 1, "display_id": 12345})")["error"]["message"],
            "no display with id 12345");
  EXPECT_EQ(s.finish(), 0);

  // The overlay heard every target before the pointer went there, and the session around them.
  std::vector<std::string> bodies;
  for (const auto& h : overlay.hits()) bodies.push_back(h.path + " " + h.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"/session {\"active\":true}", "/cursor {\"x\":960,\"y\":540}",
                                      "/cursor {\"x\":3839,\"y\":0}", "/cursor {\"x\":1920,\"y\":1079}",
                                      "/cursor {\"x\":123,\"y\":246}", "/cursor {\"x\":12,\"y\":12}",
                                      "/cursor {\"x\":367,\"y\":24}", "/session {\"active\":false}"}));
  for (const auto& h : overlay.hits()) EXPECT_EQ(h.authorization, "Bearer secret");
}

TEST_F(X11Test, ScrollsTypesAndPressesChords) {
  auto mapping_before = keyboard_mapping(xvfb_->display());
  OverlayServer overlay;
  Session s(xvfb_->display(), overlay.base_url());
  // Positive delta_y scrolls down (button 5), negative delta_x scrolls left (button 6).
  EXPECT_EQ(text_of(s.call("scroll", R"({"x": 784, "y": 441, "delta_y": 2, "delta_x": -1})")),
            "Scrolled by (-1, 2).");
  EXPECT_EQ(recorder_->take(6),
            (std::vector<std::string>{"press 5 960,540", "release 5 960,540", "press 5 960,540",
                                      "release 5 960,540", "press 6 960,540", "release 6 960,540"}));
  EXPECT_EQ(text_of(s.call("scroll", R"({"delta_y": -1, "delta_x": 1})")), "Scrolled by (1, -1).");
  EXPECT_EQ(recorder_->take(4), (std::vector<std::string>{"press 4 960,540", "release 4 960,540",
                                                          "press 7 960,540", "release 7 960,540"}));

  EXPECT_EQ(text_of(s.call("type_text", R"({"text": "Hi, 世界! é\tok\n"})")), "Typed 13 chars.");
  EXPECT_EQ(recorder_->typed(13), "Hi, 世界! é\tok\n");

  EXPECT_EQ(text_of(s.call("press_key", R"({"key": "ctrl+shift+t"})")), "Pressed ctrl+shift+t.");
  auto keys = recorder_->take(6);
  EXPECT_EQ(keys, (std::vector<std::string>{"key Control_L", "key ctrl+Shift_L", "key ctrl+shift+T",
                                            "keyup ctrl+shift+T", "keyup ctrl+shift+Shift_L",
                                            "keyup ctrl+Control_L"}));
  EXPECT_EQ(text_of(s.call("press_key", R"({"key": " Alt + F4 "})")), "Pressed  Alt + F4 .");
  EXPECT_EQ(recorder_->take(4),
            (std::vector<std::string>{"key Alt_L", "key alt+F4", "keyup alt+F4", "keyup alt+Alt_L"}));
  // A character the layout has no key for is pressed through a spare keycode, with the modifiers.
  EXPECT_EQ(text_of(s.call("press_key", R"({"key": "super+ü"})")), "Pressed super+ü.");
  EXPECT_EQ(recorder_->take(4), (std::vector<std::string>{"key Super_L", "key super+udiaeresis",
                                                          "keyup super+udiaeresis", "keyup super+Super_L"}));
  EXPECT_EQ(s.call("press_key", R"({"key": "fn+a"})")["error"]["message"],
            "'fn' is not a modifier; only cmd/ctrl/alt/shift may precede the final key");

  Json seq = s.call(
      "sequence",
      R"({"actions": [["left_click", 392, 220], ["type", "ok"], ["key", "enter"]], "screenshot_after": false})");
  EXPECT_EQ(text_of(seq),
            "Executed 3 actions:\n1. Left click ×1 done.\n2. Typed 2 chars.\n3. Pressed enter.");
  EXPECT_EQ(recorder_->typed(3), "ok\n");
  EXPECT_EQ(s.finish(), 0);
  // The keycodes bound for the non-ASCII characters are cleared when the session ends.
  EXPECT_EQ(keyboard_mapping(xvfb_->display()), mapping_before);
}

Rgb pixel(const std::vector<uint8_t>& img, int w, int x, int y) {
  const uint8_t* p = &img[(static_cast<size_t>(y) * w + x) * 3];
  return {p[0], p[1], p[2]};
}

void expect_near(Rgb got, Rgb want, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, 24) << where;
  EXPECT_NEAR(got.g, want.g, 24) << where;
  EXPECT_NEAR(got.b, want.b, 24) << where;
}

TEST_F(X11Test, ScreenshotsShowThePatternOfEachMonitor) {
  OverlayServer overlay;
  Session s(xvfb_->display(), overlay.base_url());
  Json displays = Json::parse(text_of(s.call("list_displays")));
  for (size_t m = 0; m < 2; ++m) {
    uint32_t id = displays[m]["id"];
    Json r = s.call("screenshot", fmt::format(R"({{"display_id": {}}})", id));
    ASSERT_EQ(r["result"]["content"].size(), 2u) << r.dump();
    EXPECT_EQ(text_of(r, 1),
              fmt::format("Screenshot of display '{}' (1568×882 px image; 1920×1080 physical px, scale 1).",
                          m == 0 ? "LEFT" : "RIGHT"));
    auto jpeg = ids::base64_decode(r["result"]["content"][0]["data"].get<std::string>());
    ASSERT_TRUE(jpeg);
    int w = 0, h = 0, n = 0;
    unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg->data()),
                                                static_cast<int>(jpeg->size()), &w, &h, &n, 3);
    ASSERT_NE(data, nullptr);
    std::vector<uint8_t> img(data, data + static_cast<size_t>(w) * h * 3);
    stbi_image_free(data);
    EXPECT_EQ(w, 1568);
    EXPECT_EQ(h, 882);
    int x0 = m == 0 ? 0 : 1920;
    // Sample the middle of each quadrant; the image is the monitor scaled by 1568/1920.
    for (auto [px, py] : {std::pair{392, 220}, {1176, 220}, {392, 661}, {1176, 661}}) {
      int dx = x0 + px * 1920 / 1568, dy = py * 1080 / 882;
      expect_near(pixel(img, w, px, py), pattern_at(dx, dy),
                  fmt::format("monitor {} pixel {},{}", m, px, py));
    }
  }
  // Without display_id: the primary (left) monitor.
  Json primary = s.call("screenshot");
  EXPECT_TRUE(text_of(primary, 1).starts_with("Screenshot of display 'LEFT'"));
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace quilm::computer_use
