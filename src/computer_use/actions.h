// The pointer and keyboard actions behind the tools and the steps of `sequence`. Each returns the
// short text that says what was done, or the failure text. Each opens its own input driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_use/desktop.h"
#include "core/result.h"

namespace quilm::computer_use {

inline constexpr size_t kMaxTypeChars = 4096;
inline constexpr uint64_t kMaxWaitMs = 10000;
inline constexpr int32_t kMaxScrollNotches = 20;

Result<std::string> click_at(Desktop& desktop, Button button, std::string_view label, std::optional<double> x,
                             std::optional<double> y, int count, std::optional<uint32_t> display_id);
Result<std::string> move_pointer(Desktop& desktop, double x, double y, std::optional<uint32_t> display_id);
Result<std::string> drag_pointer(Desktop& desktop, double from_x, double from_y, double to_x, double to_y,
                                 std::optional<uint32_t> display_id);
Result<std::string> scroll_at(Desktop& desktop, std::optional<double> x, std::optional<double> y,
                              int32_t delta_x, int32_t delta_y, std::optional<uint32_t> display_id);
Result<std::string> type_into_focus(Desktop& desktop, std::string_view text);
// Parses the chord and presses it; modifiers are released again whatever happens.
Result<std::string> parse_key_chord(Desktop& desktop, std::string_view chord);
// Sleeps min(ms, kMaxWaitMs) and says so.
std::string wait_for(Desktop& desktop, uint64_t ms);

std::string macos_only_error();

// A chord after parsing: the modifiers in the order written, then the final key.
struct Chord {
  std::vector<NamedKey> modifiers;
  Key key;
};
Result<Chord> parse_chord(std::string_view text);

// UTF-8 to code points (the text comes from a JSON string, so it is valid UTF-8).
std::u32string decode_utf8(std::string_view s);

}  // namespace quilm::computer_use
