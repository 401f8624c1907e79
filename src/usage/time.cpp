/*
 * Converts between date text and counts of days or milliseconds since 1970 in plain integer
 * arithmetic, with no state and no time zone data. The parsers check characters by position, then
 * hand year, month and day to days_from_civil; format_day goes the other way through
 * civil_from_days. parse_day uses both directions to check its input.
 */
#include "usage/time.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"

namespace quilm::usage_stats::time {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<int64_t> parse_digits(std::string_view text, size_t start, size_t count) {
  // Testing start first keeps the unsigned subtraction from wrapping. Signs and spaces are refused
  // like any other non-digit.
  if (start > text.size() || text.size() - start < count) return std::nullopt;
  int64_t v = 0;
  for (size_t i = start; i < start + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The shift by 399 rounds down for negative years: -1 gives
  // era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction yields the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4 and day 135080 within it: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::tuple<int64_t, unsigned, unsigned> civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing, so the last day of an era, 146096, becomes 145999 /
  // 365 = 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

std::string format_day(int64_t days) {
  auto [y, m, d] = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// Floor division puts an instant before 1970 on the earlier day: -1 ms is day -1, not day 0.
std::string today_utc() { return format_day(floor_div(util::now_ms(), 86400000)); }

Result<int64_t> parse_day(std::string_view text) {
  bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-';
  for (size_t i = 0; shape && i < 10; ++i)
    if (i != 4 && i != 7 && !is_digit(text[i])) shape = false;
  if (!shape) return fail(fmt::format("invalid date \"{}\" (expected YYYY-MM-DD)", text));
  // The shape check has proved these positions to be digits, so the dereferences cannot hit an
  // empty optional.
  auto y = *parse_digits(text, 0, 4);
  auto m = static_cast<unsigned>(*parse_digits(text, 5, 2));
  auto d = static_cast<unsigned>(*parse_digits(text, 8, 2));
  if (m < 1 || m > 12 || d < 1 || d > 31) return fail(fmt::format("invalid date \"{}\"", text));
  int64_t days = days_from_civil(y, m, d);
  // Days that a month lacks come back changed: 2023-02-29 returns as 2023-03-01 and is refused.
  if (civil_from_days(days) != std::tuple<int64_t, unsigned, unsigned>(y, m, d))
    return fail(fmt::format("invalid date \"{}\"", text));
  return days;
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view raw) {
  auto s = trim_ws(raw);
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  auto y = parse_digits(s, 0, 4), mo = parse_digits(s, 5, 2), d = parse_digits(s, 8, 2);
  auto h = parse_digits(s, 11, 2), mi = parse_digits(s, 14, 2), se = parse_digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Second 60 is allowed for leap seconds and counts as the first second of the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  size_t i = 19;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the third are read but dropped: .123456 gives 123, while .5 is padded below to
      // 500.
      if (i - start < 3) ms = ms * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    for (size_t k = std::min<size_t>(i - start, 3); k < 3; ++k) ms *= 10;
  }
  // Text without a zone is taken as UTC.
  int64_t offset_s = 0;
  if (i < s.size()) {
    char c = s[i];
    if (c == 'Z' || c == 'z') {
      if (i + 1 != s.size()) return std::nullopt;
    } else if (c == '+' || c == '-') {
      auto zh = parse_digits(s, i + 1, 2);
      if (!zh) return std::nullopt;
      size_t j = i + 3;
      int64_t zm = 0;
      // Minutes are optional, and so is their colon: +05, +0530 and +05:30 all pass.
      if (j < s.size()) {
        if (s[j] == ':') ++j;
        auto m2 = parse_digits(s, j, 2);
        if (!m2 || j + 2 != s.size()) return std::nullopt;
        zm = *m2;
      }
      offset_s = (*zh * 60 + zm) * 60;
      if (c == '-') offset_s = -offset_s;
    } else {
      return std::nullopt;
    }
  }
  int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  // Local time minus offset is UTC: 01:00:00+01:00 on 1970-01-01 gives 0.
  return ((days * 86400 + *h * 3600 + *mi * 60 + *se) - offset_s) * 1000 + ms;
}

}  // namespace quilm::usage_stats::time
