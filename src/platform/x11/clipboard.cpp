#include "platform/x11/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/ids.h"
#include "platform/x11/connection.h"

namespace quilm::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// A list larger than this is not a list of files someone copied; a read stops there.
constexpr size_t kMaxListBytes = 64u << 20;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + absolute_path.size());
  for (const char ch : absolute_path) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += file_uri(p);
    out += "\r\n";
  }
  return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    out += '\n';
    out += file_uri(p);
  }
  return out;
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() < 7 || !(line.substr(0, 7) == "file://" || line.substr(0, 7) == "FILE://")) continue;
    std::string_view rest = line.substr(7);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;  // a file of another machine
    const std::string_view encoded = rest.substr(slash);
    std::string path;
    path.reserve(encoded.size());
    bool ok = true;
    for (size_t i = 0; i < encoded.size() && ok; ++i) {
      if (encoded[i] != '%') {
        path.push_back(encoded[i]);
        continue;
      }
      const auto hi = i + 2 < encoded.size() ? ids::hex_digit_value(encoded[i + 1]) : std::nullopt;
      const auto lo = i + 2 < encoded.size() ? ids::hex_digit_value(encoded[i + 2]) : std::nullopt;
      if (!hi || !lo) {
        path.push_back('%');  // a stray "%" stands for itself, as file managers read it
        continue;
      }
      const char c = static_cast<char>((*hi << 4) | *lo);
      if (c == '\0') ok = false;
      path.push_back(c);
      i += 2;
    }
    if (ok) out.push_back(std::move(path));
  }
  return out;
}

struct Clipboard::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  int xfixes_event_base = 0;
  int wake_fd = -1;
  Atom clipboard = 0, targets = 0, uri_list_atom = 0, gnome = 0, incr = 0, transfer = 0, stamp = 0;
  Atom manager = 0, save_targets = 0, save_list = 0;  // the hand-over to a clipboard manager
  std::atomic<uint32_t> count{1};

  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // run on the thread, in order
  bool stopping = false;
  std::thread thread;

  // What we offer while we own CLIPBOARD (only the thread touches these).
  bool owner = false;
  std::vector<std::string> owned_paths;
  std::string owned_uri_list, owned_gnome;

  // Answers too large for one request, handed over in pieces (the INCR protocol): each time the
  // requestor deletes its property we write the next piece there, and an empty piece ends it. A
  // transfer keeps its own copy, so taking or losing the clipboard meanwhile does not cut it.
  struct Outgoing {
    Window requestor = 0;
    Atom property = 0, type = 0;
    std::string data;
    size_t offset = 0;
    Clock::time_point last_step;
  };
  std::vector<Outgoing> outgoing;
  static constexpr size_t kIncrPiece = 256u << 10;
  // A requestor that takes no piece for this long has gone or given up.
  static constexpr std::chrono::seconds kIncrPatience{10};

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lk(mu);
        stopping = true;
      }
      wake();
      thread.join();
    }
    if (dpy) {
      if (win) XDestroyWindow(dpy, win);
      XCloseDisplay(dpy);
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Runs `job` on the thread and waits for its answer.
  template <class T>
  T call(std::function<T()> job) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lk(mu);
      jobs.emplace_back([promise, job = std::move(job)] { promise->set_value(job()); });
    }
    wake();
    return answer.get();
  }

  void bump() {
    uint32_t next = count.load() + 1;
    if (next == 0) next = 1;
    count.store(next);
  }

  void run() {
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      drain_events();
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        now.swap(jobs);
      }
      for (auto& job : now) job();
      if (!now.empty()) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake_fd, &n, sizeof n);
      }
    }
  }

  void drain_events() {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      handle(ev);
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == xfixes_event_base + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard) bump();
      return;
    }
    switch (ev.type) {
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) next_piece(ev.xproperty.window, ev.xproperty.atom);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) drop_ownership();
        break;
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      default:
        break;
    }
  }

  void drop_ownership() {
    owner = false;
    owned_paths.clear();
    owned_uri_list.clear();
    owned_gnome.clear();
  }

  // The largest property one ChangeProperty request can carry; larger answers go in pieces.
  size_t max_property_bytes() const {
    long units = XExtendedMaxRequestSize(dpy);
    if (units == 0) units = XMaxRequestSize(dpy);
    return units > 64 ? static_cast<size_t>(units - 64) * 4 : 0;
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Clients older than ICCCM 2 send no property: the target names it.
    const Atom property = req.property != None ? req.property : req.target;
    reply.property = None;
    if (owner && req.selection == clipboard) {
      if (req.target == targets) {
        const Atom offered[] = {targets, uri_list_atom, gnome};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        reply.property = property;
      } else if (req.target == uri_list_atom || req.target == gnome) {
        const std::string& data = req.target == uri_list_atom ? owned_uri_list : owned_gnome;
        if (data.size() <= max_property_bytes()) {
          XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        } else {
          start_pieces(req.requestor, property, req.target, data);
        }
        reply.property = property;
      }
    }
    // The requestor may be gone by now; the error that gives goes to no trap and is dropped.
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void start_pieces(Window requestor, Atom property, Atom type, const std::string& data) {
    forget_stale_transfers();
    // Our connection hears the requestor's property deletions; several clients may listen there.
    if (requestor != win) XSelectInput(dpy, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());  // a lower bound, as the protocol asks
    XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    outgoing.push_back(Outgoing{requestor, property, type, data, 0, Clock::now()});
  }

  void next_piece(Window requestor, Atom property) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) {
      return o.requestor == requestor && o.property == property;
    });
    if (it == outgoing.end()) return forget_stale_transfers();
    const size_t n = std::min(std::min(kIncrPiece, max_property_bytes()), it->data.size() - it->offset);
    XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(n));
    XFlush(dpy);
    it->offset += n;
    it->last_step = Clock::now();
    if (n == 0) finish(it);  // that was the empty piece that ends the transfer
  }

  void finish(std::vector<Outgoing>::iterator it) {
    const Window w = it->requestor;
    outgoing.erase(it);
    if (w != win &&
        std::none_of(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return o.requestor == w; }))
      XSelectInput(dpy, w, NoEventMask);  // a window that is gone gives an error nobody traps
  }

  void forget_stale_transfers() {
    const auto now = Clock::now();
    for (auto it = outgoing.begin(); it != outgoing.end();) {
      if (now - it->last_step < kIncrPatience) {
        ++it;
        continue;
      }
      finish(it);
      it = outgoing.begin();
    }
  }

  Result<void> take(std::vector<std::string> paths) {
    owned_uri_list = uri_list(paths);
    owned_gnome = gnome_copied_files(paths);
    owned_paths = std::move(paths);
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    if (XGetSelectionOwner(dpy, clipboard) != win) {
      drop_ownership();
      return fail("another client kept the clipboard");
    }
    owner = true;
    // The server sent our own owner event before its answer to the sync, so it is counted before
    // the write returns.
    XSync(dpy, False);
    drain_events();
    return {};
  }

  Result<bool> save_to_manager(std::chrono::milliseconds patience) {
    if (!owner) return false;
    if (XGetSelectionOwner(dpy, manager) == None) return false;
    // The targets worth keeping (the manager asks for TARGETS anyway); without this property it
    // would save every target we offer, which is the same list today.
    const Atom keep[] = {uri_list_atom, gnome};
    XChangeProperty(dpy, win, save_list, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(keep), 2);
    XConvertSelection(dpy, manager, save_targets, save_list, win, CurrentTime);
    XFlush(dpy);
    // Meanwhile the manager reads CLIPBOARD from us; wait_for serves those requests.
    XEvent ev;
    const bool done = wait_for(
        Clock::now() + patience,
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win &&
                 e.xselection.selection == manager;
        },
        ev);
    if (!done) return fail("timed out");
    return ev.xselection.property != None;
  }

  // Waits for the next event matching `pick` (handling every other one meanwhile) until `deadline`.
  bool wait_for(Clock::time_point deadline, const std::function<bool(const XEvent&)>& pick, XEvent& out) {
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &out);
        if (pick(out)) return true;
        handle(out);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{xfd, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::min<long>(left, INT_MAX))) < 0 && errno != EINTR) return false;
    }
  }

  // Reads and deletes our transfer property; nullopt when it is not there.
  struct Chunk {
    Atom type = None;
    std::string data;
    bool truncated = false;  // more than kMaxListBytes were there
  };
  std::optional<Chunk> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, transfer, 0, static_cast<long>(kMaxListBytes / 4), True, AnyPropertyType,
                           &type, &format, &n, &after, &data) != Success)
      return std::nullopt;
    Chunk c;
    c.type = type;
    if (data) {
      const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      c.data.assign(reinterpret_cast<const char*>(data), n * unit);
      XFree(data);
    }
    c.truncated = after > 0;
    return c;
  }

  Result<std::vector<std::string>> read(std::chrono::milliseconds patience) {
    const Window current = XGetSelectionOwner(dpy, clipboard);
    if (current == None) return std::vector<std::string>{};
    if (current == win && owner) return owned_paths;
    const auto deadline = Clock::now() + patience;
    // A server time of our own names this request: the owner echoes it in its answer, so the late
    // answer of an earlier read that timed out is not taken for this one.
    XEvent ev;
    XChangeProperty(dpy, win, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    if (!wait_for(
            deadline,
            [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == stamp;
            },
            ev))
      return fail("timed out");
    const Time asked = ev.xproperty.time;
    XDeleteProperty(dpy, win, transfer);
    XConvertSelection(dpy, clipboard, uri_list_atom, transfer, win, asked);
    XFlush(dpy);
    const bool got = wait_for(
        deadline,
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win &&
                 e.xselection.selection == clipboard && e.xselection.time == asked;
        },
        ev);
    if (!got) return fail("timed out");
    if (ev.xselection.property == None) return std::vector<std::string>{};  // no file list offered
    auto first = take_property();
    if (!first) return fail("the owner's answer could not be read");
    std::string list;
    if (first->type == incr) {
      // Deleting the INCR property (done by the read) asks for the first piece; an empty piece ends.
      for (;;) {
        const bool more = wait_for(
            deadline,
            [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == transfer &&
                     e.xproperty.state == PropertyNewValue;
            },
            ev);
        if (!more) return fail("timed out");
        auto piece = take_property();
        if (!piece) return fail("the owner's answer could not be read");
        if (piece->truncated) return fail("the file list is too large");
        if (piece->data.empty()) break;
        list += piece->data;
        if (list.size() > kMaxListBytes) return fail("the file list is too large");
      }
    } else {
      if (first->truncated) return fail("the file list is too large");
      list = std::move(first->data);
    }
    return paths_from_uri_list(list);
  }
};

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clipboard::~Clipboard() = default;

Result<std::unique_ptr<Clipboard>> Clipboard::open() {
  auto impl = std::make_unique<Impl>();
  impl->dpy = QTRY(detail::open_display());
  Display* dpy = impl->dpy;
  int error_base = 0;
  if (!XFixesQueryExtension(dpy, &impl->xfixes_event_base, &error_base))
    return fail("the X server has no XFIXES extension");
  int major = 0, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  impl->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  impl->targets = XInternAtom(dpy, "TARGETS", False);
  impl->uri_list_atom = XInternAtom(dpy, "text/uri-list", False);
  impl->gnome = XInternAtom(dpy, "x-special/gnome-copied-files", False);
  impl->incr = XInternAtom(dpy, "INCR", False);
  impl->transfer = XInternAtom(dpy, "QUILM_CLIPBOARD_TRANSFER", False);
  impl->stamp = XInternAtom(dpy, "QUILM_CLIPBOARD_STAMP", False);
  impl->manager = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
  impl->save_targets = XInternAtom(dpy, "SAVE_TARGETS", False);
  impl->save_list = XInternAtom(dpy, "QUILM_CLIPBOARD_SAVE", False);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl->win = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attrs);
  XFixesSelectSelectionInput(dpy, impl->win, impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(impl)));
}

Result<std::vector<std::string>> Clipboard::read_file_paths(std::chrono::milliseconds patience) {
  return impl_->call<Result<std::vector<std::string>>>([this, patience] { return impl_->read(patience); });
}

Result<void> Clipboard::set_file_paths(std::vector<std::string> paths) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(paths));
  return impl_->call<Result<void>>([this, shared] { return impl_->take(std::move(*shared)); });
}

uint32_t Clipboard::change_count() const { return impl_->count.load(); }

Result<bool> Clipboard::save_to_manager(std::chrono::milliseconds patience) {
  return impl_->call<Result<bool>>([this, patience] { return impl_->save_to_manager(patience); });
}

}  // namespace quilm::platform::x11
