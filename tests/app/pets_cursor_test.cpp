// The cursor position that the pet overlay follows, read from a real X server (Xvfb).
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "core/env.h"
#include "platform/cursor.h"
#include "platform/process.h"

namespace quilm::platform {
namespace {

// Xvfb on a display number it picks itself (-displayfd), ended when the test ends.
class Xvfb {
 public:
  Xvfb() {
    SpawnOptions o;
    o.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    o.out = Stdio::pipe();
    o.err = Stdio::null();
    auto c = spawn(o);
    if (!c) return;
    child_ = std::move(*c);
    auto fd = child_.take_stdout();
    std::string number;
    char ch;
    while (::read(fd.get(), &ch, 1) == 1 && ch != '\n') number += ch;
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }
  void kill() {
    (void)child_.kill();
    (void)child_.wait();
  }

 private:
  Child child_;
  std::string display_;
};

TEST(CursorPosition, FollowsTheXPointerAndSurvivesTheServerGoing) {
  env::set("DISPLAY", std::nullopt);
  EXPECT_FALSE(cursor_position()) << "no display: no cursor";

  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb could not be started (scripts/setup installs it)";
  env::set("DISPLAY", x.display());

  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 123, 45);
  XSync(dpy, False);
  EXPECT_EQ(cursor_position(), (CursorPosition{123, 45}));
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 700, 500);
  XSync(dpy, False);
  EXPECT_EQ(cursor_position(), (CursorPosition{700, 500}));
  XCloseDisplay(dpy);

  // The server goes away: the next questions simply find no cursor, the process lives on.
  x.kill();
  EXPECT_FALSE(cursor_position());
  EXPECT_FALSE(cursor_position());
  env::reset_overlay_for_tests();
}

}  // namespace
}  // namespace quilm::platform
