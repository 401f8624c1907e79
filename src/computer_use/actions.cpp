/*
 * Carries out one pointer or keyboard action and answers with a sentence about what was done.
 * Screenshot coordinates go through to_screen_point, which picks the display, maps the pixels and
 * posts the point to the overlay before the driver from Desktop::open_input moves there. The
 * keyboard actions take no point, so they read the current pointer and post that instead. Failures
 * travel up as Result values through QTRY, with the failing step named in front, and input already
 * sent by then is not taken back.
 */
#include "computer_use/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "computer_use/display.h"
#include "core/text.h"

namespace quilm::computer_use {
namespace {

Result<std::unique_ptr<InputDriver>> init_input(Desktop& desktop) {
  auto driver = desktop.open_input();
  if (!driver) return fail("init input driver: " + driver.error());
  return driver;
}

// Puts the name of the failing step before the driver's error, as in "click: " and the error;
// success passes through, so a driver call can be wrapped in QTRY_VOID directly.
Result<void> prefixed(Result<void> r, std::string_view what) {
  if (!r) return fail(fmt::format("{}: {}", what, r.error()));
  return {};
}

// The keyboard tools show the overlay where the pointer is, when it can be read.
void report_pointer(Desktop& desktop, std::unique_ptr<InputDriver>* keep) {
  // Both failures are dropped because the overlay is only a hint. Without a driver, keep stays
  // empty, and the caller then opens one itself and reports that error.
  auto driver = desktop.open_input();
  if (!driver) return;
  if (auto p = (*driver)->pointer()) desktop.post_cursor(*p);
  // Handed over even when the pointer could not be read, which spares the caller a second input
  // session.
  if (keep) *keep = std::move(*driver);
}

struct KeyName {
  std::string_view name;
  NamedKey key;
};

// Several spellings share one key: "cmd", "meta" and "win" all give super. Names here must be
// lower case, since lookup compares exactly and parse_chord lowers its input first.
constexpr KeyName kModifiers[] = {
    {"cmd", NamedKey::super},       {"command", NamedKey::super}, {"meta", NamedKey::super},
    {"super", NamedKey::super},     {"win", NamedKey::super},     {"ctrl", NamedKey::control},
    {"control", NamedKey::control}, {"alt", NamedKey::alt},       {"option", NamedKey::alt},
    {"shift", NamedKey::shift},
};

constexpr KeyName kFinalKeys[] = {
    {"enter", NamedKey::enter},
    {"return", NamedKey::enter},
    {"tab", NamedKey::tab},
    {"esc", NamedKey::escape},
    {"escape", NamedKey::escape},
    {"backspace", NamedKey::backspace},
    {"delete", NamedKey::del},
    {"del", NamedKey::del},
    {"space", NamedKey::space},
    {"up", NamedKey::up},
    {"down", NamedKey::down},
    {"left", NamedKey::left},
    {"right", NamedKey::right},
    {"home", NamedKey::home},
    {"end", NamedKey::end},
    {"pageup", NamedKey::page_up},
    {"pagedown", NamedKey::page_down},
    {"capslock", NamedKey::caps_lock},
    {"f1", NamedKey::f1},
    {"f2", NamedKey::f2},
    {"f3", NamedKey::f3},
    {"f4", NamedKey::f4},
    {"f5", NamedKey::f5},
    {"f6", NamedKey::f6},
    {"f7", NamedKey::f7},
    {"f8", NamedKey::f8},
    {"f9", NamedKey::f9},
    {"f10", NamedKey::f10},
    {"f11", NamedKey::f11},
    {"f12", NamedKey::f12},
};

std::optional<NamedKey> lookup(std::span<const KeyName> table, std::string_view name) {
  for (const KeyName& k : table) {
    if (k.name == name) return k.key;
  }
  return std::nullopt;
}

// Drops the modifiers held so far, last pressed first; failures change nothing for the caller.
struct HeldModifiers {
  InputDriver& driver;
  std::vector<NamedKey> held;
  ~HeldModifiers() {
    // A destructor cannot return the result, so it is discarded; one failed release does not keep
    // the other modifiers from being released.
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)driver.key(*it, KeyDirection::release);
  }
};

}  // namespace

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is room enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
  return out;
}

// Splits at the plus signs, trims the pieces and drops empty ones; all but the last must be
// modifiers. "Ctrl+Shift+T" gives the modifiers control and shift and the final key 't'.
Result<Chord> parse_chord(std::string_view chord) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = chord.find('+', start);
    // With no further plus the count is npos, which takes the rest. After a trailing plus, start
    // equals the length, where substr still gives an empty view instead of throwing.
    std::string_view part =
        text::trim(chord.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!part.empty()) parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return fail("empty key chord");
  Chord out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name = text::ascii_lower(parts[i]);
    auto m = lookup(kModifiers, name);
    if (!m)
      return fail(
          fmt::format("'{}' is not a modifier; only cmd/ctrl/alt/shift may precede the final key", name));
    out.modifiers.push_back(*m);
  }
  std::string_view last = parts.back();
  std::string lower = text::ascii_lower(last);
  // A modifier may also be the final key, as in "cmd" alone. The last case counts code points, so
  // a single non-ASCII letter of several bytes is accepted while "ab" is refused.
  if (auto k = lookup(kFinalKeys, lower)) {
    out.key = *k;
  } else if (auto m = lookup(kModifiers, lower)) {
    out.key = *m;
  } else if (std::u32string cps = decode_utf8(lower); cps.size() == 1) {
    out.key = cps[0];
  } else {
    return fail(fmt::format("unknown key '{}'", last));
  }
  return out;
}

Result<std::string> click_at(Desktop& desktop, Button button, std::string_view label, std::optional<double> x,
                             std::optional<double> y, int count, std::optional<uint32_t> display_id) {
  auto driver = QTRY(init_input(desktop));
  // A point counts only when both halves are given; with just one, the click lands where the
  // pointer already is.
  if (x && y) {
    Point p = QTRY(to_screen_point(desktop, *x, *y, display_id));
    QTRY_VOID(prefixed(driver->move_to(p), "move mouse"));
  }
  for (int i = 0; i < count; ++i) QTRY_VOID(prefixed(driver->button(button, KeyDirection::click), "click"));
  return fmt::format("{} click ×{} done.", label, count);
}

Result<std::string> move_pointer(Desktop& desktop, double x, double y, std::optional<uint32_t> display_id) {
  Point p = QTRY(to_screen_point(desktop, x, y, display_id));
  auto driver = QTRY(init_input(desktop));
  QTRY_VOID(prefixed(driver->move_to(p), "move mouse"));
  return fmt::format("Mouse moved to ({}, {}).", p.x, p.y);
}

Result<std::string> drag_pointer(Desktop& desktop, double from_x, double from_y, double to_x, double to_y,
                                 std::optional<uint32_t> display_id) {
  // Both ends are mapped before the button goes down, so an unknown display fails the call with
  // nothing pressed.
  Point from = QTRY(to_screen_point(desktop, from_x, from_y, display_id));
  Point to = QTRY(to_screen_point(desktop, to_x, to_y, display_id));
  auto driver = QTRY(init_input(desktop));
  QTRY_VOID(prefixed(driver->move_to(from), "move mouse"));
  QTRY_VOID(prefixed(driver->button(Button::left, KeyDirection::press), "press button"));
  // Sixteen even steps, so that the target sees a moving drag rather than a jump; the last one
  // lands exactly on the end point.
  constexpr int kSteps = 16;
  // Widened to 64 bits because the difference of two int32_t values, and its product with i, can
  // exceed 32 bits. From x 100 to 150, dx is 50: step 1 gives 100 + 50 / 16 = 103, step 8 gives
  // 125 and step 16 gives 150.
  const int64_t dx = static_cast<int64_t>(to.x) - from.x;
  const int64_t dy = static_cast<int64_t>(to.y) - from.y;
  for (int i = 1; i <= kSteps; ++i) {
    Point p{static_cast<int32_t>(from.x + i * dx / kSteps), static_cast<int32_t>(from.y + i * dy / kSteps)};
    // Leaves the loop and not the function, so that the button release below still runs.
    if (!driver->move_to(p)) break;
    desktop.sleep_ms(8);
  }
  QTRY_VOID(prefixed(driver->button(Button::left, KeyDirection::release), "release button"));
  return fmt::format("Dragged from ({}, {}) to ({}, {}).", from.x, from.y, to.x, to.y);
}

Result<std::string> scroll_at(Desktop& desktop, std::optional<double> x, std::optional<double> y,
                              int32_t delta_x, int32_t delta_y, std::optional<uint32_t> display_id) {
  auto driver = QTRY(init_input(desktop));
  if (x && y) {
    Point p = QTRY(to_screen_point(desktop, *x, *y, display_id));
    QTRY_VOID(prefixed(driver->move_to(p), "move mouse"));
  }
  // Zero sends no wheel event on that axis. Larger amounts are cut to kMaxScrollNotches in either
  // direction: 50 sends 20 and -50 sends -20.
  if (delta_y != 0)
    QTRY_VOID(
        prefixed(driver->wheel(false, std::clamp(delta_y, -kMaxScrollNotches, kMaxScrollNotches)), "scroll"));
  if (delta_x != 0)
    QTRY_VOID(
        prefixed(driver->wheel(true, std::clamp(delta_x, -kMaxScrollNotches, kMaxScrollNotches)), "scroll"));
  return fmt::format("Scrolled by ({}, {}).", delta_x, delta_y);
}

Result<std::string> type_into_focus(Desktop& desktop, std::string_view text) {
  std::unique_ptr<InputDriver> driver;
  report_pointer(desktop, &driver);
  std::u32string chars = decode_utf8(text);
  // The limit counts code points, not bytes, and is checked before typing, so an over-long text
  // types nothing rather than its beginning.
  if (chars.size() > kMaxTypeChars)
    return fail("text too long (max 4096 chars); split it into multiple type calls");
  if (!driver) driver = QTRY(init_input(desktop));
  QTRY_VOID(prefixed(driver->type_text(chars), "type text"));
  return fmt::format("Typed {} chars.", chars.size());
}

Result<std::string> parse_key_chord(Desktop& desktop, std::string_view chord_text) {
  std::unique_ptr<InputDriver> driver;
  report_pointer(desktop, &driver);
  // Parsed before a key goes down, so a bad chord presses nothing.
  Chord chord = QTRY(parse_chord(chord_text));
  if (!driver) driver = QTRY(init_input(desktop));
  Result<void> pressed;
  {
    // The block ends before pressed is checked, so the modifiers are released before an error is
    // returned. The driver is declared outside because the destructor still uses it.
    HeldModifiers held{*driver, {}};
    for (NamedKey m : chord.modifiers) {
      QTRY_VOID(prefixed(driver->key(m, KeyDirection::press), "press modifier"));
      // Recorded only after a successful press; when a later modifier fails, the early return
      // above still releases those recorded so far.
      held.held.push_back(m);
    }
    pressed = driver->key(chord.key, KeyDirection::click);
  }
  if (!pressed) return fail("press key: " + pressed.error());
  return fmt::format("Pressed {}.", chord_text);
}

std::string wait_for(Desktop& desktop, uint64_t ms) {
  // A request for 25000 sleeps 10000, and the text reports the 10000.
  uint64_t slept = std::min(ms, kMaxWaitMs);
  desktop.sleep_ms(slept);
  return fmt::format("Waited {} ms.", slept);
}

std::string macos_only_error() {
  return "accessibility-tree state is macOS-only; use screenshot + pixel actions on this platform";
}

}  // namespace quilm::computer_use
