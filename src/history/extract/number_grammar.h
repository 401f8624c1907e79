// JSON's number grammar, as the line readers check it before reading a number's value.
#pragma once

#include <cstddef>

namespace quilm::history::extract {

struct NumberSpan {
  bool ok = false;                  // s[i] starts a number of JSON's grammar
  std::size_t end = 0;              // the place after it
  std::size_t first = 0;            // its first digit (after any minus)
  bool integral = true;             // no fraction and no exponent
  std::size_t digits = 0;           // digits before the exponent
  std::size_t exponent_digits = 0;  // digits of the exponent
};

// The number that starts at s[i] (i < n), or !ok where none does.
[[gnu::always_inline]] inline NumberSpan number_span(const char* s, std::size_t n, std::size_t i) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  NumberSpan out;
  if (s[i] == '-') ++i;
  out.first = i;
  if (i >= n || !digit(s[i])) return out;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && digit(s[i])) ++i;
  }
  out.digits = i - out.first;
  if (i < n && s[i] == '.') {
    out.integral = false;
    const std::size_t f = ++i;
    while (i < n && digit(s[i])) ++i;
    if (i == f) return out;
    out.digits += i - f;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    out.integral = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t e = i;
    while (i < n && digit(s[i])) ++i;
    if (i == e) return out;
    out.exponent_digits = i - e;
  }
  out.ok = true;
  out.end = i;
  return out;
}

}  // namespace quilm::history::extract
