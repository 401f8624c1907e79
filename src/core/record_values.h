// Lenient value kinds for records read from other programs' data, where a member of the wrong
// kind means "no value" rather than an unreadable record. They plug into the record toolkit
// (core/record.h) as member types; flag the members `defaulted` so that a missing member reads as
// no value too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.h"

namespace quilm::json {

// A text kept trimmed at both ends. Blank, null, missing or not a text: no value. Written as the
// text or null.
struct TrimmedText {
  std::optional<std::string> value;
  friend bool operator==(const TrimmedText&, const TrimmedText&) = default;
};
Result<TrimmedText> trimmed_text_from(const Json& v);
Json trimmed_text_to(const TrimmedText& t);

// A token count: a number above 0 and at most 10,000,000,000 gives its integer part (fractions cut
// off); every other value (zero, negative, larger, a text, a list, null) gives 0.
struct Count {
  std::uint64_t value = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
Result<Count> count_from(const Json& v);
Json count_to(const Count& c);
// The count of one value by the rule above.
std::uint64_t count_of(const Json& v);

// An optional count: no value when missing, null or not a number; otherwise the count of the
// number (0 included).
struct OptionalCount {
  std::optional<std::uint64_t> value;
  friend bool operator==(const OptionalCount&, const OptionalCount&) = default;
};
Result<OptionalCount> optional_count_from(const Json& v);
Json optional_count_to(const OptionalCount& c);

// An integer that a signed 64-bit value holds: its value. A larger one, a fraction or anything
// but a number: none.
std::optional<std::int64_t> int64_of(const Json& v);

template <>
struct Codec<TrimmedText> : ViaJson<TrimmedText, trimmed_text_from, trimmed_text_to> {};
template <>
struct Codec<Count> : ViaJson<Count, count_from, count_to> {};
template <>
struct Codec<OptionalCount> : ViaJson<OptionalCount, optional_count_from, optional_count_to> {};

}  // namespace quilm::json
