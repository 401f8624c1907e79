/*
 * Replaces the value of one top-level key in a JSON text with a string, giving the same bytes that
 * parsing and dumping the whole text would give. rewrite_member tries three routes in turn. The
 * first walks the raw text and, if each token already has the writer's form, splices the new value
 * between untouched bytes. The second parses with simdjson and writes the tree back through
 * write_dom, and the third uses the general reader and its dump. A route that cannot vouch for
 * identical output hands the text to the next one. Scratch buffers and the simdjson parser are
 * thread_local, so they are reused between calls without locking.
 */
#include "history/extract/line_json.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_fast.h"
#include "history/extract/number_grammar.h"

namespace quilm::history::extract {

namespace {

namespace dom = simdjson::dom;

// Writes the value as `json::dump_to` writes what the general reader makes of it; false (with `out`
// partly written) for what must be left to them: nesting past their depth, a repeated key, a
// number the general reader could read otherwise (an integer 0 that may have been "-0").
bool write_dom(dom::element e, std::string& out, int depth, bool& zero, std::string_view key,
               std::string_view value) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      // The root has depth 0, so the deepest container written here sits at kMaxDepth - 1.
      if (depth >= json::kMaxDepth) return false;
      dom::object obj = e.get_object().value_unsafe();
      // Repeated keys are rare; finding one hands the line to the general reader.
      const std::size_t n = obj.size();
      if (n > 1) {
        // Up to 12 keys are compared pairwise in a stack array, at most 66 comparisons and no
        // allocation; larger objects go through a hash map so the cost stays linear.
        if (n <= 12) {
          std::string_view keys[12];
          std::size_t k = 0;
          for (dom::key_value_pair kv : obj) {
            for (std::size_t i = 0; i < k; ++i)
              if (keys[i] == kv.key) return false;
            keys[k++] = kv.key;
          }
        } else {
          std::unordered_map<std::string_view, bool> seen;
          seen.reserve(n);
          for (dom::key_value_pair kv : obj)
            if (!seen.try_emplace(kv.key, true).second) return false;
        }
      }
      out.push_back('{');
      bool first = true;
      for (dom::key_value_pair kv : obj) {
        if (!first) out.push_back(',');
        first = false;
        json::append_quoted_valid_utf8(out, kv.key);
        out.push_back(':');
        // Only a key of the root is replaced; the same key deeper down is copied with its own
        // value. The replaced value is never visited, so a zero inside it does not set the flag.
        if (depth == 0 && kv.key == key)
          json::append_quoted(out, value);
        else if (!write_dom(kv.value, out, depth + 1, zero, key, value))
          return false;
      }
      out.push_back('}');
      return true;
    }
    case dom::element_type::ARRAY: {
      if (depth >= json::kMaxDepth) return false;
      out.push_back('[');
      bool first = true;
      dom::array arr = e.get_array().value_unsafe();
      for (dom::element x : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_dom(x, out, depth + 1, zero, key, value)) return false;
      }
      out.push_back(']');
      return true;
    }
    case dom::element_type::STRING:
      json::append_quoted_valid_utf8(out, e.get_string().value_unsafe());
      return true;
    case dom::element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      // The flag is sticky across the whole walk, and the caller looks at it only once the walk
      // has succeeded.
      zero = zero || i == 0;
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return true;
    }
    case dom::element_type::UINT64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, e.get_uint64().value_unsafe());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return true;
    }
    case dom::element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      if (std::isfinite(d))
        json::append_double(out, d);
      else
        out.append("null");
      return true;
    }
    case dom::element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      return true;
    case dom::element_type::NULL_VALUE:
      out.append("null");
      return true;
  }
  return false;
}

constexpr std::size_t kNot = std::string_view::npos;

// The end of the string literal that opens at s[i] when its content is written as the writer writes
// it: raw bytes but for `"`, `\` and the control characters, which take the short escapes where
// there is one and \u00xx (lower-case hex) otherwise; kNot for any other form.
std::size_t written_string_end(const char* s, std::size_t n, std::size_t i) {
  ++i;
  for (;;) {
    // Sixteen (or eight) bytes at a time up to the next quote, backslash or control byte.
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // The unsigned maximum of a byte and 0x1f equals 0x1f only for bytes up to 0x1f, so control
      // bytes are marked while UTF-8 bytes from 0x80 up are not, as a signed comparison would do.
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
        // Bit k of the mask stands for byte k, so the trailing zero count is the distance to the
        // first special byte.
        i += static_cast<std::size_t>(std::countr_zero(mask));
        break;
      }
      i += 16;
    }
#else
    // (The lowest marked byte is always a real one.)
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      while (i + 8 <= n) {
        std::uint64_t v;
        std::memcpy(&v, s + i, 8);
        const std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
        // Subtracting one from a zero byte sets its high bit, and the XORs turn a quote or
        // backslash into zero. Subtracting 0x20 does the same for control bytes, and the `& ~`
        // terms drop bytes that had the high bit set already. A borrow can mark a byte above a
        // real hit, which is why only the lowest mark is used.
        const std::uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v)) & highs;
        if (hit != 0) {
          i += static_cast<std::size_t>(std::countr_zero(hit)) / 8;
          break;
        }
        i += 8;
      }
    }
#endif
    if (i >= n) return kNot;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNot;
    // Reached for ordinary bytes in the tail that is too short for a whole block.
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return kNot;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case 'n':
      case 'r':
      case 't':
      case 'b':
      case 'f':
        i += 2;
        continue;
      case 'u': {
        if (i + 6 > n || s[i + 2] != '0' || s[i + 3] != '0' || (s[i + 4] != '0' && s[i + 4] != '1'))
          return kNot;
        const char lo = s[i + 5];
        int v = s[i + 4] == '1' ? 16 : 0;
        if (lo >= '0' && lo <= '9')
          v += lo - '0';
        else if (lo >= 'a' && lo <= 'f')
          v += lo - 'a' + 10;
        else
          return kNot;
        // These have short forms.
        if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return kNot;
        i += 6;
        continue;
      }
      default:
        return kNot;
    }
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the number that starts at s[i] when it is written as the writer writes the value the
// readers make of it (an integer within 64 bits as its digits, a double in shortest round-trip
// form); kNot otherwise.
std::size_t written_number_end(const char* s, std::size_t n, std::size_t i) {
  const NumberSpan num = number_span(s, n, i);
  if (!num.ok) return kNot;
  const std::size_t j = num.end;
  const bool integral = num.integral;
  const std::string_view token(s + i, j - i);
  // Negative tokens are read as signed and the others as unsigned, so the accepted range runs from
  // -2^63 to 2^64 - 1. Beyond it from_chars reports an error and the token is refused.
  if (integral) {
    char buf[24];
    std::to_chars_result w{};
    if (s[i] == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return kNot;
      w = std::to_chars(buf, buf + sizeof buf, v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return kNot;
      w = std::to_chars(buf, buf + sizeof buf, v);
    }
    // Only "-0" reads back otherwise.
    return std::string_view(buf, static_cast<std::size_t>(w.ptr - buf)) == token ? j : kNot;
  }
  // The token must equal what the writer makes of its value: 1.50 reads as 1.5, whose shortest
  // form is not 1.50, so it is refused.
  double d = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !std::isfinite(d)) return kNot;
  thread_local std::string written;
  written.clear();
  json::append_double(written, d);
  return written == token ? j : kNot;
}

}  // namespace

// Walks the text once with a small state machine instead of recursion, accepting no whitespace and
// nothing the writer would spell differently. Any departure ends the walk with a
// default-constructed result. Otherwise begin and end bound the value of `key`: for
// {"a":1,"b":[2]} and key b they are 11 and 14. The caller must have checked the UTF-8, since
// bytes from 0x80 up pass unexamined.
WrittenMember find_written_member(std::string_view text, std::string_view key) {
  constexpr int kDepth = 100;
  // Caps the members of one object, because each new key is compared with all earlier ones of that
  // object.
  constexpr std::size_t kMembers = 64;
  const char* s = text.data();
  const std::size_t n = text.size();
  if (n == 0) return {};
  thread_local std::string want;
  want.clear();
  // Keys are compared as quoted literals without unescaping. This works because a string has just
  // one written form, so equal literals and equal strings are the same thing.
  json::append_quoted(want, key);
  // The keys of the open objects, to find a repeated one.
  thread_local std::vector<std::string_view> keys;
  // The views left from the previous call point into that call's text and must go before anything
  // is compared.
  keys.clear();
  // Both arrays are indexed by depth, starting at 1 for the root container; slot 0 stays unused.
  bool object[kDepth + 1];
  std::size_t first_key[kDepth + 1];
  int depth = 0;
  std::size_t i = 0, value_at = 0;
  bool in_member = false;  // the value being read is the top-level `key`
  WrittenMember found;
  // Provisional, judged from the first byte alone; it is returned only if the walk reaches the end
  // of the text.
  found.form = s[0] == '{' ? WrittenMember::Form::without_key : WrittenMember::Form::not_an_object;
  enum class Next { value, key, after } next = Next::value;
  for (;;) {
    if (next == Next::key) {
      if (i >= n || s[i] != '"') return {};
      const std::size_t e = written_string_end(s, n, i);
      if (e == kNot || e >= n || s[e] != ':') return {};
      const std::string_view k(s + i, e - i);
      // Keys of the enclosing objects lie below this index, so the same key may recur at another
      // level.
      const std::size_t from = first_key[depth];
      if (keys.size() - from >= kMembers) return {};
      for (std::size_t x = from; x < keys.size(); ++x)
        if (keys[x] == k) return {};
      keys.push_back(k);
      i = e + 1;
      if (depth == 1 && k == want) {
        in_member = true;
        value_at = i;
      }
      next = Next::value;
    } else if (next == Next::value) {
      if (i >= n) return {};
      const char c = s[i];
      if (c == '{' || c == '[') {
        if (depth == kDepth) return {};
        ++depth;
        object[depth] = c == '{';
        first_key[depth] = keys.size();
        ++i;
        // Empty containers are closed here because the key and value states both insist on an
        // item, which is also what refuses a trailing comma.
        if (i < n && s[i] == (c == '{' ? '}' : ']')) {
          ++i;
          --depth;
          next = Next::after;
        } else {
          next = c == '{' ? Next::key : Next::value;
        }
        continue;
      }
      std::size_t e = kNot;
      if (c == '"')
        e = written_string_end(s, n, i);
      else if (c == '-' || is_digit(c))
        e = written_number_end(s, n, i);
      else if (text.substr(i, 4) == "true" || text.substr(i, 4) == "null")
        e = i + 4;
      else if (text.substr(i, 5) == "false")
        e = i + 5;
      if (e == kNot) return {};
      i = e;
      next = Next::after;
    } else {
      // While a nested container is open the depth is above 1, so the end is taken only once the
      // whole value has closed and i stands just past it.
      if (in_member && depth == 1) {
        found.form = WrittenMember::Form::with_key;
        found.begin = value_at;
        found.end = i;
        in_member = false;
      }
      // The root value has ended; leftover bytes, even a newline, void the result.
      if (depth == 0) return i == n ? found : WrittenMember{};
      if (i >= n) return {};
      if (s[i] == ',') {
        ++i;
        next = object[depth] ? Next::key : Next::value;
      } else if (s[i] == (object[depth] ? '}' : ']')) {
        ++i;
        // Drops the closed object's keys so the parent's are on top again; the state stays
        // `after`, since the closed container is itself a finished value.
        if (object[depth]) keys.resize(first_key[depth]);
        --depth;
      } else {
        return {};
      }
    }
  }
}

// Appends to `out` without clearing it, and leaves it as it was for every result but `rewritten`.
LineRewrite rewrite_member(std::string_view text, std::string_view key, std::string_view value,
                           std::string& out) {
  // The walk copies raw bytes, so malformed UTF-8 has to be kept from it and left to the parsers.
  if (simdjson::validate_utf8(text.data(), text.size())) {
    const WrittenMember m = find_written_member(text, key);
    switch (m.form) {
      case WrittenMember::Form::with_key:
        out.append(text.substr(0, m.begin));
        json::append_quoted(out, value);
        out.append(text.substr(m.end));
        return LineRewrite::rewritten;
      case WrittenMember::Form::without_key:
        return LineRewrite::without_key;
      case WrittenMember::Form::not_an_object:
        return LineRewrite::not_an_object;
      case WrittenMember::Form::other:
        break;
    }
  }
  // Far below the general reader's nesting limit, so simdjson refuses every text nested deeper
  // than the general reader accepts, also where the rewrite would not walk.
  thread_local dom::parser parser;
  // Runs once per thread. If the allocation fails, that thread skips simdjson from then on and
  // uses the general reader.
  thread_local bool sized = parser.allocate(1 << 16, 100) == simdjson::SUCCESS;
  dom::element root;
  // The last argument lets simdjson copy the text into a padded buffer, since it reads past the
  // end and a string_view promises no room there.
  if (sized && parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
    if (!root.is_object()) return LineRewrite::not_an_object;
    bool has = false;
    dom::object top = root.get_object().value_unsafe();
    for (dom::key_value_pair kv : top)
      if (kv.key == key) {
        has = true;
        break;
      }
    if (!has) return LineRewrite::without_key;
    // write_dom may stop halfway, so the length is kept to cut off its partial output before the
    // general reader appends.
    const std::size_t mark = out.size();
    bool zero = false;
    // The text is searched for a negative zero only if an integer 0 was written, which spares
    // other lines the second scan.
    if (write_dom(root, out, 0, zero, key, value) && !(zero && json::may_hold_negative_zero(text)))
      return LineRewrite::rewritten;
    out.resize(mark);
  }
  auto v = json::parse(text);
  if (!v) return LineRewrite::not_json;
  if (!v->is_object()) return LineRewrite::not_an_object;
  auto it = v->find(key);
  if (it == v->end()) return LineRewrite::without_key;
  *it = std::string(value);
  json::dump_to(out, *v);
  return LineRewrite::rewritten;
}

std::optional<Json> parse_line(std::string_view text) { return json::parse_fast(text); }

}  // namespace quilm::history::extract
