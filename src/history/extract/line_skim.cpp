#include "history/extract/line_skim.h"

#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include "history/extract/number_grammar.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quilm::history::extract::skim {

namespace {

bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
// The letters of the escapes taken (a "\u" is left out, with what is not an escape).
bool escape_letter(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

#if defined(__x86_64__)
// What a block of bytes holds, a bit per byte: quotes, backslashes and control characters; bytes
// that are not ASCII.
struct Block {
  std::uint64_t hits, high;
};

// Whether the block at `at` holds a hit; then `out` is its place. `wide` is set when a byte before
// it is not ASCII.
[[gnu::always_inline]] inline bool ends(const Block& b, std::size_t at, std::size_t& out, bool& wide) {
  if (b.hits == 0) {
    wide = wide || b.high != 0;
    return false;
  }
  const auto k = static_cast<unsigned>(__builtin_ctzll(b.hits));
  wide = wide || (b.high & ((std::uint64_t{1} << k) - 1)) != 0;
  out = at + k;
  return true;
}

[[gnu::always_inline]] inline Block block_sse2(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
  return {static_cast<unsigned>(_mm_movemask_epi8(hit)), static_cast<unsigned>(_mm_movemask_epi8(x))};
}

// A 16-byte table in each lane.
struct Lanes {
  alignas(64) char bytes[64];
};
constexpr Lanes lanes(const std::array<char, 16>& t) {
  Lanes out{};
  for (std::size_t i = 0; i < 64; ++i) out.bytes[i] = t[i % 16];
  return out;
}

// The error classes (four-byte overlong forms and leads beyond U+10FFFF followed by 0x80..0x8F
// share a bit: their other halves tell them apart).
constexpr char kShort = 1 << 0, kLong = 1 << 1, kOverlong3 = 1 << 2, kLarge = 1 << 3, kSurrogate = 1 << 4,
               kOverlong2 = 1 << 5, kLarge1000 = 1 << 6, kOverlong4 = 1 << 6;
constexpr char kTwoConts = static_cast<char>(1 << 7);
constexpr char kCarry = kShort | kLong | kTwoConts;
// By the high half of the byte before.
constexpr Lanes kHigh1 = lanes({kLong, kLong, kLong, kLong, kLong, kLong, kLong, kLong, kTwoConts, kTwoConts,
                                kTwoConts, kTwoConts, kShort | kOverlong2, kShort,
                                kShort | kOverlong3 | kSurrogate, kShort | kLarge | kLarge1000 | kOverlong4});
// By the low half of the byte before.
constexpr char kCarryLarge = kCarry | kLarge | kLarge1000;
constexpr Lanes kLow1 =
    lanes({kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
           kCarry | kLarge, kCarryLarge, kCarryLarge, kCarryLarge, kCarryLarge, kCarryLarge, kCarryLarge,
           kCarryLarge, kCarryLarge, kCarryLarge | kSurrogate, kCarryLarge, kCarryLarge});
// By the high half of the byte itself.
constexpr Lanes kHigh2 =
    lanes({kShort, kShort, kShort, kShort, kShort, kShort, kShort, kShort,
           kLong | kOverlong2 | kTwoConts | kOverlong3 | kLarge1000 | kOverlong4,
           kLong | kOverlong2 | kTwoConts | kOverlong3 | kLarge,
           kLong | kOverlong2 | kTwoConts | kSurrogate | kLarge,
           kLong | kOverlong2 | kTwoConts | kSurrogate | kLarge, kShort, kShort, kShort, kShort});

// UTF-8 checked 64 bytes at a time, beside the search for a string's end: each byte against the
// one before it, by three table lookups of their halves (an error class a bit, set in all three
// only where that pair of bytes is wrong), and the bytes that must continue a three- or four-byte
// character. The block before is `prev` (zeros before the first one, as the ASCII bytes before a
// string's body are to this check); bytes from the string's end on are zeros too, so that a
// character cut short by the end is found wrong in the block that holds it.
struct Utf8Check {
  __m512i high1, low1, high2, nibble, top, lead3, lead4, words_up;
};

// A constant in a register that the compiler takes as a value it cannot make again, so that it is
// made once per string rather than in each block.
[[gnu::target("avx512bw")]] inline __m512i held(__m512i v) {
  asm("" : "+v"(v));
  return v;
}
[[gnu::target("avx512bw")]] inline __m512i held(const Lanes& l) { return held(_mm512_load_si512(l.bytes)); }
[[gnu::target("avx512bw")]] inline __m512i held(char c) { return held(_mm512_set1_epi8(c)); }

// The error bits of block `x` after block `prev` (zero where it is valid UTF-8). `carry` gives the
// bytes of `x` that must continue a character led in `prev`, and is set to those of the next block.
// (Shifts by a count rather than by an immediate, which builds without optimisation take too.)
[[gnu::target("avx512bw")]] inline __m512i utf8_errors(const Utf8Check& t, __m512i x, __m512i prev,
                                                       std::uint64_t& carry) {
  // The byte before each byte: each 8-byte word shifted up, with the top byte of the word before
  // it (the last word of `prev` before the first).
  const __m512i before = _mm512_permutex2var_epi64(x, t.words_up, prev);
  const __m512i prev1 =
      _mm512_or_si512(_mm512_maskz_slli_epi64(0xff, x, 8), _mm512_maskz_srli_epi64(0xff, before, 56));
  const __m512i high_of_prev1 = _mm512_and_si512(_mm512_maskz_srli_epi16(~0u, prev1, 4), t.nibble);
  const __m512i high_of_x = _mm512_and_si512(_mm512_maskz_srli_epi16(~0u, x, 4), t.nibble);
  const __m512i pairs =
      _mm512_and_si512(_mm512_and_si512(_mm512_shuffle_epi8(t.high1, high_of_prev1),
                                        _mm512_shuffle_epi8(t.low1, _mm512_and_si512(prev1, t.nibble))),
                       _mm512_shuffle_epi8(t.high2, high_of_x));
  // Two bytes after a lead of three, and two and three bytes after a lead of four, a byte and the
  // one before it must both continue: the pair's "two continuations" bit is wanted there.
  const std::uint64_t three = _mm512_cmpge_epu8_mask(x, t.lead3);
  const std::uint64_t four = _mm512_cmpge_epu8_mask(x, t.lead4);
  const std::uint64_t continues = three << 2 | four << 3 | carry;
  carry = three >> 62 | four >> 61;
  return _mm512_xor_si512(pairs, _mm512_maskz_mov_epi8(continues, t.top));
}

[[gnu::always_inline]] inline std::uint64_t low_bits(unsigned k) {
  return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
}

// The closing quote of the string whose body starts at `i`, 64 bytes at a time, the last block read
// masked (which reads nothing past `n`); `n` when the string is refused: it has no end before `n`,
// holds a control character, an escape that is not one or (in a key) any escape, or is not UTF-8.
// The body is checked as UTF-8 as a whole, its escapes included: they are ASCII, so it is UTF-8
// exactly when each run between them is. `escaped` is set when it holds an escape.
[[gnu::target("avx512bw")]] std::size_t string_end_avx512(const char* s, std::size_t i, std::size_t n,
                                                          bool key, bool& escaped) {
  const Utf8Check check{held(kHigh1),
                        held(kLow1),
                        held(kHigh2),
                        held(0x0f),
                        held(static_cast<char>(0x80)),
                        held(static_cast<char>(0xe0)),
                        held(static_cast<char>(0xf0)),
                        held(_mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 15))};
  const __m512i backslash = held('\\'), bit1 = held(2), quote_or_control = held(0x21);
  __m512i prev = _mm512_setzero_si512(), errors = _mm512_setzero_si512();
  bool prev_wide = false;
  std::uint64_t carry = 0;
  std::uint64_t passed = 0;  // the byte an escape at the end of the block before stands for
  for (;; i += 64) {
    const bool whole = i + 64 <= n;
    if (!whole && i >= n) return n;
    const std::uint64_t valid = whole ? ~std::uint64_t{0} : low_bits(static_cast<unsigned>(n - i));
    __m512i x = _mm512_maskz_loadu_epi8(valid, s + i);
    // (Quotes and control characters are the bytes below 0x21 once bit 1 is flipped.)
    std::uint64_t hits = (_mm512_cmplt_epu8_mask(_mm512_xor_si512(x, bit1), quote_or_control) |
                          _mm512_cmpeq_epi8_mask(x, backslash)) &
                         valid & ~passed;
    const std::uint64_t high = _mm512_movepi8_mask(x);
    if (hits == 0) {
      if (!whole) return n;
      if (prev_wide || high != 0) errors = _mm512_or_si512(errors, utf8_errors(check, x, prev, carry));
      prev = x;
      prev_wide = high != 0;
      passed = 0;
      continue;
    }
    passed = 0;
    // The hits in order: escapes are passed over, the first quote ends the string.
    std::size_t end = n;
    do {
      const auto k = static_cast<unsigned>(__builtin_ctzll(hits));
      const std::size_t at = i + k;
      if (s[at] == '"') {
        end = at;
        break;
      }
      if (s[at] != '\\' || key || at + 1 >= n || !escape_letter(s[at + 1])) return n;
      escaped = true;
      // (The escape's second byte may be the next block's first.)
      if (k == 63) passed = 1;
      hits &= ~low_bits(k + 2);
    } while (hits != 0);
    if (end == n) {
      if (!whole) return n;
      if (prev_wide || high != 0) errors = _mm512_or_si512(errors, utf8_errors(check, x, prev, carry));
      prev = x;
      prev_wide = high != 0;
      continue;
    }
    const std::uint64_t inside = low_bits(static_cast<unsigned>(end - i));
    if (prev_wide || (high & inside) != 0) {
      x = _mm512_maskz_mov_epi8(inside, x);
      errors = _mm512_or_si512(errors, utf8_errors(check, x, prev, carry));
    }
    return _mm512_test_epi8_mask(errors, errors) != 0 ? n : end;
  }
}

// (Set while the program's statics are made, perhaps before the compiler's own feature table is.)
const bool kAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw") != 0;
}();
// Whether the 64-byte scan is taken (see `use_wide_scan`).
std::atomic<bool> g_wide_scan{kAvx512};
#endif

// The first place from `i` on that holds a quote, a backslash or a control character; `n` when
// none does. `wide` is set when a byte before it is not ASCII.
[[gnu::always_inline]] inline std::size_t find_special(const char* s, std::size_t i, std::size_t n,
                                                       bool& wide) {
#if defined(__x86_64__)
  std::size_t out = n;
  for (; i + 16 <= n; i += 16)
    if (ends(block_sse2(s + i), i, out, wide)) return out;
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (special(c)) return i;
    wide = wide || c >= 0x80;
  }
  return n;
}

// `string_end_avx512` 16 bytes at a time, the UTF-8 of a body that is not all ASCII checked once
// its end is found.
std::size_t string_end_sse2(const char* s, std::size_t i, std::size_t n, bool key, bool& escaped) {
  const std::size_t start = i;
  bool wide = false;
  for (;;) {
    i = find_special(s, i, n, wide);
    if (i >= n) return n;
    if (s[i] == '"') break;
    if (s[i] != '\\' || key || i + 1 >= n || !escape_letter(s[i + 1])) return n;
    escaped = true;
    i += 2;
  }
  return wide && !simdjson::validate_utf8(s + start, i - start) ? n : i;
}

// The closing quote of the string whose body starts at `i` (see `string_end_avx512`).
[[gnu::always_inline]] inline std::size_t string_end(const char* s, std::size_t i, std::size_t n, bool key,
                                                     bool& escaped) {
#if defined(__x86_64__)
  if (g_wide_scan.load(std::memory_order_relaxed)) {
    if (i + 16 <= n) {
      // (Most strings are short: their end is in the first block, read here. Where it holds other
      // bytes, the vector search reads it again, checking UTF-8 as it goes.)
      const Block first = block_sse2(s + i);
      if (first.hits != 0) {
        const auto k = static_cast<unsigned>(__builtin_ctzll(first.hits));
        if (s[i + k] == '"' && (first.high & ((std::uint64_t{1} << k) - 1)) == 0) return i + k;
      } else if (first.high == 0) {
        i += 16;
      }
    }
    return string_end_avx512(s, i, n, key, escaped);
  }
#endif
  return string_end_sse2(s, i, n, key, escaped);
}

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// What the trim of a line takes off its ends, but the line feed that ends it.
bool line_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r' && c != '\n'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Tape::read_string(std::size_t& p, bool key) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = p + 1;
  bool escaped = false;
  // Outside strings every byte of an accepted line is ASCII: the line is valid UTF-8 when each
  // string that holds other bytes is.
  const std::size_t i = string_end(s, start, n, key, escaped);
  if (i >= n) return false;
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
  const NumberSpan num = number_span(s, text_.size(), p);
  // (Exponents of two digits with at most 18 digits before them stay far inside a double's range.)
  if (!num.ok || num.exponent_digits > 2 || num.digits > 18) return false;
  const bool negative = s[p] == '-';
  const std::size_t first = num.first, i = num.end;
  const bool integer = num.integral;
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

bool use_wide_scan(bool on) {
#if defined(__x86_64__)
  return g_wide_scan.exchange(on && kAvx512);
#else
  (void)on;
  return false;
#endif
}

bool Tape::parse(std::string_view text) { return parse_root(text, false) != std::string_view::npos; }

std::optional<Tape::Line> Tape::parse_line(std::string_view bytes) {
  std::size_t lead = 0;
  while (lead < bytes.size() && line_space(bytes[lead])) ++lead;
  if (lead >= bytes.size() || bytes[lead] != '{') return std::nullopt;
  const std::size_t size = parse_root(bytes.substr(lead), true);
  if (size == std::string_view::npos) return std::nullopt;
  std::size_t p = lead + size;
  while (p < bytes.size() && line_space(bytes[p])) ++p;
  if (p >= bytes.size() || bytes[p] != '\n') return std::nullopt;
  text_ = text_.substr(0, size);
  let_go_of_decoded(size);  // (nothing is decoded yet)
  return Line{text_, p};
}

void Tape::let_go_of_decoded(std::size_t line_size) {
  constexpr std::size_t kKeptCapacity = 1024 * 1024;
  if (decoded_.capacity() > kKeptCapacity && line_size <= kKeptCapacity) std::string().swap(decoded_);
}

std::size_t Tape::parse_root(std::string_view text, bool one_line) {
  constexpr std::size_t kRefused = std::string_view::npos;
  text_ = text;
  nodes_.clear();
  reserved_ = false;
  quoted_type_ = false;
  // (Within one line of several, the line's own size is known only at its end: see `parse_line`.)
  if (!one_line) let_go_of_decoded(text.size());
  const char* s = text.data();
  const std::size_t n = text.size();
  if (n >= std::numeric_limits<std::uint32_t>::max()) return kRefused;
  std::uint32_t open[kMostDepth];
  int depth = 0;
  std::size_t p = 0;
  // (Within one line of several, a line feed is not space: no line has one.)
  auto skip_space = [&] {
    while (p < n && space(s[p]) && !(one_line && s[p] == '\n')) ++p;
  };
  skip_space();
  if (p >= n || s[p] != '{') return kRefused;
  // Each step reads one value (or, in an object, one key and its value) and what closes after it.
  bool want_key = false;
  for (;;) {
    skip_space();
    if (p >= n) return kRefused;
    if (want_key) {
      if (s[p] != '"' || !read_string(p, true)) return kRefused;
      skip_space();
      if (p >= n || s[p] != ':') return kRefused;
      ++p;
      skip_space();
      if (p >= n) return kRefused;
    }
    const char c = s[p];
    if (c == '{' || c == '[') {
      if (depth >= kMostDepth) return kRefused;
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
      if (!read_string(p, false)) return kRefused;
    } else if (c == '-' || digit(c)) {
      if (!read_number(p)) return kRefused;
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
        return kRefused;
      }
      nodes_.push_back(node);
    }
    // After a value: commas go on to the next, closing brackets end their containers.
    for (;;) {
      if (depth == 0) {
        if (one_line) return p;
        skip_space();
        return p == n ? p : kRefused;
      }
      skip_space();
      if (p >= n) return kRefused;
      const Node& top = nodes_[open[depth - 1]];
      const bool object = top.type == Type::OBJECT;
      if (s[p] == ',') {
        ++p;
        want_key = object;
        break;
      }
      if (s[p] != (object ? '}' : ']')) return kRefused;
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
