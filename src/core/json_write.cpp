// The JSON writers: compact and pretty text, string escaping and the float format.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_internal.h"
#include "core/record.h"

namespace quilm::json {
namespace {

// Turns Json values into text appended to a std::string. The dump functions and Out::value both
// end in write_value, which recurses through arrays and objects and hands strings to append_quoted
// and finite floats to append_double. Floats pass through append_shortest, which gets the shortest
// digits, and layout, which places the decimal point or exponent. Out's number methods use the
// same float helpers on its own buffer s_, so both routes format doubles alike. depth and
// check_depth stand apart: they measure nesting and write nothing.
constexpr char kHex[] = "0123456789abcdef";

void write_value(std::string& s, const Json& v, bool pretty, int depth);

void newline(std::string& s, int depth) {
  s.push_back('\n');
  s.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of v itself: children are indented at depth + 1 and the closing bracket at
// depth. Nothing is written before v, so the caller has already placed the cursor.
void write_value(std::string& s, const Json& v, bool pretty, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      s.append("null", 4);
      return;
    case Json::value_t::boolean:
      v.get<bool>() ? s.append("true", 4) : s.append("false", 5);
      return;
    case Json::value_t::number_integer: {
      // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
      // room. It adds no terminator, hence the length taken from r.ptr.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      s.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      s.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no NaN or infinity, and append_double would write them as words, so they become
      // null here.
      if (std::isfinite(d))
        append_double(s, d);
      else
        s.append("null", 4);
      return;
    }
    case Json::value_t::string:
      append_quoted(s, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      s.push_back('[');
      bool first = true;
      for (const Json& e : a) {
        if (!first) s.push_back(',');
        first = false;
        if (pretty) newline(s, depth + 1);
        write_value(s, e, pretty, depth + 1);
      }
      // `first` is still true for an empty array, which therefore stays "[]" in pretty mode too.
      if (pretty && !first) newline(s, depth);
      s.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      s.push_back('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) s.push_back(',');
        first = false;
        if (pretty) newline(s, depth + 1);
        append_quoted(s, k);
        if (pretty)
          s.append(": ", 2);
        else
          s.push_back(':');
        write_value(s, e, pretty, depth + 1);
      }
      if (pretty && !first) newline(s, depth);
      s.push_back('}');
      return;
    }
    case Json::value_t::binary: {
      // Not produced by our parser; written as the list of its bytes.
      const auto& b = v.get_binary();
      s.push_back('[');
      // Stays on one line in pretty mode as well. Bytes come out as decimal numbers, such as
      // [0,255].
      for (std::size_t k = 0; k < b.size(); ++k) {
        if (k) s.push_back(',');
        s.append(std::to_string(b[k]));
      }
      s.push_back(']');
      return;
    }
  }
}

// `kValidUtf8`: the caller has checked the text already, so bytes from 0x80 up pass as they are.
template <bool kValidUtf8>
void append_quoted_impl(std::string& out, std::string_view text) {
  // With room for what follows too: a long text (a screenshot) would be copied again by the next
  // growth.
  const std::size_t need = out.size() + text.size() + 2;
  // The extra sixteenth is the room for what follows: 1,600,000 bytes into an empty string reserve
  // 1,700,002. `need` counts the two quotes but no escapes, so heavily escaped text may still grow
  // the string.
  if (need > out.capacity()) out.reserve(need + need / 16);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Bytes from `run` up to `i` are accepted but not yet copied. Each replacement must flush before
  // moving i, then set run past the replaced input.
  std::size_t run = 0, i = 0;
  auto flush = [&] {
    if (i > run) out.append(text.data() + run, i - run);
  };
  while (i < n) {
    // Plain ASCII in blocks of eight.
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
      // Each term sets the top bit of a byte that matches: a quote, a backslash, or a control
      // below 0x20. For a quote, q is 0 there, and (0 - 1) & ~0 is 0xFF. A borrow can mark the
      // byte above a real match too, but never a block without one, so testing the whole word
      // against zero is exact and byte order is irrelevant. Without the UTF-8 promise, v itself is
      // added to catch bytes from 0x80 up.
      std::uint64_t special =
          ((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v) | (kValidUtf8 ? 0 : v);
      if ((special & highs) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (!kValidUtf8 && c >= 0x80) {
      std::size_t len = detail::utf8_len(p + i, n - i);
      // A length of 0 means the sequence is malformed; a good one just joins the pending run.
      if (len) {
        i += len;
        continue;
      }
      // Not UTF-8: one replacement character, so the output stays valid JSON text.
      flush();
      out.append("\xEF\xBF\xBD", 3);
      // Must advance by at least 1, or the loop would never end.
      i += detail::utf8_invalid_len(p + i, n - i);
      run = i;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      default:
        break;
    }
    if (esc) {
      flush();
      // Every escape chosen above is exactly two characters long.
      out.append(esc, 2);
      run = ++i;
    } else if (c < 0x20) {
      flush();
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
      run = ++i;
    } else {
      ++i;
    }
  }
  flush();
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) { append_quoted_impl<false>(out, text); }
// Skips the per-character UTF-8 check, so non-ASCII text can also take the eight-byte path.
// Malformed input would be copied out unchanged.
void append_quoted_valid_utf8(std::string& out, std::string_view text) {
  append_quoted_impl<true>(out, text);
}

namespace {

// Lays out shortest digits (from to_chars' scientific form, "-1.2345e+33") the way the writers have
// always written floats: plain decimals from 1e-5 up to 1e16, exponents outside ("1e20", "1.5e-7").
void layout(std::string& out, std::string_view sci) {
  std::size_t at = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  std::size_t epos = sci.find('e');
  // The shortest form of a double has at most 17 digits, so 20 is enough.
  char digits[20];
  int nd = 0;
  for (std::size_t k = at; k < epos; ++k)
    if (sci[k] != '.') digits[nd++] = sci[k];
  int e10 = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e10);
  // value = 0.d1d2...dn * 10^kk
  int kk = e10 + 1;
  int k = kk - nd;  // value = digits * 10^k
  // Whole numbers: 1.5e+03 has nd 2, kk 4 and k 2, giving "15", "00" and ".0". The ".0" keeps it
  // recognisable as a float. 1e+16 has kk 17 and goes to the exponent form.
  if (0 <= k && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(nd));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 1.2345e+03 has kk 4 and becomes 1234.5. Here k is
    // negative, so at least one digit follows the point.
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(nd - kk));
  } else if (-5 < kk && kk <= 0) {
    // 1.5e-03 has kk -2, so two zeros follow the point: 0.0015. The smallest exponent handled here
    // is 1e-5, with kk -4.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(nd));
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(nd - 1));
    }
    out.push_back('e');
    // kk - 1 is e10 again; printing it as an int drops the plus sign and zero padding of "e+20" or
    // "e-07".
    out.append(std::to_string(kk - 1));
  }
}

// A template so that a float gets its own shortest digits: 0.1f gives 0.1, where widening to
// double would give 0.10000000149011612. NaN and infinities come out as words that are not JSON,
// so the JSON writers test isfinite first.
template <class F>
void append_shortest(std::string& out, F value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  if (value == 0) {
    // -0.0 compares equal to 0, so only signbit can keep its sign.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

void append_double(std::string& out, double value) { append_shortest(out, value); }

std::string format_double(double value) {
  std::string s;
  append_double(s, value);
  return s;
}

// Appends to `out` without clearing what it already holds.
void dump_to(std::string& out, const Json& value) { write_value(out, value, false, 0); }
void dump_pretty_to(std::string& out, const Json& value) { write_value(out, value, true, 0); }

std::string dump(const Json& value) {
  std::string s;
  dump_to(s, value);
  return s;
}

std::string dump_pretty(const Json& value) {
  std::string s;
  dump_pretty_to(s, value);
  return s;
}

void Out::newline() {
  s_.push_back('\n');
  s_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Out::u64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Out::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Out::f64(double v) {
  if (std::isfinite(v))
    append_double(s_, v);
  else
    null();
}

// Calls append_shortest directly, since append_double would widen the value and print the longer
// digits.
void Out::f32(float v) {
  if (std::isfinite(v))
    append_shortest(s_, v);
  else
    null();
}

// Passing depth_ makes the nested lines of v line up with the text already written around it.
void Out::value(const Json& v) { write_value(s_, v, pretty_, depth_); }

// A scalar counts 0, [] counts 1 and [[1]] counts 2. Past `limit` the walk stops early, so a
// result above it means only "too deep", not the full depth.
int depth(const Json& value, int limit) {
  // Depth-first with an explicit stack, so a value built by code (not read through the parser)
  // cannot exhaust the call stack either.
  int deepest = 0;
  // Each entry holds a value and the number of containers around it. The pointers refer into
  // `value`, which must stay unchanged during the walk.
  std::vector<std::pair<const Json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (d + 1 > deepest) deepest = d + 1;
    if (deepest > limit) return deepest;
    for (const auto& child : *v)
      if (child.is_structured()) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

Result<void> check_depth(const Json& value) {
  // Nesting of exactly kMaxDepth levels still passes.
  if (depth(value) > kMaxDepth)
    return fail("the value nests deeper than " + std::to_string(kMaxDepth) + " levels");
  return {};
}

}  // namespace quilm::json
