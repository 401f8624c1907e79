/*
 * Lists the viewable top-level windows with the process behind each, topmost first. One display
 * connection serves the whole call: window handles come from a root-window property or, failing
 * that, from the window tree, and each is then queried for attributes, pid and root position. A
 * handle that fails one of these steps is skipped, so a single bad window does not fail the call.
 * The pid becomes a program name through /proc.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/x11/connection.h"
#include "platform/x11/x11.h"

namespace quilm::platform::x11 {

namespace {

// The CARDINAL/WINDOW list of a property, or nothing when the window has none.
std::optional<std::vector<unsigned long>> long_list(Display* dpy, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length argument counts 32-bit units, so at most 65536 entries are read and a longer list
  // is cut there.
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) !=
      Success)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  if (actual == type && format == 32 && data) {
    // Xlib hands format 32 data over as C longs, 8 bytes each on 64-bit Linux, so reading it as
    // uint32_t would split every entry in two.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    out.emplace(longs, longs + count);
  }
  if (data) XFree(data);
  return out;
}

std::string last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string image_name_of(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline(std::istreambuf_iterator<char>(in), {});
  // Arguments in cmdline are separated by NUL bytes: "/usr/bin/foo", NUL, "-x" gives "foo".
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (auto name = last_component(argv0); !name.empty()) return name;
  std::error_code ec;
  // An empty cmdline falls back to the exe link. If that cannot be read either, the empty name
  // makes list_top_windows drop the window.
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : last_component(exe.string());
}

}  // namespace

Result<std::vector<TopWindow>> list_top_windows() {
  auto opened = detail::open_display();
  if (!opened) return fail("no X display");
  Display* dpy = *opened;
  std::vector<TopWindow> out;
  {
    // The inner block ends the trap's lifetime before the display it was built on is closed.
    detail::ErrorTrap trap(dpy);
    const Window root = DefaultRootWindow(dpy);
    std::vector<Window> order;
    const Atom stacking = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
    if (auto list = long_list(dpy, root, stacking, XA_WINDOW); list && !list->empty()) {
      order.assign(list->begin(), list->end());
    } else {
      Window root_ret = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(dpy, root, &root_ret, &parent, &children, &n) && children) {
        order.assign(children, children + n);
        XFree(children);
      }
    }
    std::reverse(order.begin(), order.end());  // both lists run bottom to top
    const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    for (Window w : order) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) continue;
      auto pid = long_list(dpy, w, wm_pid, XA_CARDINAL);
      if (!pid || pid->empty() || (*pid)[0] == 0) continue;
      TopWindow t;
      t.id = static_cast<uint32_t>(w);
      t.pid = static_cast<int32_t>((*pid)[0]);
      t.image_name = image_name_of(t.pid);
      if (t.image_name.empty()) continue;
      int rx = 0, ry = 0;
      Window child = 0;
      // The x and y in attrs are relative to the parent, which may be a window manager's frame, so
      // the window's own origin is translated to the root instead.
      if (!XTranslateCoordinates(dpy, w, root, 0, 0, &rx, &ry, &child)) continue;
      t.x = rx;
      t.y = ry;
      t.width = static_cast<uint32_t>(std::max(0, attrs.width));
      t.height = static_cast<uint32_t>(std::max(0, attrs.height));
      if (t.width == 0 || t.height == 0) continue;
      out.push_back(std::move(t));
    }
    // A window that went away while we looked at it only leaves its own entry out.
    (void)trap.check();
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace quilm::platform::x11
