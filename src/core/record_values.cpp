/*
 * Reads loosely typed JSON into trimmed texts, counts and 64-bit integers; unusable input becomes
 * an empty or zero result, so the Result-returning readers never produce an error.
 */
#include "core/record_values.h"

#include <cmath>

#include "core/text.h"

namespace quilm::json {

Result<TrimmedText> trimmed_text_from(const Json& v) {
  if (!v.is_string()) return TrimmedText{};
  std::string_view t = text::trim(v.get_ref<const std::string&>());
  if (t.empty()) return TrimmedText{};
  return TrimmedText{std::string(t)};
}

Json trimmed_text_to(const TrimmedText& t) { return t.value ? Json(*t.value) : Json(nullptr); }

std::optional<std::int64_t> int64_of(const Json& v) {
  // Unsigned goes first because is_number_integer() is also true for unsigned values:
  // 9223372036854775808 would otherwise reach the signed read below and wrap to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::uint64_t count_of(const Json& v) {
  constexpr double kMax = 10'000'000'000.0;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(kMax) ? n : 0;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n > 0 && n <= static_cast<std::int64_t>(kMax) ? static_cast<std::uint64_t>(n) : 0;
  }
  // The range check precedes the cast, since converting an out-of-range double to an integer is
  // undefined. 2.9 gives 2; 0.5 passes the check yet truncates to 0.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN fails both comparisons.
    return d > 0 && d <= kMax ? static_cast<std::uint64_t>(std::trunc(d)) : 0;
  }
  return 0;
}

Result<Count> count_from(const Json& v) { return Count{count_of(v)}; }
Json count_to(const Count& c) { return c.value; }

Result<OptionalCount> optional_count_from(const Json& v) {
  // Separates absent from zero: "5" gives no value, while -5 gives a present 0.
  if (!v.is_number()) return OptionalCount{};
  return OptionalCount{count_of(v)};
}

Json optional_count_to(const OptionalCount& c) { return c.value ? Json(*c.value) : Json(nullptr); }

}  // namespace quilm::json
