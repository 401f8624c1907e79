/*
 * Reads pixels of the root window and lists the monitors over one X connection, held from
 * Screen::open to the destructor. A capture goes through a shared memory segment when it can:
 * shm_image makes or reuses the segment, the server writes into it, and the pixels are copied out
 * by to_rgb or lent as a view. When that route fails, shm_failed_ turns it off and capture falls
 * back to XGetImage. lost_ is set from Xlib's I/O error path, so the public calls test it on entry
 * and again after talking to the server, before they interpret a failure.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/x11/connection.h"
#include "platform/x11/x11.h"

namespace quilm::platform::x11 {
namespace {

struct Channel {
  unsigned shift = 0;
  unsigned max = 0;  // the largest value of the channel before scaling to 8 bits
};

// Splits a visual's mask into shift and range: 0x7e0 gives shift 5 and max 63. A zero mask returns
// early with max 0, which scale_channel turns into 0 instead of dividing by it.
Channel channel_of(unsigned long mask) {
  if (mask == 0) return {};
  Channel c;
  c.shift = static_cast<unsigned>(std::countr_zero(mask));
  c.max = static_cast<unsigned>(mask >> c.shift);
  return c;
}

uint8_t scale_channel(unsigned long pixel, const Channel& c) {
  if (c.max == 0) return 0;
  unsigned long v = (pixel >> c.shift) & c.max;
  // Adding half of max rounds to nearest: with max 63, v = 32 gives (8160 + 31) / 63 = 130, and v
  // = 63 gives 255.
  return static_cast<uint8_t>((v * 255 + c.max / 2) / c.max);
}

// Turns a ZPixmap image of any true-colour visual into RGB. The common 32-bit little-endian
// layout (B, G, R, X in memory) is read directly; everything else goes through XGetPixel.
RgbImage to_rgb(XImage* img) {
  RgbImage out;
  out.width = static_cast<uint32_t>(img->width);
  out.height = static_cast<uint32_t>(img->height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  uint8_t* dst = out.pixels.data();
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
      img->green_mask == 0xff00 && img->blue_mask == 0xff) {
    for (int y = 0; y < img->height; ++y) {
      // Source rows start bytes_per_line apart, which may be more than width * 4, while the output
      // rows are packed with no padding.
      const auto* row =
          reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
      for (int x = 0; x < img->width; ++x) {
        dst[0] = row[x * 4 + 2];
        dst[1] = row[x * 4 + 1];
        dst[2] = row[x * 4 + 0];
        dst += 3;
      }
    }
    return out;
  }
  Channel r = channel_of(img->red_mask), g = channel_of(img->green_mask), b = channel_of(img->blue_mask);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      dst[0] = scale_channel(p, r);
      dst[1] = scale_channel(p, g);
      dst[2] = scale_channel(p, b);
      dst += 3;
    }
  }
  return out;
}

// Copies the name because Xlib's string has to go back through XFree. An atom without a readable
// name gives an empty string.
std::string atom_name(Display* dpy, Atom a) {
  if (a == None) return {};
  char* n = XGetAtomName(dpy, a);
  if (!n) return {};
  std::string s(n);
  XFree(n);
  return s;
}

}  // namespace

// One segment and the XImage laid over it. XShmCreateImage keeps the address of `info` in the
// image, so the struct must stay where it was allocated. It has no destructor: whoever drops it
// must release the image and the mapping first.
struct Screen::ShmImage {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  // Set only after the server accepted the segment; otherwise there is nothing to detach on its
  // side.
  bool attached = false;
};

Screen::Screen(Display* dpy) : dpy_(dpy) {}

constexpr std::string_view kLost = "the connection to the X server was lost";

Result<std::unique_ptr<Screen>> Screen::open() {
  Display* dpy = QTRY(detail::open_display());
  std::unique_ptr<Screen> screen(new Screen(dpy));
  // The watch stores the address of lost_, so it starts only once the Screen is at its final place
  // on the heap.
  detail::watch_io_errors(dpy, &screen->lost_);
  return screen;
}

Screen::~Screen() {
  if (lost_) {
    // The Display is left as it is: closing it or detaching the segment would talk to the dead
    // server again. Our side of the segment goes.
    if (shm_) {
      if (shm_->image) {
        shm_->image->data = nullptr;
        XDestroyImage(shm_->image);
      }
      if (shm_->info.shmaddr) shmdt(shm_->info.shmaddr);
    }
    detail::abandon_lost_display(dpy_);
    return;
  }
  // The segment needs a live connection to be detached, so it goes before the close. The watch
  // ends last, so a loss met while closing still sets lost_.
  drop_shm_image();
  XCloseDisplay(dpy_);
  detail::unwatch_io_errors(dpy_);
}

// Releases the server's attachment, then the image, then our mapping. Any ShmImage pointer or
// BgrxView obtained earlier dangles afterwards.
void Screen::drop_shm_image() {
  if (!shm_) return;
  if (shm_->attached && !lost_) {
    detail::ErrorTrap trap(dpy_);
    XShmDetach(dpy_, &shm_->info);
    // Waits until the server has handled the detach; its error, if any, is ignored because our
    // side is released regardless.
    trap.check();
  }
  if (shm_->image) {
    // The pixels belong to the segment, which shmdt releases, so the image must not keep a pointer
    // to them when it is destroyed.
    shm_->image->data = nullptr;
    XDestroyImage(shm_->image);
  }
  if (shm_->info.shmaddr) shmdt(shm_->info.shmaddr);
  shm_.reset();
}

// Keeps a single segment, reused while the size stays the same; another size replaces it. Until
// shm_ takes over `s`, each failure exit has to undo by hand what was made so far.
Result<Screen::ShmImage*> Screen::shm_image(uint32_t width, uint32_t height) {
  if (shm_ && shm_->width == width && shm_->height == height) return shm_.get();
  drop_shm_image();
  int screen = DefaultScreen(dpy_);
  auto s = std::make_unique<ShmImage>();
  s->width = width;
  s->height = height;
  s->image =
      XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), static_cast<unsigned>(DefaultDepth(dpy_, screen)),
                      ZPixmap, nullptr, &s->info, width, height);
  if (!s->image) return fail("XShmCreateImage failed");
  // Uses the padded line length Xlib chose: 1920x1080 at 7680 bytes a line takes 8294400 bytes.
  size_t bytes = static_cast<size_t>(s->image->bytes_per_line) * static_cast<size_t>(s->image->height);
  s->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (s->info.shmid < 0) {
    int e = errno;
    XDestroyImage(s->image);
    return fail(fmt::format("shmget: {}", std::strerror(e)));
  }
  void* addr = shmat(s->info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    int e = errno;
    shmctl(s->info.shmid, IPC_RMID, nullptr);
    XDestroyImage(s->image);
    return fail(fmt::format("shmat: {}", std::strerror(e)));
  }
  s->info.shmaddr = s->image->data = static_cast<char*>(addr);
  s->info.readOnly = False;
  detail::ErrorTrap trap(dpy_);
  // XShmAttach only sends the request; a refusal arrives as an X error. check() waits for the
  // answer, so the server has attached before the segment is marked for removal.
  s->attached = XShmAttach(dpy_, &s->info) && !trap.check();
  // Once the server holds the segment it may be marked for removal: it goes away with the last
  // detach, even if this process dies half-way.
  shmctl(s->info.shmid, IPC_RMID, nullptr);
  shm_ = std::move(s);
  if (!shm_->attached) {
    drop_shm_image();
    return fail("XShmAttach failed");
  }
  return shm_.get();
}

Result<std::vector<Monitor>> Screen::monitors() {
  if (lost_) return fail(std::string(kLost));
  Window root = DefaultRootWindow(dpy_);
  std::vector<Monitor> out;
  int opcode = 0, event_base = 0, error_base = 0, major = 0, minor = 0;
  // Asked with the core request first: libXrandr keeps (and never frees) its per-display record
  // when it finds the extension missing.
  if (XQueryExtension(dpy_, "RANDR", &opcode, &event_base, &error_base) &&
      XRRQueryExtension(dpy_, &event_base, &error_base) && XRRQueryVersion(dpy_, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    detail::ErrorTrap trap(dpy_);
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy_, root, True, &n);
    if (auto err = trap.check()) {
      if (list) XRRFreeMonitors(list);
      return fail(*err);
    }
    for (int i = 0; list && i < n; ++i) {
      const XRRMonitorInfo& m = list[i];
      Monitor mon;
      mon.id = static_cast<uint32_t>(m.name);
      // A name that cannot be read leaves the monitor listed with an empty name, since the trap is
      // not checked again.
      mon.name = atom_name(dpy_, m.name);
      mon.x = m.x;
      mon.y = m.y;
      // A negative size would become a huge unsigned number, so it is clamped to 0.
      mon.width = m.width > 0 ? static_cast<uint32_t>(m.width) : 0;
      mon.height = m.height > 0 ? static_cast<uint32_t>(m.height) : 0;
      mon.primary = m.primary != 0;
      out.push_back(std::move(mon));
    }
    if (list) XRRFreeMonitors(list);
  }
  // A loss during the queries can leave the list empty, which must not be taken for a server
  // without monitors.
  if (lost_) return fail(std::string(kLost));
  if (out.empty()) {
    // No RandR (or no active monitor): the root window is the one display there is.
    int screen = DefaultScreen(dpy_);
    Monitor mon;
    // Here the id is the root window's, whereas RandR monitors use their name atom.
    mon.id = static_cast<uint32_t>(root);
    mon.width = static_cast<uint32_t>(DisplayWidth(dpy_, screen));
    mon.height = static_cast<uint32_t>(DisplayHeight(dpy_, screen));
    mon.primary = true;
    out.push_back(std::move(mon));
  }
  return out;
}

Result<RgbImage> Screen::capture(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                 CaptureMethod method) {
  if (lost_) return fail(std::string(kLost));
  if (width == 0 || height == 0) return fail(fmt::format("empty rectangle {}x{}", width, height));
  if (width > 32767 || height > 32767)
    return fail(fmt::format("rectangle {}x{} is too large", width, height));
  if (method == CaptureMethod::automatic && !shm_failed_ && XShmQueryExtension(dpy_)) {
    if (auto img = capture_shm(x, y, width, height)) return img;
    if (lost_) return fail(std::string(kLost));
    // The server may be remote or refuse our segment: the plain request always works.
    shm_failed_ = true;
  }
  return capture_get_image(x, y, width, height);
}

// Fails for a bad size or a lost connection; an empty optional means this route cannot serve the
// request and the caller has to use `capture`. The view borrows the segment: the next shared
// memory capture overwrites it or, at another size, unmaps it.
Result<std::optional<BgrxView>> Screen::capture_bgrx(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (lost_) return fail(std::string(kLost));
  if (width == 0 || height == 0) return fail(fmt::format("empty rectangle {}x{}", width, height));
  if (width > 32767 || height > 32767)
    return fail(fmt::format("rectangle {}x{} is too large", width, height));
  if (shm_failed_ || !XShmQueryExtension(dpy_)) return std::optional<BgrxView>();
  auto s = shm_image(width, height);
  if (!s) {
    shm_failed_ = true;
    return std::optional<BgrxView>();
  }
  XImage* img = (*s)->image;
  // The view is handed out unconverted, so only the exact B, G, R, X layout qualifies. Another
  // layout does not set shm_failed_, as capture_shm can still convert it.
  if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst || img->red_mask != 0xff0000 ||
      img->green_mask != 0xff00 || img->blue_mask != 0xff)
    return std::optional<BgrxView>();
  detail::ErrorTrap trap(dpy_);
  Bool ok = XShmGetImage(dpy_, DefaultRootWindow(dpy_), img, x, y, AllPlanes);
  const bool failed = trap.check() || !ok;
  if (lost_) return fail(std::string(kLost));
  if (failed) {
    // As in `capture`: the plain request decides (and reports what is wrong with the rectangle).
    drop_shm_image();
    shm_failed_ = true;
    return std::optional<BgrxView>();
  }
  return std::optional<BgrxView>(BgrxView{width, height, static_cast<size_t>(img->bytes_per_line),
                                          reinterpret_cast<const uint8_t*>(img->data)});
}

Result<RgbImage> Screen::capture_shm(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  ShmImage* s = QTRY(shm_image(width, height));
  detail::ErrorTrap trap(dpy_);
  Bool ok = XShmGetImage(dpy_, DefaultRootWindow(dpy_), s->image, x, y, AllPlanes);
  if (auto err = trap.check()) {
    // The error text is already copied out: drop_shm_image sets its own trap on this connection,
    // which discards the record of the outer one.
    drop_shm_image();
    return fail(*err);
  }
  if (!ok) {
    drop_shm_image();
    return fail("XShmGetImage failed");
  }
  // The result owns its pixels, so the segment is free for the next capture.
  return to_rgb(s->image);
}

Result<RgbImage> Screen::capture_get_image(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  detail::ErrorTrap trap(dpy_);
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, width, height, AllPlanes, ZPixmap);
  // Checked before lost_ is read, because this round trip may itself be what meets the loss.
  auto err = trap.check();
  if (lost_) {
    if (img) XDestroyImage(img);
    return fail(std::string(kLost));
  }
  if (!img) return fail(err ? *err : std::string("XGetImage failed"));
  RgbImage out = to_rgb(img);
  XDestroyImage(img);
  return out;
}

}  // namespace quilm::platform::x11
