#include "workspace/search_scan.h"

#include <array>
#include <bit>
#include <cstring>

#include "core/text.h"

namespace quilm::files::search_scan {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// `needle` is lower-case ASCII.
bool contains_ascii_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const char lo = needle[0];
  const char up = ascii_upper(lo);
  const size_t last = hay.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    if (hay[i] != lo && hay[i] != up) continue;
    size_t k = 1;
    for (; k < needle.size(); ++k) {
      char c = hay[i + k];
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
      if (c != needle[k]) break;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

// Whether a line already known to be valid UTF-8 matches.
bool line_matches(std::string_view line, bool line_ascii, const Needle& needle) {
  return (needle.ascii && line_ascii) ? contains_ascii_ci(line, needle.lower)
                                      : text::to_lower(line).find(needle.lower) != std::string::npos;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// How common each ASCII byte is in source code and prose, roughly: 255 the most common. Only the
// order matters; it picks the byte whose memchr stops least often.
constexpr std::array<unsigned char, 128> kByteRank = [] {
  std::array<unsigned char, 128> r{};
  for (auto& v : r) v = 40;  // control characters
  r['\t'] = 200;
  r['\r'] = 190;
  r[' '] = 255;
  const char* by_frequency = "etaoinsrhldcumfpgwybvkxjqz";
  for (int i = 0; by_frequency[i]; ++i) {
    r[size_t(by_frequency[i])] = (unsigned char)(245 - i * 4);
    r[size_t(by_frequency[i] - 32)] = (unsigned char)(175 - i * 3);
  }
  for (char d = '0'; d <= '9'; ++d) r[size_t(d)] = (unsigned char)(d <= '2' ? 190 : 175);
  const std::pair<char, unsigned char> punctuation[] = {
      {'.', 200}, {',', 195}, {'(', 190}, {')', 190},  {'"', 190}, {'_', 185}, {'=', 185}, {'/', 185},
      {'-', 185}, {';', 180}, {':', 180}, {'\'', 180}, {'{', 170}, {'}', 170}, {'>', 165}, {'[', 165},
      {']', 165}, {'*', 160}, {'<', 160}, {'#', 160},  {'&', 150}, {'+', 150}, {'!', 150}, {'\\', 145},
      {'@', 140}, {'$', 140}, {'|', 140}, {'?', 140},  {'%', 135}, {'`', 120}, {'^', 110}, {'~', 110}};
  for (auto [c, v] : punctuation) r[size_t(c)] = v;
  return r;
}();

// Newlines in [from, to), eight bytes at a time.
uint64_t count_newlines(const char* from, const char* to) {
  uint64_t n = 0;
  constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7Full;
  for (; from + 8 <= to; from += 8) {
    std::uint64_t w;
    std::memcpy(&w, from, 8);
    const std::uint64_t x = w ^ 0x0A0A0A0A0A0A0A0Aull;  // a zero byte where there was a newline
    const std::uint64_t y = ~(((x & lows) + lows) | x | lows);
    n += uint64_t(std::popcount(y));
  }
  for (; from < to; ++from) n += *from == '\n';
  return n;
}

size_t find_byte(std::string_view data, char c, size_t from) {
  if (from >= data.size()) return npos;
  const void* p = std::memchr(data.data() + from, c, data.size() - from);
  return p ? size_t(static_cast<const char*>(p) - data.data()) : npos;
}

}  // namespace

Needle make_needle(std::string_view trimmed_query) {
  Needle n;
  n.lower = text::to_lower(trimmed_query);
  n.ascii = is_ascii(n.lower);
  if (!n.ascii || n.lower.empty()) return n;
  int best = 1 << 30;
  for (unsigned char c : n.lower) {
    // A newline never lies inside a line; "i" and "k" also come from U+0130 and U+212A.
    if (c == '\n' || c == 'i' || c == 'k') continue;
    const char up = ascii_upper(char(c));
    // Two memchr scans for a letter: its rank counts a little more.
    const int cost = std::max(kByteRank[c], kByteRank[size_t(up)]) + (up != char(c) ? 8 : 0);
    if (cost < best) {
      best = cost;
      n.anchor = c;
    }
  }
  return n;
}

std::vector<LineHit> scan_lines(std::string_view data, const Needle& needle, size_t room) {
  std::vector<LineHit> hits;
  uint64_t line_no = 0;
  size_t pos = 0;
  while (pos < data.size() && hits.size() < room) {
    const size_t nl = find_byte(data, '\n', pos);
    const size_t end = nl == npos ? data.size() : nl;
    const std::string_view line = without_cr(data.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    const bool ascii = is_ascii(line);
    if (!ascii && !text::is_valid_utf8(line)) break;
    if (line_matches(line, ascii, needle)) hits.push_back({line_no, line});
  }
  return hits;
}

std::vector<LineHit> scan_candidates(std::string_view data, const Needle& needle, size_t room) {
  std::vector<LineHit> hits;
  if (!needle.anchor) return scan_lines(data, needle, room);
  const char lo = char(*needle.anchor);
  const char up = ascii_upper(lo);
  size_t next_lo = find_byte(data, lo, 0);
  size_t next_up = up == lo ? npos : find_byte(data, up, 0);
  size_t valid_to = 0;    // [0, valid_to) is valid UTF-8
  size_t counted_to = 0;  // newlines in [0, counted_to) ...
  uint64_t newlines = 0;  // ... are these
  while (hits.size() < room) {
    const size_t at = std::min(next_lo, next_up);
    if (at == npos) break;
    // The candidate's line: after the last newline before it, up to the next one.
    size_t start = valid_to;
    if (at > start) {
      const void* p = ::memrchr(data.data() + start, '\n', at - start);
      if (p) start = size_t(static_cast<const char*>(p) - data.data()) + 1;
    }
    const size_t nl = find_byte(data, '\n', at);
    const size_t end = nl == npos ? data.size() : nl;
    // Reading stops at the first line that is not UTF-8, so every line up to this one must be.
    // Newlines never lie inside a character, so the bytes can be checked in pieces.
    if (!text::is_valid_utf8(data.substr(valid_to, end - valid_to))) break;
    valid_to = end;
    const std::string_view line = without_cr(data.substr(start, end - start));
    if (line_matches(line, is_ascii(line), needle)) {
      newlines += count_newlines(data.data() + counted_to, data.data() + start);
      counted_to = start;
      hits.push_back({newlines + 1, line});
    }
    if (end == data.size()) break;
    const size_t next = end + 1;
    if (next_lo < next) next_lo = find_byte(data, lo, next);
    if (next_up < next) next_up = up == lo ? npos : find_byte(data, up, next);
  }
  return hits;
}

std::vector<LineHit> scan(std::string_view data, const Needle& needle, size_t room) {
  return needle.anchor ? scan_candidates(data, needle, room) : scan_lines(data, needle, room);
}

}  // namespace quilm::files::search_scan
