// The strict JSON text reader: values, strings, numbers and the reading steps the record readers use.
//
// Error texts and places follow one rule throughout: a syntax error found at a byte that was read is
// placed at that byte; one found at a byte only looked at is placed at the byte after; a missing,
// duplicate or out-of-range value takes the place of the reading step that encloses it. Callers
// (and their tests) compare these texts byte for byte.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/json.h"
#include "core/json_internal.h"
#include "core/record.h"
#include "core/text.h"

namespace quilm::json {
namespace detail {
namespace {

// There is no default case: a value outside the listed codes falls out of the switch and gets the
// empty text. err_at and err_peek store the returned text as the message.
const char* code_text(Code c) {
  switch (c) {
    case Code::EofList:
      return "EOF while parsing a list";
    case Code::EofObject:
      return "EOF while parsing an object";
    case Code::EofString:
      return "EOF while parsing a string";
    case Code::EofValue:
      return "EOF while parsing a value";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedIdent:
      return "expected ident";
    case Code::ExpectedValue:
      return "expected value";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::InvalidUnicode:
      return "invalid unicode code point";
    case Code::ControlChar:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeString:
      return "key must be a string";
    case Code::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::UnexpectedEndOfHex:
      return "unexpected end of hex escape";
    case Code::RecursionLimit:
      return "recursion limit exceeded";
  }
  return "";
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Any byte that ends a run of plain string content: '"', '\\' or a control character.
inline bool has_special(std::uint64_t v) {
  // Eight bytes are tested at once. The XOR turns a matching byte into 0x00, and (x - 0x01) & ~x &
  // 0x80 sets the top bit for a zero byte; subtracting 0x20 does the same for bytes below 0x20. A
  // borrow can also mark a byte above a real match, so the result tells whether a stop byte is
  // there, not where.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
  std::uint64_t zq = (q - ones) & ~q & highs;
  std::uint64_t zb = (b - ones) & ~b & highs;
  std::uint64_t lt = (v - ones * 0x20) & ~v & highs;
  return (zq | zb | lt) != 0;
}

// UTF-8 as Rust's str accepts it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* p, std::size_t n) {
  // ASCII is passed eight bytes at a time (no top bit set in the word); anything else goes one
  // character at a time through utf8_len, whose 0 means malformed. The memcpy keeps the unaligned
  // load well defined.
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      if ((v & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t len = utf8_len(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits after "\u". Too few bytes left is the end of the text; the whole group is read
// before a bad digit is reported.
bool hex4(TextIn& in, std::uint16_t& v) {
  // The subtraction is unsigned, so i_ must not be beyond n_. Moving i_ to the end places the
  // error at the end of the text.
  if (in.n_ - in.i_ < 4) {
    in.i_ = in.n_;
    return err_at(in, Code::EofString);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in.s_ + in.i_);
  in.i_ += 4;
  int a = hex_val(p[0]), b = hex_val(p[1]), c = hex_val(p[2]), d = hex_val(p[3]);
  // hex_val gives -1 for a bad digit and its sign bit survives the OR, so one test covers all
  // four. Good digits such as 00e9 give 0, 0, 14, 9 and so 0x00E9.
  if ((a | b | c | d) < 0) return err_at(in, Code::InvalidEscape);
  v = static_cast<std::uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

bool parse_unicode_escape(TextIn& in, std::string& out) {
  std::uint16_t n = 0;
  if (!hex4(in, n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return err_at(in, Code::LoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    text::append_utf8(out, n);
    return true;
  }
  int c = peek(in);
  if (c < 0) return err_at(in, Code::EofString);
  // Each byte is eaten before it is compared, so a mismatch is placed at the wrong byte itself.
  eat(in);
  if (c != '\\') return err_at(in, Code::UnexpectedEndOfHex);
  c = peek(in);
  if (c < 0) return err_at(in, Code::EofString);
  eat(in);
  if (c != 'u') return err_at(in, Code::UnexpectedEndOfHex);
  std::uint16_t n2 = 0;
  if (!hex4(in, n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return err_at(in, Code::LoneLeadingSurrogate);
  // Each surrogate carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, OR 0x200 gives 0xF600,
  // and adding 0x10000 gives U+1F600.
  text::append_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Runs after the backslash was eaten and appends the decoded character to out, which already holds
// the text before the escape.
bool parse_escape(TextIn& in, std::string& out) {
  int c = next(in);
  switch (c) {
    case -1:
      return err_at(in, Code::EofString);
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape(in, out);
    default:
      return err_at(in, Code::InvalidEscape);
  }
}

// Skips plain string bytes from i; notes whether any was beyond ASCII.
inline std::size_t skip_plain(const char* s, std::size_t n, std::size_t i, bool& non_ascii) {
  while (i + 8 <= n) {
    std::uint64_t v;
    std::memcpy(&v, s + i, 8);
    // The byte loop below then finds the exact stop byte, and also notes any non-ASCII byte that
    // stands before it in this word.
    if (has_special(v)) break;
    if (v & 0x8080808080808080ull) non_ascii = true;
    i += 8;
  }
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c >= 0x80) non_ascii = true;
    ++i;
  }
  return i;
}

// The escapes of an ignored string are checked, but a lone surrogate passes (it is not decoded).
bool ignore_str(TextIn& in) {
  for (;;) {
    // The flag is not used further here: nothing is decoded, and the UTF-8 check belongs to
    // parse_str.
    bool non_ascii = false;
    in.i_ = skip_plain(in.s_, in.n_, in.i_, non_ascii);
    if (in.i_ == in.n_) return err_at(in, Code::EofString);
    char c = in.s_[in.i_];
    if (c == '"') {
      ++in.i_;
      return true;
    }
    if (c != '\\') return err_at(in, Code::ControlChar);
    ++in.i_;
    int e = next(in);
    switch (e) {
      case -1:
        return err_at(in, Code::EofString);
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        // The value is dropped; the call is made for its check of four hex digits and to move past
        // them.
        std::uint16_t v;
        if (!hex4(in, v)) return false;
        break;
      }
      default:
        return err_at(in, Code::InvalidEscape);
    }
  }
}

// Folds the end of the text into 0, which is no digit, sign, point or exponent letter. The number
// skippers can then test one value and report the end as an invalid number.
int next_or_null(TextIn& in) {
  int c = next(in);
  return c < 0 ? 0 : c;
}
int peek_or_null(const TextIn& in) {
  int c = peek(in);
  return c < 0 ? 0 : c;
}

// Entered with the 'e' only looked at. At least one digit must follow the optional sign, so 1e and
// 1e+ are refused.
bool ignore_exponent(TextIn& in) {
  eat(in);
  int c = peek_or_null(in);
  if (c == '+' || c == '-') eat(in);
  if (!is_digit(next_or_null(in))) return err_at(in, Code::InvalidNumber);
  while (is_digit(peek_or_null(in))) eat(in);
  return true;
}

// Checks the grammar of a number whose minus sign, if any, the caller has eaten. It keeps no
// value, so no range error can arise here: 1e999 passes when skipped but fails in parse_number.
bool ignore_integer(TextIn& in) {
  int c = next_or_null(in);
  if (c == '0') {
    // A leading 0 must stand alone, so 01 is refused while 0, 0.1 and 0e1 go on.
    if (is_digit(peek_or_null(in))) return err_peek(in, Code::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null(in))) eat(in);
  } else {
    return err_at(in, Code::InvalidNumber);
  }
  c = peek_or_null(in);
  if (c == '.') {
    eat(in);
    bool any = false;
    while (is_digit(peek_or_null(in))) {
      eat(in);
      any = true;
    }
    if (!any) return err_peek(in, Code::InvalidNumber);
    c = peek_or_null(in);
  }
  if (c == 'e' || c == 'E') return ignore_exponent(in);
  return true;
}

// ---- values ----

// Builds values with one stack of pending array elements and one of pending object members, so
// each array and object is allocated once at its final size.
class ValueParser {
 public:
  explicit ValueParser(TextIn& in) : in_(in) {}

  // Picks the reader by the first byte after blanks. Errors on that byte use err_peek because it
  // has not been eaten yet; after eat, the readers called place their own errors.
  bool value(Json& out) {
    int c = ws(in_);
    switch (c) {
      case -1:
        return err_peek(in_, Code::EofValue);
      case 'n':
        eat(in_);
        if (!ident(in_, "ull")) return false;
        out = nullptr;
        return true;
      case 't':
        eat(in_);
        if (!ident(in_, "rue")) return false;
        out = true;
        return true;
      case 'f':
        eat(in_);
        if (!ident(in_, "alse")) return false;
        out = false;
        return true;
      case '-': {
        // Taken before the sign is eaten, because parse_number converts the text from start and
        // needs the minus in it.
        std::size_t start = in_.i_;
        eat(in_);
        return number(false, start, out);
      }
      case '"': {
        eat(in_);
        std::string s;
        if (!parse_str(in_, s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
        // The count is lowered on entry and given back after the closing bracket, so it follows
        // nesting and not the number of arrays. With 3 left, two nested levels pass and the third
        // brings it to 0 and is refused.
        if (--in_.depth_ == 0) return err_peek(in_, Code::RecursionLimit);
        eat(in_);
        if (!array(out)) return false;
        ++in_.depth_;
        return true;
      case '{':
        if (--in_.depth_ == 0) return err_peek(in_, Code::RecursionLimit);
        eat(in_);
        if (!object(out)) return false;
        ++in_.depth_;
        return true;
      default:
        if (is_digit(c)) return number(true, in_.i_, out);
        return err_peek(in_, Code::ExpectedValue);
    }
  }

 private:
  // The three kinds become unsigned, signed and floating values in Json, a distinction that vl_int
  // later relies on.
  bool number(bool positive, std::size_t start, Json& out) {
    Num n;
    if (!parse_number(in_, positive, start, n)) return false;
    switch (n.kind) {
      case Num::U64:
        out = n.u;
        break;
      case Num::I64:
        out = n.i;
        break;
      case Num::F64:
        out = n.d;
        break;
    }
    return true;
  }

  // Elements above base belong to this array; those below belong to enclosing arrays still being
  // read. For [1,[2,3]] the outer 1 waits at index 0, the inner array takes indices 1 and 2 and
  // cuts the stack back to 1, then is itself pushed as the outer array's second element.
  bool array(Json& out) {
    std::size_t base = elems_.size();
    bool first = true;
    for (;;) {
      int r = tx_seq_next(in_, first);
      if (r < 0) return false;
      if (r == 0) break;
      // Parsed aside: the nested value may grow (and move) the stack.
      Json v;
      if (!value(v)) return false;
      elems_.push_back(std::move(v));
    }
    eat(in_);  // the ']' that ended the loop
    out = Json(Json::value_t::array);
    auto& a = out.get_ref<Json::array_t&>();
    a.reserve(elems_.size() - base);
    for (std::size_t k = base; k < elems_.size(); ++k) a.push_back(std::move(elems_[k]));
    // Cuts off the moved-from elements, so the enclosing array finds its own pending elements on
    // top again.
    elems_.resize(base);
    return true;
  }

  // Works like array, with members_ as the stack. The member is pushed only after its value is
  // read, so members of nested objects have been taken off again by then.
  bool object(Json& out) {
    std::size_t base = members_.size();
    bool ok = tx_members(in_, [&](std::string& key) {
      Json v;
      if (!tx_colon(in_) || !value(v)) return false;
      members_.emplace_back(std::move(key), std::move(v));
      return true;
    });
    if (!ok) return false;
    eat(in_);  // the '}'
    out = Json(Json::value_t::object);
    build_object(out.get_ref<Json::object_t&>(), base);
    members_.resize(base);
    return true;
  }

  // Moves the pending members into `m`. A key met again keeps its first place and takes the later
  // value; small objects compare keys directly, larger ones use a hash table of member indices.
  void build_object(Json::object_t& m, std::size_t base) {
    // Only the members from base on belong to this object. n counts repeated keys too, so the
    // reserve is an upper bound.
    std::size_t n = members_.size() - base;
    m.reserve(n);
    if (n <= 12) {
      for (std::size_t k = base; k < members_.size(); ++k) {
        auto& [key, val] = members_[k];
        bool dup = false;
        for (auto& e : m)
          if (e.first == key) {
            e.second = std::move(val);
            dup = true;
            break;
          }
        if (!dup) m.emplace_back(std::move(key), std::move(val));
      }
      return;
    }
    // The capacity is a power of two, so that cap - 1 works as a mask, and at least 2 * n, so free
    // slots remain and each probe ends. 13 members need 26 and get 32; 17 need 34 and get 64.
    std::size_t cap = 32;
    while (cap < 2 * n) cap <<= 1;
    // Clears what an earlier object left behind. Sharing the table is possible because nested
    // objects are finished before the enclosing one is built.
    slots_.assign(cap, 0);
    std::hash<std::string_view> h;
    for (std::size_t k = base; k < members_.size(); ++k) {
      auto& [key, val] = members_[k];
      std::size_t s = h(key) & (cap - 1);
      for (;;) {
        // A slot holds the member's index plus one, so that 0 can mean free.
        std::uint32_t idx = slots_[s];
        if (idx == 0) {
          m.emplace_back(std::move(key), std::move(val));
          slots_[s] = static_cast<std::uint32_t>(m.size());
          break;
        }
        auto slot = m.begin() + (idx - 1);
        if (slot->first == key) {
          slot->second = std::move(val);
          break;
        }
        // Linear probing: a slot taken by another key sends the search to the next one, wrapping
        // at the end.
        s = (s + 1) & (cap - 1);
      }
    }
  }

  TextIn& in_;
  std::vector<Json> elems_;
  std::vector<std::pair<std::string, Json>> members_;
  // Hash slots for build_object, kept between objects to reuse the memory.
  std::vector<std::uint32_t> slots_;
};

}  // namespace

// For errors at a byte already read. i_ counts the bytes consumed, which makes it the one-based
// position of the last byte read. Returns false so that callers can return the call directly.
bool err_at(TextIn& in, Code c) {
  in.err_.msg = code_text(c);
  in.err_.too_deep = c == Code::RecursionLimit;
  in.err_.at = in.i_;
  return false;
}

// For errors at a byte only looked at: one past i_, but never beyond the end of the text.
bool err_peek(TextIn& in, Code c) {
  in.err_.msg = code_text(c);
  in.err_.too_deep = c == Code::RecursionLimit;
  in.err_.at = in.i_ + 1 < in.n_ ? in.i_ + 1 : in.n_;
  return false;
}

// kNoPos marks an error without a place. close_failed fills it in when the enclosing array or
// object is closed; if none does, error_text prints the message alone.
bool err_later(TextIn& in, std::string msg) {
  in.err_.msg = std::move(msg);
  in.err_.at = kNoPos;
  return false;
}

// Matches the rest of null, true or false after the first letter was eaten. The text nul fails
// with the end of the text, nulx at the x. What follows the word is left to the caller.
bool ident(TextIn& in, std::string_view rest) {
  for (char want : rest) {
    int c = next(in);
    if (c < 0) return err_at(in, Code::EofValue);
    if (c != static_cast<unsigned char>(want)) return err_at(in, Code::ExpectedIdent);
  }
  return true;
}

// Entered after the opening quote. Plain runs are copied whole and escapes decoded between them:
// for a\nb the run a is appended, then the line feed, then the run b from the new start.
bool parse_str(TextIn& in, std::string& out) {
  out.clear();
  const char* s = in.s_;
  const std::size_t n = in.n_;
  // Stays at the first content byte while start moves behind each escape, so the UTF-8 check at
  // the end can cover the whole raw string in one pass.
  const std::size_t raw_begin = in.i_;
  std::size_t start = in.i_;
  bool non_ascii = false;
  for (;;) {
    std::size_t i = skip_plain(s, n, in.i_, non_ascii);
    if (i == n) {
      in.i_ = n;
      return err_at(in, Code::EofString);
    }
    char c = s[i];
    if (c == '"') {
      out.append(s + start, i - start);
      in.i_ = i + 1;
      // Escapes are ASCII, so checking the raw bytes checks the decoded text.
      if (non_ascii && !valid_utf8(reinterpret_cast<const unsigned char*>(s + raw_begin), i - raw_begin))
        return err_at(in, Code::InvalidUnicode);
      return true;
    }
    if (c == '\\') {
      out.append(s + start, i - start);
      in.i_ = i + 1;
      if (!parse_escape(in, out)) return false;
      start = in.i_;
      continue;
    }
    // Steps over the control character so that the error is placed at it.
    in.i_ = i + 1;
    return err_at(in, Code::ControlChar);
  }
}

namespace {

// A number without fraction or exponent whose digits fit 64 bits: u64 when positive, i64 when it
// fits; -0 and integers below i64's range become floats.
void integer_value(bool positive, std::uint64_t sig, Num& out) {
  if (positive) {
    out.kind = Num::U64;
    out.u = sig;
    return;
  }
  // The largest magnitude an i64 can hold below zero is max + 1, that is 9223372036854775808. Zero
  // goes to a float because an integer cannot keep the sign of -0.
  if (sig == 0 || sig > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    out.kind = Num::F64;
    out.d = -static_cast<double>(sig);
  } else {
    out.kind = Num::I64;
    // Negating in unsigned arithmetic avoids signed overflow: for the magnitude 2^63 it gives the
    // bit pattern of the lowest i64.
    out.i = static_cast<std::int64_t>(0 - sig);
  }
}

}  // namespace

// Reads from the first digit: the caller has eaten a minus but not a digit, and start marks the
// sign or first digit. The loop checks the grammar and collects an integer; only if that is not
// enough is the text from start converted again as a double.
bool parse_number(TextIn& in, bool positive, std::size_t start, Num& out) {
  int c = next(in);
  if (c < 0) return err_at(in, Code::EofValue);
  std::uint64_t sig = 0;
  bool big = false;      // the integer part no longer fits 64 bits
  bool nonzero = false;  // some digit is not 0
  bool int_nonzero = false;
  std::int64_t int_digits = 0, frac_zeros = 0;
  if (c == '0') {
    if (is_digit(peek(in))) return err_peek(in, Code::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    nonzero = int_nonzero = true;
    int_digits = 1;
    for (int p = peek(in); is_digit(p); p = peek(in)) {
      auto d = static_cast<std::uint64_t>(p - '0');
      // The test runs before the multiplication, so sig never wraps. With sig 1844674407370955161
      // the digit 5 still fits and gives 2^64 - 1; the digit 6 sets big, and sig is not used after
      // that.
      if (!big && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) big = true;
      if (!big) sig = sig * 10 + d;
      ++int_digits;
      eat(in);
    }
  } else {
    return err_at(in, Code::InvalidNumber);
  }
  // An integer too large for 64 bits is read as a float rather than refused.
  bool is_float = big;
  int p = peek(in);
  if (p == '.') {
    eat(in);
    bool any = false;
    for (p = peek(in); is_digit(p); p = peek(in)) {
      // Counts the zeros between the point and the first significant digit, for the range decision
      // below. They count only while no significant digit has been met, in the integer part
      // either.
      if (!nonzero) {
        if (p == '0')
          ++frac_zeros;
        else
          nonzero = true;
      }
      any = true;
      eat(in);
    }
    // p still holds the byte that ended the loop: a text that stops after the point is an end of
    // input, any other byte an invalid number.
    if (!any) return err_peek(in, p < 0 ? Code::EofValue : Code::InvalidNumber);
    is_float = true;
  }
  std::int64_t exp = 0;
  if (p == 'e' || p == 'E') {
    eat(in);
    bool neg_exp = false;
    p = peek(in);
    if (p == '+') {
      eat(in);
    } else if (p == '-') {
      eat(in);
      neg_exp = true;
    }
    c = next(in);
    if (c < 0) return err_at(in, Code::EofValue);
    if (!is_digit(c)) return err_at(in, Code::InvalidNumber);
    std::int32_t e = c - '0';
    for (p = peek(in); is_digit(p); p = peek(in)) {
      eat(in);
      int d = p - '0';
      // Checked before e grows, so the 32-bit value cannot overflow. A zero mantissa stays zero
      // whatever the exponent, as in 0e99999999999.
      if (e > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
        // An exponent beyond 32 bits: infinite unless the number is 0 or the exponent negative.
        if (nonzero && !neg_exp) return err_at(in, Code::NumberOutOfRange);
        while (is_digit(peek(in))) eat(in);
        out.kind = Num::F64;
        out.d = positive ? 0.0 : -0.0;
        return true;
      }
      e = e * 10 + d;
    }
    exp = neg_exp ? -e : e;
    is_float = true;
  }
  if (!is_float) {
    integer_value(positive, sig, out);
    return true;
  }
  double d = 0;
  auto r = std::from_chars(in.s_ + start, in.s_ + in.i_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // The decimal exponent of the first significant digit tells overflow from underflow.
    std::int64_t mag = (int_nonzero ? int_digits - 1 : -(frac_zeros + 1)) + exp;
    // from_chars leaves d unchanged on a range error and does not say which end was passed. For
    // 1e400 mag is 0 + 400, an overflow; for 0.001e-400 it is -3 - 400, an underflow that becomes
    // a signed zero.
    if (mag >= 0) return err_at(in, Code::NumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  } else if (std::isinf(d)) {
    return err_at(in, Code::NumberOutOfRange);
  }
  out.kind = Num::F64;
  out.d = d;
  return true;
}

// Checks one value without building it, using a loop and a stack of bracket characters. For
// {"a":[1]} the '{' is pushed after the key, '[' before the 1; the ']' then takes '{' back off,
// and the '}' finds the stack at base and ends the skip.
bool skip_value(TextIn& in) {
  // Frames of the arrays and objects entered, innermost last; no depth limit here, and no
  // recursion either, so deep unknown values cannot exhaust the stack.
  std::string& frames = in.scratch_;
  // scratch_ may already hold frames of a use further out, so this call works only above base, and
  // done restores that size on each way out.
  std::size_t base = frames.size();
  auto done = [&](bool ok) {
    frames.resize(base);
    return ok;
  };
  for (;;) {
    int c = ws(in);
    char opened = 0;
    switch (c) {
      case -1:
        return done(err_peek(in, Code::EofValue));
      case 'n':
        eat(in);
        if (!ident(in, "ull")) return done(false);
        break;
      case 't':
        eat(in);
        if (!ident(in, "rue")) return done(false);
        break;
      case 'f':
        eat(in);
        if (!ident(in, "alse")) return done(false);
        break;
      case '-':
        eat(in);
        if (!ignore_integer(in)) return done(false);
        break;
      case '"':
        eat(in);
        if (!ignore_str(in)) return done(false);
        break;
      case '[':
      case '{':
        eat(in);
        opened = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (!ignore_integer(in)) return done(false);
          break;
        }
        return done(err_peek(in, Code::ExpectedValue));
    }
    bool accept_comma;
    char frame;
    if (opened) {
      // Right after an opening bracket a closing one may follow, but not a comma.
      accept_comma = false;
      frame = opened;
    } else {
      // A scalar with no open frame was the whole value. Otherwise the innermost frame is taken
      // off into a local and pushed back at the bottom if another element follows.
      if (frames.size() == base) return done(true);
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    }
    for (;;) {
      c = ws(in);
      if (c == ',' && accept_comma) {
        eat(in);
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat(in);
        // Closing a bracket completes a value of the enclosing frame, so the inner loop goes round
        // again for that frame, where a comma is now allowed.
        if (frames.size() == base) return done(true);
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return done(err_peek(in, frame == '[' ? Code::EofList : Code::EofObject));
      if (accept_comma)
        return done(
            err_peek(in, frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
      break;
    }
    if (frame == '{') {
      // An object needs a key and a colon before the next value, both after '{' and after a comma.
      // A '}' after a comma therefore fails as a key that is not a string.
      c = ws(in);
      if (c < 0) return done(err_peek(in, Code::EofObject));
      if (c != '"') return done(err_peek(in, Code::KeyMustBeString));
      eat(in);
      if (!ignore_str(in)) return done(false);
      c = ws(in);
      if (c < 0) return done(err_peek(in, Code::EofObject));
      if (c != ':') return done(err_peek(in, Code::ExpectedColon));
      eat(in);
    }
    frames.push_back(frame);
  }
}

std::string unexpected_float(double d) { return "floating point `" + format_double(d) + "`"; }

std::string unexpected_num(const Num& n) {
  switch (n.kind) {
    case Num::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Num::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Num::F64:
      break;
  }
  return unexpected_float(n.d);
}

// Always returns false: the message is either the type mismatch or the syntax error met while
// reading the wrong value. Call it with blanks skipped and the byte unread.
bool peek_invalid_type(TextIn& in, std::string_view expected) {
  std::string met;
  int c = peek(in);
  switch (c) {
    case 'n':
      eat(in);
      if (!ident(in, "ull")) return false;
      met = "null";
      break;
    case 't':
      eat(in);
      if (!ident(in, "rue")) return false;
      met = "boolean `true`";
      break;
    case 'f':
      eat(in);
      if (!ident(in, "alse")) return false;
      met = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      std::size_t start = in.i_;
      bool positive = c != '-';
      if (!positive) eat(in);
      Num n;
      if (!parse_number(in, positive, start, n)) return false;
      met = unexpected_num(n);
      break;
    }
    case '"': {
      eat(in);
      std::string s;
      if (!parse_str(in, s)) return false;
      met = unexpected_str(s);
      break;
    }
    case '[':
      // The bracket is not consumed, so the place lies before it: a '[' at the very start of the
      // text gives column 0. A scalar is read in full, so 123 in place of a string gives column 3.
      met = "sequence";
      break;
    case '{':
      met = "map";
      break;
    default:
      return err_peek(in, Code::ExpectedValue);
  }
  in.err_.msg = err::invalid_type_text(met, expected);
  in.err_.at = in.i_;
  return false;
}

// ---- the reading steps of the codecs ----

bool tx_string(TextIn& in, std::string& out) {
  // An end of text is tested first because peek_invalid_type would report it as an expected value
  // instead.
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c != '"') return peek_invalid_type(in, "a string");
  eat(in);
  return parse_str(in, out);
}

bool tx_bool(TextIn& in, bool& out) {
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c == 't') {
    eat(in);
    out = true;
    return ident(in, "rue");
  }
  if (c == 'f') {
    eat(in);
    out = false;
    return ident(in, "alse");
  }
  return peek_invalid_type(in, "a boolean");
}

namespace {
// A number read for a field: the Num, or the invalid-type error for any other value.
bool tx_number(TextIn& in, std::string_view type, Num& n) {
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c == '-') {
    std::size_t start = in.i_;
    eat(in);
    return parse_number(in, false, start, n);
  }
  if (is_digit(c)) return parse_number(in, true, in.i_, n);
  return peek_invalid_type(in, type);
}
}  // namespace

// Shared by the text and value readers, so both refuse the same numbers with the same texts. A
// float is a wrong type even when whole, such as 1.0; an integer outside the range is a wrong
// value.
bool int_from_num(const Num& n, const IntType& t, std::uint64_t& bits, std::string& msg) {
  switch (n.kind) {
    case Num::U64:
      if (n.u <= t.max) {
        bits = n.u;
        return true;
      }
      msg = err::invalid_value_text(unexpected_num(n), t.name);
      return false;
    case Num::I64:
      if (t.is_signed ? (n.i >= t.min && n.i <= static_cast<std::int64_t>(t.max))
                      : (n.i >= 0 && static_cast<std::uint64_t>(n.i) <= t.max)) {
        // A negative value is stored sign-extended: -1 sets all 64 bits.
        bits = static_cast<std::uint64_t>(n.i);
        return true;
      }
      msg = err::invalid_value_text(unexpected_num(n), t.name);
      return false;
    case Num::F64:
      break;
  }
  msg = err::invalid_type_text(unexpected_num(n), t.name);
  return false;
}

bool tx_int(TextIn& in, const IntType& t, std::uint64_t& bits) {
  Num n;
  if (!tx_number(in, t.name, n)) return false;
  std::string msg;
  if (int_from_num(n, t, bits, msg)) return true;
  // The number has been read in full, so the place is its last byte.
  in.err_ = {std::move(msg), in.i_};
  return false;
}

bool tx_float(TextIn& in, double& out, std::string_view type) {
  Num n;
  if (!tx_number(in, type, n)) return false;
  out = n.kind == Num::U64 ? static_cast<double>(n.u) : n.kind == Num::I64 ? static_cast<double>(n.i) : n.d;
  return true;
}

bool tx_value(TextIn& in, Json& out) {
  ValueParser p(in);
  return p.value(out);
}

// Returns 1 when a value should be read, 0 after null, -1 on error. An end of text also gives 1,
// leaving the error to the reader that follows.
int tx_option(TextIn& in) {
  if (ws(in) != 'n') return 1;
  eat(in);
  return ident(in, "ull") ? 0 : -1;
}

// Takes one nesting level, which tx_seq_end gives back, so the two calls belong in pairs.
bool tx_seq_begin(TextIn& in, std::string_view expected) {
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c != '[') return peek_invalid_type(in, expected);
  if (--in.depth_ == 0) return err_peek(in, Code::RecursionLimit);
  eat(in);
  return true;
}

// Returns 1 with the next element about to be read, 0 at the ']' and -1 on error. The ']' stays
// unread for the closing step, and first starts out true.
int tx_seq_next(TextIn& in, bool& first) {
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofList), -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return err_peek(in, Code::ExpectedListCommaOrEnd), -1;
  eat(in);
  c = ws(in);
  if (c == ']') return err_peek(in, Code::TrailingComma), -1;
  if (c < 0) return err_peek(in, Code::EofValue), -1;
  return 1;
}

namespace {
// Closes an array whose reader wants no more elements. A further element is reported as trailing
// characters, a comma directly before the ']' as a trailing comma.
bool end_seq(TextIn& in) {
  int c = ws(in);
  if (c == ']') {
    eat(in);
    return true;
  }
  if (c == ',') {
    eat(in);
    return err_peek(in, ws(in) == ']' ? Code::TrailingComma : Code::TrailingCharacters);
  }
  return err_peek(in, c < 0 ? Code::EofList : Code::TrailingCharacters);
}

bool end_map(TextIn& in) {
  int c = ws(in);
  if (c == '}') {
    eat(in);
    return true;
  }
  return err_peek(in, c == ',' ? Code::TrailingComma : c < 0 ? Code::EofObject : Code::TrailingCharacters);
}

// After a failed read inside an array or object the closing step still runs: what it reads moves
// the place that a placeless error gets.
bool close_failed(TextIn& in, bool (*end)(TextIn&)) {
  // A syntax error already has its place and is left alone. For a missing field in {} the closing
  // step eats the '}', so the place becomes 2; a repeated key in {"a":1,"a":2} stops before the
  // colon, at 10. An error met by the closing step itself is discarded.
  if (in.err_.at == kNoPos) {
    Err saved = std::move(in.err_);
    end(in);
    saved.at = in.i_;
    in.err_ = std::move(saved);
  }
  return false;
}
}  // namespace

// ok is the outcome of reading the elements. The nesting level is given back in either case.
bool tx_seq_end(TextIn& in, bool ok) {
  ++in.depth_;
  if (!ok) return close_failed(in, end_seq);
  if (!end_seq(in)) return false;
  return true;
}

bool tx_map_begin(TextIn& in, std::string_view expected) {
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c != '{') return peek_invalid_type(in, expected);
  if (--in.depth_ == 0) return err_peek(in, Code::RecursionLimit);
  eat(in);
  return true;
}

// Same results as tx_seq_next, except that 1 means the key has been read into key; the colon is
// left for tx_colon.
int tx_map_key(TextIn& in, bool& first, std::string& key) {
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofObject), -1;
  if (c == '}') return 0;
  if (first) {
    first = false;
    if (c != '"') return err_peek(in, Code::KeyMustBeString), -1;
  } else if (c == ',') {
    eat(in);
    c = ws(in);
    if (c == '}') return err_peek(in, Code::TrailingComma), -1;
    if (c < 0) return err_peek(in, Code::EofValue), -1;
    if (c != '"') return err_peek(in, Code::KeyMustBeString), -1;
  } else {
    return err_peek(in, Code::ExpectedObjectCommaOrEnd), -1;
  }
  eat(in);
  return parse_str(in, key) ? 1 : -1;
}

bool tx_colon(TextIn& in) {
  int c = ws(in);
  if (c == ':') {
    eat(in);
    return true;
  }
  return err_peek(in, c < 0 ? Code::EofObject : Code::ExpectedColon);
}

bool tx_map_end(TextIn& in, bool ok) {
  ++in.depth_;
  if (!ok) return close_failed(in, end_map);
  if (!end_map(in)) return false;
  return true;
}

}  // namespace detail

// Only blanks may follow the value, so that 1 2 is refused at the 2.
bool TextIn::finish() {
  if (detail::ws(*this) >= 0) return detail::err_peek(*this, detail::Code::TrailingCharacters);
  return true;
}

std::string TextIn::error_text() const {
  if (err_.at == kNoPos) return err_.msg;
  std::size_t at = err_.at < n_ ? err_.at : n_;
  if (at == 0) return err_.msg + " at line 1 column 0";
  std::size_t line = 1, line_start = 0;
  for (const char* p = s_;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(s_ + at - p)))); ++p) {
    ++line;
    line_start = static_cast<std::size_t>(p - s_) + 1;
  }
  return err_.msg + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

Result<Json> parse(std::string_view text) {
  TextIn in(text);
  Json v;
  if (detail::tx_value(in, v) && in.finish()) return v;
  return fail(in.error_text());
}

std::expected<Json, ParseError> parse_detailed(std::string_view text) {
  TextIn in(text);
  Json v;
  if (detail::tx_value(in, v) && in.finish()) return v;
  // Adds whether the nesting limit caused the failure, so that callers need not compare the
  // message.
  return std::unexpected(ParseError{in.error_text(), in.err_.too_deep});
}

}  // namespace quilm::json
