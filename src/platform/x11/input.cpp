#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/x11/connection.h"
#include "platform/x11/x11.h"

namespace quilm::platform::x11 {
namespace {

// Clients look a keycode up in their own copy of the keyboard mapping, which they fetch again
// some time after the server announces a change. Before a spare keycode is bound to something
// else (or cleared), the events already sent with it must have been looked up: this is the time
// we give them.
constexpr auto kMappingSettle = std::chrono::milliseconds(250);

KeySym named_keysym(NamedKey k) {
  switch (k) {
    case NamedKey::super:
      return XK_Super_L;
    case NamedKey::control:
      return XK_Control_L;
    case NamedKey::alt:
      return XK_Alt_L;
    case NamedKey::shift:
      return XK_Shift_L;
    case NamedKey::enter:
      return XK_Return;
    case NamedKey::tab:
      return XK_Tab;
    case NamedKey::escape:
      return XK_Escape;
    case NamedKey::backspace:
      return XK_BackSpace;
    case NamedKey::del:
      return XK_Delete;
    case NamedKey::space:
      return XK_space;
    case NamedKey::up:
      return XK_Up;
    case NamedKey::down:
      return XK_Down;
    case NamedKey::left:
      return XK_Left;
    case NamedKey::right:
      return XK_Right;
    case NamedKey::home:
      return XK_Home;
    case NamedKey::end:
      return XK_End;
    case NamedKey::page_up:
      return XK_Prior;
    case NamedKey::page_down:
      return XK_Next;
    case NamedKey::caps_lock:
      return XK_Caps_Lock;
    default:
      break;
  }
  return XK_F1 + (static_cast<int>(k) - static_cast<int>(NamedKey::f1));
}

KeySym keysym_of(const Key& k) {
  if (const auto* n = std::get_if<NamedKey>(&k)) return named_keysym(*n);
  return keysym_for_char(std::get<char32_t>(k));
}

// The core keyboard mapping, read once per operation.
struct Keymap {
  int min_kc = 0;
  int max_kc = 0;
  int per = 0;
  std::vector<KeySym> syms;

  KeySym at(int kc, int level) const {
    if (kc < min_kc || kc > max_kc || level >= per) return NoSymbol;
    return syms[static_cast<size_t>(kc - min_kc) * per + level];
  }
  std::vector<int> spare_keycodes() const {
    std::vector<int> out;
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      bool used = false;
      for (int l = 0; l < per && !used; ++l) used = at(kc, l) != NoSymbol;
      if (!used) out.push_back(kc);
    }
    return out;
  }
};

Result<Keymap> read_keymap(Display* dpy) {
  Keymap m;
  XDisplayKeycodes(dpy, &m.min_kc, &m.max_kc);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(m.min_kc), m.max_kc - m.min_kc + 1, &m.per);
  if (!syms) return fail("cannot read the keyboard mapping");
  m.syms.assign(syms, syms + static_cast<size_t>(m.max_kc - m.min_kc + 1) * m.per);
  XFree(syms);
  return m;
}

// The spare keycodes (those without any keysym) that this process binds to the characters it
// types. Clients look a keycode up in their own copy of the mapping, fetched again some time after
// the server announces a change, so a binding must outlive the events sent with it: bindings stay
// for the rest of the session (restore_keyboard_mapping clears them) and are reused for the same
// character. Only when a text needs more characters than there are spare keycodes is a keycode
// rebound, least recently used first, after a pause that lets clients catch up.
struct SparePool {
  std::mutex mu;
  bool scanned = false;
  std::vector<int> keycodes;           // ours to bind
  std::map<int, KeySym> bound;         // what we put on each of them
  std::map<int, uint64_t> last_batch;  // the batch that last used each of them
  uint64_t batch = 0;                  // counts batches over the whole process
  int per = 0;                         // keysyms per keycode on this server
};

SparePool& spare_pool() {
  static SparePool pool;
  return pool;
}

// One batch of characters bound to spare keycodes; holds the pool's lock for the whole text.
class SpareKeys {
 public:
  SpareKeys(Display* dpy, const Keymap& map) : dpy_(dpy), pool_(spare_pool()), lock_(pool_.mu) {
    pool_.per = map.per;
    if (!pool_.scanned) {
      pool_.keycodes = map.spare_keycodes();
      pool_.scanned = true;
    }
    // A keycode that no longer holds what we bound was taken over by someone else: not ours now.
    std::erase_if(pool_.keycodes, [&](int kc) {
      auto it = pool_.bound.find(kc);
      bool ours = it == pool_.bound.end() ? map.at(kc, 0) == NoSymbol : map.at(kc, 0) == it->second;
      if (!ours) pool_.bound.erase(kc);
      return !ours;
    });
    ++pool_.batch;
  }

  size_t capacity() const { return pool_.keycodes.size(); }
  bool owns(int kc) const {
    return std::find(pool_.keycodes.begin(), pool_.keycodes.end(), kc) != pool_.keycodes.end();
  }

  // The keycode that types `sym`: one already bound to it, else a free or least recently used one
  // that this batch has not used yet. 0 when every keycode serves this batch.
  int assign(KeySym sym) {
    int best = 0;
    uint64_t best_use = UINT64_MAX;
    for (int kc : pool_.keycodes) {
      auto b = pool_.bound.find(kc);
      if (b != pool_.bound.end() && b->second == sym) {
        pool_.last_batch[kc] = pool_.batch;
        return kc;
      }
      uint64_t use = b == pool_.bound.end() ? 0 : pool_.last_batch[kc];
      if (use < pool_.batch && use < best_use) {
        best = kc;
        best_use = use;
      }
    }
    if (best == 0) return 0;
    pending_.push_back({best, sym});
    pool_.bound[best] = sym;
    pool_.last_batch[best] = pool_.batch;
    return best;
  }

  // Binds what assign() chose; call before sending the batch's events.
  void apply() {
    std::vector<KeySym> row(static_cast<size_t>(pool_.per), NoSymbol);
    for (const auto& [kc, sym] : pending_) {
      row[0] = sym;
      if (row.size() > 1) row[1] = sym;
      XChangeKeyboardMapping(dpy_, kc, pool_.per, row.data(), 1);
    }
    pending_.clear();
  }

  // After the batch's events: the next batch may rebind keycodes this one used, so the clients get
  // time to look these events up first.
  void next_batch() {
    XSync(dpy_, False);
    std::this_thread::sleep_for(kMappingSettle);
    ++pool_.batch;
  }

 private:
  Display* dpy_;
  SparePool& pool_;
  std::lock_guard<std::mutex> lock_;
  std::vector<std::pair<int, KeySym>> pending_;
};

std::string keysym_text(KeySym sym) {
  const char* name = XKeysymToString(sym);
  return name ? fmt::format("{} (0x{:x})", name, sym) : fmt::format("0x{:x}", sym);
}

}  // namespace

unsigned long keysym_for_char(char32_t c) {
  switch (c) {
    case U'\t':
      return XK_Tab;
    case U'\n':
    case U'\r':
      return XK_Return;
    case 0x08:
      return XK_BackSpace;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000UL | c;
}

Result<std::unique_ptr<Input>> Input::open() {
  Display* dpy = QTRY(detail::open_display());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(dpy);
    return fail("the X server has no XTEST extension");
  }
  return std::unique_ptr<Input>(new Input(dpy));
}

Input::~Input() { XCloseDisplay(dpy_); }

Result<void> Input::move_to(int32_t x, int32_t y) {
  detail::ErrorTrap trap(dpy_);
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
  if (auto err = trap.check()) return fail(*err);
  return {};
}

Result<void> Input::button(Button b, KeyDirection d) {
  unsigned n = b == Button::left ? 1 : b == Button::middle ? 2 : 3;
  detail::ErrorTrap trap(dpy_);
  if (d != KeyDirection::release) XTestFakeButtonEvent(dpy_, n, True, CurrentTime);
  if (d != KeyDirection::press) XTestFakeButtonEvent(dpy_, n, False, CurrentTime);
  if (auto err = trap.check()) return fail(*err);
  return {};
}

Result<void> Input::wheel(bool horizontal, int32_t notches) {
  // Buttons 4/5 are the vertical wheel (up/down), 6/7 the horizontal one (left/right).
  unsigned n = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 5 : 4);
  int64_t count = notches < 0 ? -static_cast<int64_t>(notches) : notches;
  detail::ErrorTrap trap(dpy_);
  for (int64_t i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy_, n, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, n, False, CurrentTime);
  }
  if (auto err = trap.check()) return fail(*err);
  return {};
}

Result<void> Input::key(const Key& k, KeyDirection d) {
  KeySym sym = keysym_of(k);
  detail::ErrorTrap trap(dpy_);
  KeyCode kc = XKeysymToKeycode(dpy_, sym);
  if (kc != 0) {
    if (d != KeyDirection::release) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    if (d != KeyDirection::press) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    if (auto err = trap.check()) return fail(*err);
    return {};
  }
  if (d != KeyDirection::click) return fail(fmt::format("no key produces {}", keysym_text(sym)));
  Keymap map = QTRY(read_keymap(dpy_));
  SpareKeys spare(dpy_, map);
  int bound = spare.assign(sym);
  if (bound == 0) return fail(fmt::format("no spare keycode to bind {}", keysym_text(sym)));
  spare.apply();
  XTestFakeKeyEvent(dpy_, static_cast<unsigned>(bound), True, CurrentTime);
  XTestFakeKeyEvent(dpy_, static_cast<unsigned>(bound), False, CurrentTime);
  if (auto err = trap.check()) return fail(*err);
  return {};
}

Result<void> Input::type_text(std::u32string_view text) {
  if (text.find(U'\0') != std::u32string_view::npos)
    return fail("you tried to simulate invalid input: (the text contained a null byte)");
  detail::ErrorTrap trap(dpy_);
  Keymap map = QTRY(read_keymap(dpy_));

  SpareKeys spare(dpy_, map);
  // Where each keysym of the layout sits: its keycode and whether Shift selects it.
  struct Place {
    int kc;
    bool shifted;
  };
  std::map<KeySym, Place> places;
  // The plain level wins over the shifted one, and a lower keycode over a higher one.
  for (int level : {1, 0}) {
    for (int kc = map.max_kc; kc >= map.min_kc; --kc) {
      if (spare.owns(kc)) continue;  // our own bindings go through the pool, which tracks their use
      if (KeySym s = map.at(kc, level); s != NoSymbol) places[s] = {kc, level == 1};
    }
  }
  KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);

  struct Tap {
    unsigned kc;
    bool shifted;
  };
  std::vector<Tap> taps;
  // Sends the taps of the current batch once its spare keycodes are bound.
  auto flush = [&] {
    spare.apply();
    for (const Tap& t : taps) {
      if (t.shifted) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, t.kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, t.kc, False, CurrentTime);
      if (t.shifted) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
    }
    taps.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A CR LF pair is one line break, as a lone CR or LF is.
    if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
    KeySym sym = keysym_for_char(c);
    if (auto it = places.find(sym); it != places.end() && (!it->second.shifted || shift != 0)) {
      taps.push_back({static_cast<unsigned>(it->second.kc), it->second.shifted});
      continue;
    }
    int kc = spare.assign(sym);
    if (kc == 0 && spare.capacity() > 0) {
      // Every spare keycode serves this batch: send it, then rebind for the next one.
      flush();
      spare.next_batch();
      kc = spare.assign(sym);
    }
    if (kc == 0) return fail(fmt::format("no spare keycode to type U+{:04X}", static_cast<uint32_t>(c)));
    taps.push_back({static_cast<unsigned>(kc), false});
  }
  flush();
  if (auto err = trap.check()) return fail(*err);
  return {};
}

void restore_keyboard_mapping() {
  SparePool& pool = spare_pool();
  std::lock_guard lk(pool.mu);
  if (pool.bound.empty()) return;
  auto dpy = detail::open_display();
  if (!dpy) return;
  {
    detail::ErrorTrap trap(*dpy);
    if (auto map = read_keymap(*dpy)) {
      std::vector<KeySym> row(static_cast<size_t>(map->per), NoSymbol);
      for (const auto& [kc, sym] : pool.bound) {
        // Only what is still ours: a keycode someone else has taken since is left alone.
        if (map->at(kc, 0) == sym) XChangeKeyboardMapping(*dpy, kc, map->per, row.data(), 1);
      }
    }
    (void)trap.check();
  }
  pool.bound.clear();
  pool.last_batch.clear();
  XCloseDisplay(*dpy);
}

Result<Input::Point> Input::pointer() {
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
    return fail("the pointer is on another screen");
  return Point{rx, ry};
}

}  // namespace quilm::platform::x11
