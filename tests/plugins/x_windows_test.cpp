// The chat client's window found among the real windows of an Xvfb server, owned by processes
// started through links with the client's program names. (Compiled on its own, outside the unity
// batches: Xlib's macros must not reach other files.)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"
#include "plugin_fixture.h"
#include "plugins/host.h"
#include "support/xvfb.h"

namespace quilm::plugin_host {
namespace {

namespace stdfs = std::filesystem;

TEST(WechatPick, LargestWinsLaterOnTiesNamesAsWritten) {
  struct Case {
    std::vector<WindowCandidate> windows;
    std::optional<PluginWechatWindow> answer;
  };
  const Case cases[] = {
      {{{"WeChat.exe", 0, 0, 800, 600}, {"WeChat.exe", 5, 5, 1200, 800}},
       PluginWechatWindow{{5, 5, 1200, 800}, "WeChat.exe"}},
      {{{"WeChat.exe", 1, 1, 800, 600}, {"Weixin.exe", 2, 2, 800, 600}},
       PluginWechatWindow{{2, 2, 800, 600}, "Weixin.exe"}},
      {{{"wechat.EXE", 3, 3, 480, 360}}, PluginWechatWindow{{3, 3, 480, 360}, "WeChat.exe"}},
      {{{"WEIXIN.EXE", -100, -50, 900, 700}}, PluginWechatWindow{{-100, -50, 900, 700}, "Weixin.exe"}},
      {{{"Weixin.exe", 0, 0, 400, 800}, {"WeChat.exe", 0, 0, 800, 359}}, std::nullopt},
      {{{"WeChat.exe.bak", 0, 0, 800, 600}, {"xWeChat.exe", 0, 0, 800, 600}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = pick_wechat_window(c.windows);
    if (!c.answer) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "NotFound: no visible Weixin.exe or WeChat.exe main window was found");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bounds, c.answer->bounds);
    EXPECT_EQ(r->executable, c.answer->executable);
  }
}

class DesktopWindows : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb could not be started";
    env::set("DISPLAY", xvfb_.display());
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    for (auto& c : owners_) {
      (void)c.kill();
      (void)c.wait();
    }
    PluginTest::TearDown();
  }
  // A process whose argv[0] is a link named `name` (a program's name as the finder reads it).
  pid_t owner(const std::string& name) {
    const auto link = home_ / "bin" / name;
    stdfs::create_directories(link.parent_path());
    if (!stdfs::exists(link)) stdfs::create_symlink("/bin/sleep", link);
    platform::SpawnOptions o;
    o.argv = {link.string(), "300"};
    auto c = platform::spawn(o);
    EXPECT_TRUE(c) << c.error().text();
    owners_.push_back(std::move(*c));
    return owners_.back().pid();
  }
  Window window(pid_t pid, int x, int y, unsigned w, unsigned h, bool mapped = true) {
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, 0);
    unsigned long value = static_cast<unsigned long>(pid);
    XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    if (mapped) XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  quilm::testing::Xvfb xvfb_{2400, 1600};
  Display* dpy_ = nullptr;
  std::vector<platform::Child> owners_;
};

TEST_F(DesktopWindows, TheLargestViewableChatWindowIsSampled) {
  install("win", {"host:window"});
  const auto wechat = owner("WeChat.exe");
  window(wechat, 10, 20, 800, 600);
  window(wechat, 50, 60, 1200, 800);
  window(owner("Weixin.exe"), 0, 0, 400, 800);
  window(owner("other"), 0, 0, 2000, 1500);
  const Window hidden = window(owner("wechat.EXE"), 100, 200, 1300, 900, false);

  auto r = plugin_window_sample_wechat("win");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bounds, (PluginWindowBounds{50, 60, 1200, 800}));
  EXPECT_EQ(r->executable, "WeChat.exe");

  XMapWindow(dpy_, hidden);
  XSync(dpy_, False);
  r = plugin_window_sample_wechat("win");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bounds, (PluginWindowBounds{100, 200, 1300, 900})) << "once it is viewable";
  EXPECT_EQ(r->executable, "WeChat.exe") << "named as written, not as the program is called";

  install("nowin", {"storage"});
  EXPECT_EQ(plugin_window_sample_wechat("nowin").error(), "nowin: missing permission host:window");
  env::set("DISPLAY", std::nullopt);
  EXPECT_EQ(plugin_window_sample_wechat("win").error(), "failed to enumerate desktop windows: no X display");
}

}  // namespace
}  // namespace quilm::plugin_host
