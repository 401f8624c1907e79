// Pieces shared by the JSON reader files (not for use outside core/json_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/record.h"

namespace quilm::json::detail {

enum class Code : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicode,
  ControlChar,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHex,
  RecursionLimit,
};

// A number as the parser keeps it: non-negative integers as u64, negative ones as i64, anything
// with a fraction or an exponent (and integers beyond 64 bits, and -0) as f64.
struct Num {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// The shape of a UTF-8 sequence that starts with byte c: its length and the range allowed for its
// second byte (which rules out overlong forms, surrogates and code points above U+10FFFF). Length 0:
// c cannot start a sequence.
struct Utf8Lead {
  std::size_t len;
  unsigned char lo, hi;
};
inline Utf8Lead utf8_lead(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF)
    return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4)
    return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

// The length of the valid UTF-8 sequence at p (n bytes left), or 0.
inline std::size_t utf8_len(const unsigned char* p, std::size_t n) {
  Utf8Lead l = utf8_lead(p[0]);
  if (l.len <= 1) return l.len;
  if (n < l.len || p[1] < l.lo || p[1] > l.hi) return 0;
  for (std::size_t k = 2; k < l.len; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return l.len;
}

// How many bytes of an invalid sequence at p one U+FFFD stands for: the lead byte and the
// continuation bytes that could still have belonged to it (the "maximal subpart").
inline std::size_t utf8_invalid_len(const unsigned char* p, std::size_t n) {
  Utf8Lead l = utf8_lead(p[0]);
  if (l.len <= 1 || n < 2 || p[1] < l.lo || p[1] > l.hi) return 1;
  std::size_t k = 2;
  while (k < l.len && k < n && (p[k] & 0xC0) == 0x80) ++k;
  return k;
}

inline int peek(const TextIn& in) { return in.i_ < in.n_ ? static_cast<unsigned char>(in.s_[in.i_]) : -1; }
inline void eat(TextIn& in) { ++in.i_; }
inline int next(TextIn& in) { return in.i_ < in.n_ ? static_cast<unsigned char>(in.s_[in.i_++]) : -1; }
inline int ws(TextIn& in) {
  while (in.i_ < in.n_) {
    char c = in.s_[in.i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++in.i_;
  }
  return -1;
}

// Reads the members of an object up to its closing brace (left for the caller), calling
// on_key(key) after each key; on_key reads the colon and the value.
template <class F>
bool tx_members(TextIn& in, F&& on_key) {
  bool first = true;
  std::string key;
  for (;;) {
    int r = tx_map_key(in, first, key);
    if (r < 0) return false;
    if (r == 0) return true;
    if (!on_key(key)) return false;
  }
}

// An error placed at the last byte read, or at the byte looked at but not yet read.
bool err_at(TextIn& in, Code c);
bool err_peek(TextIn& in, Code c);
// An error that takes its place later, from the reading step that encloses it.
bool err_later(TextIn& in, std::string msg);
// Gives a placeless error the current place (the step that read the value is done).
inline void fix(TextIn& in) {
  if (in.err_.at == kNoPos) in.err_.at = in.i_;
}

bool parse_str(TextIn& in, std::string& out);                               // after the opening quote
bool parse_number(TextIn& in, bool positive, std::size_t start, Num& out);  // after a '-', if any
bool ident(TextIn& in, std::string_view rest);                              // "ull", "rue", "alse"
bool skip_value(TextIn& in);  // an unknown key's value: checked, not kept, no depth limit
// The invalid-type error for whatever value starts here (read far enough to name it).
bool peek_invalid_type(TextIn& in, std::string_view expected);
std::string unexpected_num(const Num& n);
// "string " + the text as a debug literal ("\"a\\nb\"").
std::string unexpected_str(std::string_view s);
std::string unexpected_float(double d);
// The integer of type `t` that `n` holds, or the invalid-value / invalid-type text.
bool int_from_num(const Num& n, const IntType& t, std::uint64_t& bits, std::string& msg);

}  // namespace quilm::json::detail
