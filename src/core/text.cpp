/*
 * Decodes, checks, cuts, trims and re-cases UTF-8 text held in plain byte strings. Decoding rests
 * on sequence_length, which reports a valid length or the negative length of a broken prefix; the
 * validity check, the lossy repair and next_code_point build on it, and trimming and counting step
 * through next_code_point. The cut and trim functions return views into the caller's bytes, which
 * must outlive the result. Case mapping goes through ICU once broken input has been repaired.
 */
#include "core/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace quilm::text {
namespace {

// Length of the valid sequence starting at s[i], or the length of the maximal invalid prefix
// (negative) that one U+FFFD replaces, following the Unicode "maximal subpart" practice.
int sequence_length(std::string_view s, size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could start only overlong forms, and F5 and above would exceed U+10FFFF, so these
  // fall to the final branch along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // The second byte has a narrower range after four lead bytes: below A0 after E0, or below 90
    // after F0, the form is overlong; above 9F after ED lie the surrogates; above 8F after F4 lies
    // what is beyond U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    // A cut-off E2 82 gives -2 here. The offending byte is not counted below, so E2 41 gives -1
    // and 41 is read afresh.
    if (j >= s.size()) return -static_cast<int>(j - i);
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) return -static_cast<int>(j - i);
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return need + 1;
}

}  // namespace

// Needs i < s.size(), as the first byte is read unchecked. A broken E2 82 takes two calls and
// gives two U+FFFD, where from_utf8_lossy writes one.
char32_t next_code_point(std::string_view s, size_t& i) {
  char32_t cp = 0;
  int n = sequence_length(s, i, &cp);
  if (n < 0) {
    i += 1;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return cp;
}

// The size of the value picks one to four bytes: U+20AC is below 0x10000, so its bits split into
// 2, 02 and 2C and come out as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII, eight bytes at a time: most of what agents print.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int n = sequence_length(s, i, &cp);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // run marks the start of valid bytes not yet copied, so they go out in one append when a broken
  // part or the end is reached.
  size_t i = 0, run = 0;
  while (i < s.size()) {
    char32_t cp;
    int n = sequence_length(s, i, &cp);
    if (n > 0) {
      i += static_cast<size_t>(n);
      continue;
    }
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += static_cast<size_t>(-n);
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For 61 C3 A9 and a limit of 2, end falls from 2 to 1.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view tail_at_char_boundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = s.size() - max_bytes;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    char32_t cp = next_code_point(s, j);
    if (!is_white_space(cp)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to a possible lead byte. The decode must
    // then stop exactly at end, or the tail is malformed and stays.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t j = start;
    char32_t cp = next_code_point(s, j);
    if (j != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

namespace {
std::string change_case(std::string_view s, bool lower) {
  // ICU needs valid UTF-8 to map; invalid bytes are replaced first.
  std::string src = is_valid_utf8(s) ? std::string(s) : from_utf8_lossy(s);
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  if (U_FAILURE(err)) return src;
  // Mapping can lengthen the text: U+0390 takes 2 bytes and its upper case 6. On overflow ICU
  // reports the length needed, and the second attempt uses exactly that.
  std::string out(src.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls do nothing when err already holds a failure, so it is cleared for each attempt.
    err = U_ZERO_ERROR;
    int32_t n = lower ? ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                             src.data(), static_cast<int32_t>(src.size()), &err)
                      : ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                             src.data(), static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) return src;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return src;
}
}  // namespace

std::string to_lower(std::string_view s) { return change_case(s, true); }
std::string to_upper(std::string_view s) { return change_case(s, false); }

// Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

std::string_view first_code_points(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  return s.substr(0, i);
}

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace quilm::text
