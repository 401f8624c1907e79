// A faster road to the value `parse` gives, for texts read in bulk (agents' output lines, transcript
// lines): simdjson parses the text and the value is built from its tape, which is several times
// cheaper than the general reader. The result is always what `parse` gives for the same text: a
// text simdjson refuses, or one it would read differently (an integer beyond 64 bits, nesting past
// the general reader's depth, a -0), goes through `parse`.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace quilm::json {

// The value of `text`, or none where `parse` refuses it (its error text is not needed).
std::optional<Json> parse_fast(std::string_view text);

// Whether the text may hold the number -0, which simdjson reads as the integer 0 and the general
// reader as the double -0.0: a "-0" not inside a longer number, after a character that can come
// before a value. (A "-0" inside a string can match too; the general reader then decides.)
bool may_hold_negative_zero(std::string_view t);

}  // namespace quilm::json
