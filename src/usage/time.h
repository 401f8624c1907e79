// Calendar days and timestamps of the usage statistics (proleptic Gregorian, day 0 = 1970-01-01).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/result.h"

namespace quilm::usage_stats::time {

std::optional<int64_t> parse_rfc3339_ms(std::string_view text);
Result<int64_t> parse_day(std::string_view text);
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
std::tuple<int64_t, unsigned, unsigned> civil_from_days(int64_t days);
std::string format_day(int64_t days);
std::string today_utc();
std::optional<int64_t> parse_digits(std::string_view text, size_t start, size_t count);
// Floor division, also for negative values.
inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace quilm::usage_stats::time
