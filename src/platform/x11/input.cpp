#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <map>
#include <thread>

#include "platform/x11/connection.h"
#include "platform/x11/x11.h"

namespace quilm::platform::x11 {
namespace {

// Clients look a keycode up in their own copy of the keyboard mapping, which they fetch again
// some time after the server announces a change. Before a spare keycode is bound to something
// else (or cleared), the events already sent with it must have been looked up: this is the time
// we give them.
constexpr auto kMappingSettle = std::chrono::milliseconds(50);

KeySym named_keysym(NamedKey k) {
  switch (k) {
    case NamedKey::super: return XK_Super_L;
    case NamedKey::control: return XK_Control_L;
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::enter: return XK_Return;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::del: return XK_Delete;
    case NamedKey::space: return XK_space;
    case NamedKey::up: return XK_Up;
    case NamedKey::down: return XK_Down;
    case NamedKey::left: return XK_Left;
    case NamedKey::right: return XK_Right;
    case NamedKey::home: return XK_Home;
    case NamedKey::end: return XK_End;
    case NamedKey::page_up: return XK_Prior;
    case NamedKey::page_down: return XK_Next;
    case NamedKey::caps_lock: return XK_Caps_Lock;
    default: break;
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

// Binds spare keycodes to keysyms in batches and clears them again at the end. A batch is
// bound before any of its key events are sent; the next batch rebinds the same keycodes only after
// the clients have had time to look up the events of this one.
class SpareKeys {
 public:
  SpareKeys(Display* dpy, const Keymap& map)
      : dpy_(dpy), per_(map.per), free_(map.spare_keycodes()), current_(free_.size(), NoSymbol) {}
  ~SpareKeys() { restore(); }

  size_t capacity() const { return free_.size(); }
  // The keycode `sym` gets in this batch; 0 when the batch is full.
  int assign(KeySym sym) {
    if (auto it = batch_.find(sym); it != batch_.end()) return free_[it->second];
    if (batch_.size() >= free_.size()) return 0;
    size_t slot = batch_.size();
    batch_.emplace(sym, slot);
    return free_[slot];
  }
  // Binds the keycodes of this batch (those that already hold their keysym are left alone).
  void apply() {
    for (const auto& [sym, slot] : batch_) {
      if (current_[slot] != sym) bind(slot, sym);
    }
  }
  // After the batch's events are sent: gives the clients time to look them up.
  void finish_batch() {
    if (batch_.empty()) return;
    XSync(dpy_, False);
    std::this_thread::sleep_for(kMappingSettle);
    batch_.clear();
  }
  // Clears every keycode this object bound.
  void restore() {
    finish_batch();
    bool changed = false;
    for (size_t slot = 0; slot < current_.size(); ++slot) {
      if (current_[slot] == NoSymbol) continue;
      bind(slot, NoSymbol);
      changed = true;
    }
    if (changed) XSync(dpy_, False);
  }

 private:
  void bind(size_t slot, KeySym sym) {
    std::vector<KeySym> row(static_cast<size_t>(per_), NoSymbol);
    if (sym != NoSymbol) {
      row[0] = sym;
      if (per_ > 1) row[1] = sym;
    }
    XChangeKeyboardMapping(dpy_, free_[slot], per_, row.data(), 1);
    current_[slot] = sym;
  }

  Display* dpy_;
  int per_;
  std::vector<int> free_;
  std::vector<KeySym> current_;      // what each spare keycode is bound to now
  std::map<KeySym, size_t> batch_;  // keysym -> slot in free_, for the current batch
};

std::string keysym_text(KeySym sym) {
  const char* name = XKeysymToString(sym);
  return name ? fmt::format("{} (0x{:x})", name, sym) : fmt::format("0x{:x}", sym);
}

}  // namespace

unsigned long keysym_for_char(char32_t c) {
  switch (c) {
    case U'\t': return XK_Tab;
    case U'\n':
    case U'\r': return XK_Return;
    case 0x08: return XK_BackSpace;
    case 0x1b: return XK_Escape;
    case 0x7f: return XK_Delete;
    default: break;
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
  spare.restore();
  if (auto err = trap.check()) return fail(*err);
  return {};
}

Result<void> Input::type_text(std::u32string_view text) {
  if (text.find(U'\0') != std::u32string_view::npos)
    return fail("you tried to simulate invalid input: (the text contained a null byte)");
  detail::ErrorTrap trap(dpy_);
  Keymap map = QTRY(read_keymap(dpy_));

  // Where each keysym of the layout sits: its keycode and whether Shift selects it.
  struct Place {
    int kc;
    bool shifted;
  };
  std::map<KeySym, Place> places;
  // The plain level wins over the shifted one, and a lower keycode over a higher one.
  for (int level : {1, 0}) {
    for (int kc = map.max_kc; kc >= map.min_kc; --kc) {
      if (KeySym s = map.at(kc, level); s != NoSymbol) places[s] = {kc, level == 1};
    }
  }
  KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);

  SpareKeys spare(dpy_, map);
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
    spare.finish_batch();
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
      // Every spare keycode is taken by this batch: send it, then start the next one.
      flush();
      kc = spare.assign(sym);
    }
    if (kc == 0) return fail(fmt::format("no spare keycode to type U+{:04X}", static_cast<uint32_t>(c)));
    taps.push_back({static_cast<unsigned>(kc), false});
  }
  flush();
  spare.restore();
  if (auto err = trap.check()) return fail(*err);
  return {};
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
