#include "history/extract/line_skim.h"

#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quilm::history::extract::skim {

namespace {

bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

#if defined(__x86_64__)
// `find_special` 64 bytes at a time, the last block read masked (which reads nothing past `n`).
[[gnu::target("avx512bw")]] inline __mmask64 hits_avx512(__m512i x, __mmask64& high) {
  high |= _mm512_movepi8_mask(x);
  return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('"')) |
         _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\\')) |
         _mm512_cmplt_epu8_mask(x, _mm512_set1_epi8(0x20));
}

[[gnu::target("avx512bw")]] std::size_t find_special_avx512(const char* s, std::size_t i, std::size_t n,
                                                            bool& wide) {
  __mmask64 high = 0;
  for (; i + 64 <= n; i += 64)
    if (const __mmask64 m = hits_avx512(_mm512_loadu_si512(s + i), high)) {
      wide = wide || high != 0;
      return i + static_cast<std::size_t>(__builtin_ctzll(m));
    }
  if (i < n) {
    const __mmask64 valid = (std::uint64_t{1} << (n - i)) - 1;
    if (const __mmask64 m = hits_avx512(_mm512_maskz_loadu_epi8(valid, s + i), high) & valid) {
      wide = wide || high != 0;
      return i + static_cast<std::size_t>(__builtin_ctzll(m));
    }
  }
  wide = wide || high != 0;
  return n;
}

const bool kAvx512 = __builtin_cpu_supports("avx512bw");
#endif

#if defined(__x86_64__)
// The places of quotes, backslashes and control characters among the 16 bytes at p, as bits; `high`
// gathers their top bits.
[[gnu::always_inline]] inline unsigned hits_sse2(const char* p, __m128i& high) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  high = _mm_or_si128(high, x);
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first place from `i` on that holds a quote, a backslash or a control character; `n` when
// none does. `wide` is set when a byte before it (or a few after, in its block) is not ASCII.
[[gnu::always_inline]] inline std::size_t find_special(const char* s, std::size_t i, std::size_t n,
                                                       bool& wide) {
#if defined(__x86_64__)
  if (i + 16 <= n) {
    __m128i high = _mm_setzero_si128();
    auto found = [&](std::size_t at) {
      wide = wide || _mm_movemask_epi8(high) != 0;
      return at;
    };
    // (Most strings are short: their end is in the first block, read here.)
    if (unsigned m = hits_sse2(s + i, high)) return found(i + static_cast<std::size_t>(__builtin_ctz(m)));
    i += 16;
    if (kAvx512) {
      found(0);
      return find_special_avx512(s, i, n, wide);
    }
    for (; i + 64 <= n; i += 64) {
      const unsigned a = hits_sse2(s + i, high), b = hits_sse2(s + i + 16, high),
                     c = hits_sse2(s + i + 32, high), d = hits_sse2(s + i + 48, high);
      if ((a | b | c | d) == 0) continue;
      const std::uint64_t all =
          a | (std::uint64_t{b} << 16) | (std::uint64_t{c} << 32) | (std::uint64_t{d} << 48);
      return found(i + static_cast<std::size_t>(__builtin_ctzll(all)));
    }
    for (; i + 16 <= n; i += 16)
      if (unsigned m = hits_sse2(s + i, high)) return found(i + static_cast<std::size_t>(__builtin_ctz(m)));
    found(0);
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    wide = wide || c >= 0x80;
    if (special(c)) return i;
  }
  return n;
}

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Tape::read_string(std::size_t& p, bool key) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = p + 1;
  std::size_t i = start;
  bool escaped = false, wide = false;
  for (;;) {
    i = find_special(s, i, n, wide);
    if (i >= n) return false;
    const char c = s[i];
    if (c == '"') break;
    if (c != '\\' || key || i + 1 >= n) return false;
    // (Only "\u" and what is not an escape are left out.)
    if (std::string_view("\"\\/bfnrt").find(s[i + 1]) == std::string_view::npos) return false;
    escaped = true;
    i += 2;
  }
  // Outside strings every byte of an accepted line is ASCII: the line is valid UTF-8 when each
  // string that holds other bytes is.
  if (wide && !simdjson::validate_utf8(s + start, i - start)) return false;
  // (A quote inside a string is an escaped one.)
  const std::size_t size = i - start;
  if (size >= 4 && std::memcmp(s + i - 4, "type", 4) == 0 && (size == 4 || s[i - 5] == '"'))
    quoted_type_ = true;
  Node& node = nodes_.emplace_back();
  node.type = Type::STRING;
  node.set_bytes(start, size);
  node.escaped = escaped;
  node.next = static_cast<std::uint32_t>(nodes_.size());
  p = i + 1;
  return true;
}

bool Tape::read_number(std::size_t& p) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = p;
  const bool negative = s[i] == '-';
  if (negative) ++i;
  const std::size_t first = i;
  if (i >= n || !digit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && digit(s[i])) ++i;
  }
  std::size_t digits = i - first;
  bool integer = true;
  if (i < n && s[i] == '.') {
    integer = false;
    const std::size_t f = ++i;
    while (i < n && digit(s[i])) ++i;
    if (i == f) return false;
    digits += i - f;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t e = i;
    while (i < n && digit(s[i])) ++i;
    // (Exponents of two digits with at most 18 digits before them stay far inside a double's range.)
    if (i == e || i - e > 2) return false;
  }
  if (digits > 18) return false;
  Node node;
  node.next = static_cast<std::uint32_t>(nodes_.size() + 1);
  if (integer) {
    std::int64_t v = 0;
    for (std::size_t k = first; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (negative && v == 0) return false;  // a -0, which readers tell apart from 0
    node.type = Type::INT64;
    node.value = static_cast<std::uint64_t>(negative ? -v : v);
  } else {
    node.type = Type::DOUBLE;
  }
  nodes_.push_back(node);
  p = i;
  return true;
}

bool Tape::parse(std::string_view text) {
  text_ = text;
  nodes_.clear();
  reserved_ = false;
  quoted_type_ = false;
  constexpr std::size_t kKeptCapacity = 1024 * 1024;
  if (decoded_.capacity() > kKeptCapacity && text.size() <= kKeptCapacity) std::string().swap(decoded_);
  const char* s = text.data();
  const std::size_t n = text.size();
  if (n >= std::numeric_limits<std::uint32_t>::max()) return false;
  std::uint32_t open[kMostDepth];
  int depth = 0;
  std::size_t p = 0;
  auto skip_space = [&] {
    while (p < n && space(s[p])) ++p;
  };
  skip_space();
  if (p >= n || s[p] != '{') return false;
  // Each step reads one value (or, in an object, one key and its value) and what closes after it.
  bool want_key = false;
  for (;;) {
    skip_space();
    if (p >= n) return false;
    if (want_key) {
      if (s[p] != '"' || !read_string(p, true)) return false;
      skip_space();
      if (p >= n || s[p] != ':') return false;
      ++p;
      skip_space();
      if (p >= n) return false;
    }
    const char c = s[p];
    if (c == '{' || c == '[') {
      if (depth >= kMostDepth) return false;
      Node node;
      node.type = c == '{' ? Type::OBJECT : Type::ARRAY;
      open[depth++] = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(node);
      ++p;
      skip_space();
      if (p < n && s[p] == (c == '{' ? '}' : ']')) {
        ++p;
        nodes_[open[--depth]].next = static_cast<std::uint32_t>(nodes_.size());
      } else {
        want_key = c == '{';
        continue;
      }
    } else if (c == '"') {
      if (!read_string(p, false)) return false;
    } else if (c == '-' || digit(c)) {
      if (!read_number(p)) return false;
    } else {
      Node node;
      node.next = static_cast<std::uint32_t>(nodes_.size() + 1);
      const std::string_view rest = text.substr(p);
      if (rest.starts_with("true")) {
        node.type = Type::BOOL;
        node.value = 1;
        p += 4;
      } else if (rest.starts_with("false")) {
        node.type = Type::BOOL;
        p += 5;
      } else if (rest.starts_with("null")) {
        node.type = Type::NULL_VALUE;
        p += 4;
      } else {
        return false;
      }
      nodes_.push_back(node);
    }
    // After a value: commas go on to the next, closing brackets end their containers.
    for (;;) {
      if (depth == 0) {
        skip_space();
        return p == n;
      }
      skip_space();
      if (p >= n) return false;
      const Node& top = nodes_[open[depth - 1]];
      const bool object = top.type == Type::OBJECT;
      if (s[p] == ',') {
        ++p;
        want_key = object;
        break;
      }
      if (s[p] != (object ? '}' : ']')) return false;
      ++p;
      nodes_[open[--depth]].next = static_cast<std::uint32_t>(nodes_.size());
    }
  }
}

std::string_view Tape::string_decoded(std::uint32_t at) {
  // Decoded strings are no longer than their bytes in the line, and each is decoded once: room for
  // the whole line keeps the views given out before valid.
  if (!reserved_) {
    decoded_.clear();
    decoded_.reserve(text_.size());
    reserved_ = true;
  }
  Node& node = nodes_[at];
  const std::string_view raw = text_.substr(node.begin(), node.size());
  const std::size_t begin = decoded_.size();
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t b = raw.find('\\', i);
    if (b == std::string_view::npos) {
      decoded_.append(raw.substr(i));
      break;
    }
    decoded_.append(raw.substr(i, b - i));
    // '"', '\\' and '/' stand for themselves.
    constexpr std::string_view kLetters = "bfnrt", kMeant = "\b\f\n\r\t";
    char c = raw[b + 1];
    if (const std::size_t k = kLetters.find(c); k != std::string_view::npos) c = kMeant[k];
    decoded_.push_back(c);
    i = b + 2;
  }
  node.set_bytes(begin, decoded_.size() - begin);
  node.escaped = false;
  node.decoded = true;
  return std::string_view(decoded_).substr(node.begin(), node.size());
}

}  // namespace quilm::history::extract::skim
