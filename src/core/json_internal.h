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
