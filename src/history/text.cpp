/*
 * Reads stored conversation data: it flattens JSON message content to plain text, strips tagged
 * blocks set around what a user typed, judges whether text can serve as a title, parses timestamps
 * and compares paths. Unusable input shows in the return value. No state is shared between calls
 * except the position a PathComponents keeps. Several functions return views into their argument,
 * so the caller's text must outlive the result. The date sum rests on Checked, the path tests on
 * PathComponents, and frame removal on the same frame_hash that complete_frame_hash returns.
 */
#include "history/text.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "core/ids.h"
#include "core/text.h"

namespace quilm::history {

namespace {

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The pointer refers to the string inside obj and lasts only as long as obj stays alive and
// unchanged. A missing key and a value of another type both give null.
const std::string* string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A whole text as a decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s, bool allow_minus) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-' && !allow_minus) return std::nullopt;
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication so that v * 10 + 9 still fits in 64 unsigned bits. The
    // bound is 922337203685477580, and the check after the addition catches the last digit.
    if (v > (std::uint64_t{1} << 63) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > (std::uint64_t{1} << 63)) return std::nullopt;
  }
  // The loop lets v reach 2^63, which fits only with a minus sign: -9223372036854775808 parses,
  // 9223372036854775808 does not.
  if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  // Negated while unsigned, because for v = 2^63 the signed negation would overflow.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// Checked arithmetic for the civil-date sum: any overflow makes the timestamp unreadable.
struct Checked {
  std::int64_t v;
  // Once false it stays false through every operator, so a long sum needs a single test at its
  // end.
  bool ok = true;
};
Checked operator+(Checked a, Checked b) {
  Checked r{0, a.ok && b.ok};
  if (__builtin_add_overflow(a.v, b.v, &r.v)) r.ok = false;
  return r;
}
Checked operator-(Checked a, Checked b) {
  Checked r{0, a.ok && b.ok};
  if (__builtin_sub_overflow(a.v, b.v, &r.v)) r.ok = false;
  return r;
}
Checked operator*(Checked a, Checked b) {
  Checked r{0, a.ok && b.ok};
  if (__builtin_mul_overflow(a.v, b.v, &r.v)) r.ok = false;
  return r;
}
// Divides toward zero and expects a nonzero d. A failed operand skips the division and stays
// failed.
Checked cdiv(Checked a, std::int64_t d) { return {a.ok ? a.v / d : 0, a.ok}; }
Checked cmod(Checked a, std::int64_t d) { return {a.ok ? a.v % d : 0, a.ok}; }
// Rounds toward minus infinity where plain division rounds toward zero: -1 / 400 is 0 with
// remainder -1, so q drops to -1. The date sum needs this to keep the year within its era in
// 0..399 for years before 0.
Checked floor_div(Checked a, std::int64_t d) {
  if (!a.ok) return a;
  std::int64_t q = a.v / d;
  if ((a.v % d != 0) && ((a.v < 0) != (d < 0))) --q;
  return {q, true};
}

// Splits `s` at `sep` into at most `N` leading pieces (the rest is ignored); the count found.
template <std::size_t N>
std::size_t split_n(std::string_view s, char sep, std::array<std::string_view, N>& out) {
  // Empty pieces count: "10:" gives "10" and "", and an empty text gives one empty piece. With N =
  // 3, "a-b-c-d" gives a, b and c.
  std::size_t n = 0, start = 0;
  while (n < N) {
    std::size_t e = s.find(sep, start);
    out[n++] = s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  return n;
}

}  // namespace

// A null pointer or a value of another shape gives an empty string. Pieces of an array are joined
// with nothing between them, so any spacing must come from the pieces.
std::string content_text(const Json* value) {
  if (!value) return {};
  const Json& v = *value;
  if (v.is_string()) return v.get_ref<const std::string&>();
  std::string out;
  if (v.is_array()) {
    for (const Json& e : v) {
      if (e.is_string()) {
        out += e.get_ref<const std::string&>();
        continue;
      }
      if (!e.is_object()) continue;
      auto t = e.find("type");
      // An element without a type counts as text. One whose type is not a string, or is another
      // word, is skipped even if it has a text member.
      bool texty = t == e.end() || (t->is_string() && t->get_ref<const std::string&>() == "text");
      if (!texty) continue;
      if (const std::string* s = string_member(e, "text")) out += *s;
    }
    return out;
  }
  if (v.is_object()) {
    auto parts = v.find("parts");
    // An array under "parts" settles the result even when it yields nothing; "text" is read only
    // when there is no such array.
    if (parts != v.end() && parts->is_array()) {
      for (const Json& p : *parts) {
        if (p.is_string())
          out += p.get_ref<const std::string&>();
        else if (p.is_object())
          if (const std::string* s = string_member(p, "text")) out += *s;
      }
      return out;
    }
    if (const std::string* s = string_member(v, "text")) return *s;
  }
  return out;
}

// Matches the bare tag only, so one with attributes is not found. The result is a trimmed view
// into text, ending at the first closing tag after the opening one. An empty pair gives an empty
// view, an unclosed tag gives nullopt.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag) {
  std::string open = "<";
  open.append(tag).push_back('>');
  std::size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(a + open.size());
  std::string close = "</";
  close.append(tag).push_back('>');
  std::size_t b = rest.find(close);
  if (b == std::string_view::npos) return std::nullopt;
  return text::trim(rest.substr(0, b));
}

// Removes at most one block, and only at the very start. With no such block, or an unclosed one,
// the text comes back with just its leading space trimmed.
std::string_view strip_leading_block(std::string_view text, std::string_view tag) {
  std::string_view s = text::trim_start(text);
  std::string open = "<";
  open.append(tag).push_back('>');
  if (!starts_with(s, open)) return s;
  std::string close = "</";
  close.append(tag).push_back('>');
  std::size_t b = s.find(close, open.size());
  if (b == std::string_view::npos) return s;
  return text::trim_start(s.substr(b + close.size()));
}

// Rebuilds the command line from its tags: a name of "/review" with args "src" gives "/review
// src". The command-message tag must be present, though its content is not used.
std::optional<std::string> slash_command_text(std::string_view text) {
  if (!tag_text(text, "command-message")) return std::nullopt;
  auto name = tag_text(text, "command-name");
  if (!name || !starts_with(*name, "/")) return std::nullopt;
  std::string out(*name);
  auto args = tag_text(text, "command-args");
  if (args && !args->empty()) {
    out.push_back(' ');
    out.append(*args);
  }
  return out;
}

// Peels known blocks off the front until the user's own words come first. Blocks further inside
// the text are left alone.
std::string strip_injected_instructions(std::string_view text) {
  std::string_view t = text::trim_start(text);
  if (auto slash = slash_command_text(t)) return std::move(*slash);
  static constexpr std::string_view kHeader = "# AGENTS.md instructions";
  static constexpr std::array<std::string_view, 6> kBlocks{
      "INSTRUCTIONS", "environment_context", "agents-instructions", "user_instructions",
      "skill",        "recommended_plugins"};
  // Blocks may follow one another in any order, so passes repeat until one removes nothing. Each
  // step can only shorten t, which guarantees an end.
  for (;;) {
    std::size_t before = t.size();
    if (starts_with(t, kHeader)) {
      std::string_view rest = text::trim_start(t.substr(kHeader.size()));
      // A "for ..." remark runs to the end of its line. Without a newline, rest still begins with
      // "for", the test below fails and the header stays.
      if (starts_with(rest, "for ")) {
        std::size_t nl = rest.find('\n', 4);
        if (nl != std::string_view::npos) rest = text::trim_start(rest.substr(nl + 1));
      }
      // The header goes only when its block follows, so a message that merely opens with the same
      // words keeps them. The loop below then removes the block in this pass.
      if (starts_with(rest, "<INSTRUCTIONS>")) t = rest;
    }
    for (std::string_view tag : kBlocks) {
      // The length test comes first because t[tag.size() + 1] is read afterwards. Requiring '>'
      // there keeps a longer tag name with the same beginning from matching.
      if (t.size() > tag.size() + 1 && t[0] == '<' && t.substr(1, tag.size()) == tag &&
          t[tag.size() + 1] == '>')
        t = strip_leading_block(t, tag);
    }
    if (t.size() == before) break;
  }
  std::string_view trimmed = text::trim_start(t);
  // Handled once, after the loop, so a listed block standing behind the image files is kept.
  if (starts_with(trimmed, "<image_files>"))
    t = strip_leading_block(t, "image_files");
  else
    t = trimmed;
  static constexpr std::string_view kQuery = "<user_query>";
  if (starts_with(t, kQuery)) {
    std::string_view rest = t.substr(kQuery.size());
    // Text after the closing tag is dropped. If the tag is missing, e is npos and substr keeps
    // everything to the end.
    std::size_t e = rest.find("</user_query>");
    return std::string(text::trim(rest.substr(0, e)));
  }
  return std::string(text::trim(t));
}

bool starts_with_ide_context(std::string_view text) {
  std::string_view t = text::trim_start(text);
  for (std::string_view p :
       {"<user_info>", "<system-reminder>", "<ide_selection>", "<opened_file>", "<workspace_path>"})
    if (starts_with(t, p)) return true;
  return false;
}

// n counts code points, not bytes, and is applied after trimming. The cut itself may leave a space
// at the end of the result.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string_view t = text::trim(text);
  std::size_t i = 0, count = 0;
  while (i < t.size() && count < n) {
    text::next_code_point(t, i);
    ++count;
  }
  return std::string(t.substr(0, i));
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.empty()) return std::nullopt;
  if (auto v = parse_i64(s, true)) {
    std::int64_t x = *v;
    // Magnitudes below 10^10 are taken as seconds, the rest as milliseconds: 1700000000 becomes
    // 1700000000000, which itself would pass unchanged. The bound also keeps the multiplication
    // from overflowing.
    if (x > -10000000000 && x < 10000000000) return x * 1000;
    return x;
  }
  std::size_t t = s.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = s.substr(0, t), time = s.substr(t + 1);

  std::array<std::string_view, 3> d{};
  if (split_n(date, '-', d) < 3) return std::nullopt;
  auto year = parse_i64(d[0], true), month = parse_i64(d[1], true), day = parse_i64(d[2], true);
  if (!year || !month || !day) return std::nullopt;

  // Finds where the zone begins. A minus is looked for only when there is no Z or plus, and from
  // the right: in "10:00:00-05:00" it is at index 8. With no zone the offset stays 0 and the time
  // counts as UTC.
  std::size_t zone = time.find_first_of("Z+");
  if (zone == std::string_view::npos) {
    std::size_t dash = time.rfind('-');
    if (dash != std::string_view::npos && dash != 0) zone = dash;
  }
  std::string_view clock = zone == std::string_view::npos ? time : time.substr(0, zone);
  std::string_view zone_text = zone == std::string_view::npos ? std::string_view{} : time.substr(zone);
  // The fraction is dropped, so results from date text are whole seconds. This must follow the
  // zone split, since cutting at the dot first would lose the zone.
  clock = clock.substr(0, clock.find('.'));
  std::array<std::string_view, 3> c{};
  std::size_t nc = split_n(clock, ':', c);
  if (nc < 2) return std::nullopt;
  auto hour = parse_i64(c[0], false), minute = parse_i64(c[1], false);
  // Seconds may be left out: "10:30" reads as 10:30:00.
  std::optional<std::int64_t> second = nc >= 3 ? parse_i64(c[2], false) : std::optional<std::int64_t>(0);
  if (!hour || !minute || !second) return std::nullopt;

  Checked offset{0};
  if (!zone_text.empty() && zone_text[0] != 'Z') {
    bool neg = zone_text[0] == '-';
    std::string_view rest = zone_text.substr(1);
    std::size_t colon = rest.find(':');
    auto oh = parse_i64(rest.substr(0, colon), false);
    std::optional<std::int64_t> om = colon == std::string_view::npos
                                         ? std::optional<std::int64_t>(0)
                                         : parse_i64(rest.substr(colon + 1), false);
    if (!oh || !om) return std::nullopt;
    // Offset in minutes east of UTC: "-05:30" gives 5 * 60 + 30 = 330, then -330. It is subtracted
    // below, so 10:00 at +02:00 becomes 08:00 UTC.
    offset = Checked{*oh} * Checked{60} + Checked{*om};
    if (neg) offset = Checked{0} - offset;
  }

  // Years are counted from March so that a leap day falls last. January and February therefore
  // belong to the year before: 2024-01-02 has y = 2023, era 5 and yoe 23.
  Checked y = Checked{*year} - Checked{*month < 3 ? 1 : 0};
  Checked era = floor_div(y, 400);
  Checked yoe = y - era * Checked{400};
  // Months since March: March gives 0, January 10, February 11.
  Checked m = cmod(Checked{*month} + Checked{9}, 12);
  // Days since 1970-01-01. For 2024-01-02: 730485 + 8395 + 5 - 0 + 306 + 2 - 719469 = 19724. The
  // last constant also absorbs the day of the month starting at 1, so 1970-01-01 comes to 0.
  Checked days = era * Checked{146097} + yoe * Checked{365} + cdiv(yoe, 4) - cdiv(yoe, 100) +
                 cdiv(Checked{153} * m + Checked{2}, 5) + Checked{*day} - Checked{719469};
  Checked ms = days * Checked{86400000} + Checked{*hour} * Checked{3600000} +
               Checked{*minute} * Checked{60000} + Checked{*second} * Checked{1000} - offset * Checked{60000};
  if (!ms.ok) return std::nullopt;
  return ms.v;
}

// Strings go through the text overload, and integers follow its rule for seconds and milliseconds.
// Fractional numbers and other types give nullopt.
std::optional<std::int64_t> parse_timestamp_ms(const Json& value) {
  if (value.is_string()) return parse_timestamp_ms(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_number_integer()) {
    std::int64_t x = 0;
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      // Checked before the cast, as a larger value would turn negative.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      x = static_cast<std::int64_t>(u);
    } else {
      x = value.get<std::int64_t>();
    }
    if (x > -10000000000 && x < 10000000000) return x * 1000;
    return x;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> split_compound_path(std::string_view path) {
  std::size_t i = path.find(kCompoundSeparator);
  // Both halves must be non-empty, and the separator is stepped over as one byte. The first one
  // splits, so later ones remain in the second half.
  if (i == std::string_view::npos || i == 0 || i + 1 == path.size()) return std::nullopt;
  if (!text::is_valid_utf8(path)) return std::nullopt;
  return std::pair{path.substr(0, i), path.substr(i + 1)};
}

std::optional<FileStat> file_stat_of(const struct ::stat& st) {
  // A modification time before the epoch, or exactly at it, counts as no time at all.
  if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0)) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000}, &ms))
    return std::nullopt;
  // Nanoseconds are cut to whole milliseconds: 1 s and 500000000 ns give 1500.
  ms += st.st_mtim.tv_nsec / 1000000;
  return FileStat{static_cast<std::uint64_t>(st.st_size), ms};
}

std::optional<FileStat> file_stat(std::string_view path) {
  std::string p(path);
  // For a compound path the part before the separator is the one looked up, so paths sharing that
  // part get the same result.
  if (auto c = split_compound_path(path)) p.assign(c->first);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return file_stat_of(st);
}

namespace agy {

bool is_printable_text(std::string_view text) {
  // Decoded, the text is unprintable only where it holds a C0 control other than tab, line feed and
  // carriage return, DEL, or a C1 control. ASCII bytes decode to themselves wherever they stand and
  // C1 controls are exactly the pairs C2 80-C2 9F (0xC2 only ever leads), so the bytes tell it.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // True exactly when some byte of v is zero: subtracting 1 sets the high bit of a zero byte, and
  // ~v rules out bytes that had it already.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  for (std::size_t i = 0; i < n; ++i) {
    // Eight bytes at a time while none of them is below 0x20, DEL or 0xC2.
    while (i + 8 <= n) {
      std::uint64_t w;
      // Copied rather than read through a cast pointer, since p + i need not be aligned for a
      // 64-bit load.
      std::memcpy(&w, p + i, 8);
      // The first term finds bytes below 0x20. Each XOR turns the byte sought into zero for
      // has_zero. A hit only ends the fast loop; the code below decides on single bytes, so a tab
      // still passes.
      if (((w - kOnes * 0x20) & ~w & kHigh) || has_zero(w ^ (kOnes * 0x7F)) || has_zero(w ^ (kOnes * 0xC2)))
        break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b >= 32 && b < 127) continue;
    if (b < 32) {
      if (b == '\t' || b == '\n' || b == '\r') continue;
      return false;
    }
    if (b == 127) return false;
    if (b == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return false;
  }
  return true;
}

// Covers the basic block only; ideographs in the extension blocks do not count.
bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool has_cjk_ideograph(std::string_view text) {
  // Every ideograph of the range takes three bytes led by 0xE4-0xE9; text before the first such
  // byte holds none.
  std::size_t i = 0;
  while (i < text.size() &&
         (static_cast<unsigned char>(text[i]) < 0xE4 || static_cast<unsigned char>(text[i]) > 0xE9))
    ++i;
  while (i < text.size())
    if (is_cjk_ideograph(text::next_code_point(text, i))) return true;
  return false;
}

}  // namespace agy

namespace {

// Whether `t` holds `pat`, looking only where pat[anchor] occurs.
bool contains_by_byte(std::string_view t, std::string_view pat, std::size_t anchor) {
  const char* base = t.data();
  const std::size_t n = t.size();
  // Starting at anchor keeps at - anchor from going below zero: an earlier hit would put the
  // pattern's start before the text. The anchor must be an index within pat.
  for (std::size_t from = anchor; from < n;) {
    const void* hit = std::memchr(base + from, pat[anchor], n - from);
    if (!hit) return false;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    // The length test must precede memcmp, which would otherwise read past the end of t.
    if (at - anchor + pat.size() <= n && std::memcmp(base + at - anchor, pat.data(), pat.size()) == 0)
      return true;
    from = at + 1;
  }
  return false;
}

}  // namespace

// Runs a series of refusals over the trimmed text, then applies a looser final rule to text with
// ideographs than to the rest.
bool is_title_candidate(std::string_view text) {
  std::string_view t = text::trim(text);
  std::size_t n = t.size();
  // Counted in bytes: seven ideographs of three bytes each make 21 and pass.
  if (n < 20) return false;
  if (starts_with(t, "{") || starts_with(t, "bot-") || starts_with(t, "file://")) return false;
  // Each searched by a byte of it that prose seldom holds ("ommandLine" covers "CommandLine").
  static constexpr std::pair<std::string_view, std::size_t> kToolText[] = {
      {"ommandLine", 6},    {"toolAction", 4},
      {"toolSummary", 4},   {"WaitMsBeforeAsync", 0},
      {"DirectoryPath", 0}, {"user_information", 4},
      {"command(*)", 7},    {"sessionID", 7},
      {"\":\"", 1},         {"\",\"", 0}};
  for (const auto& [bad, anchor] : kToolText)
    if (contains_by_byte(t, bad, anchor)) return false;
  bool cjk = agy::has_cjk_ideograph(t);
  std::size_t bars = 0;
  bool newline = false;
  for (char ch : t) {
    bars += ch == '|';
    newline = newline || ch == '\n';
  }
  // Two bars on a single line, as in "a | b | c", refuse the text. A newline or an ideograph
  // anywhere lifts this rule.
  if (bars >= 2 && !newline && !cjk) return false;
  {
    // Only the start matters: lower-case the first few characters, not the whole line.
    std::size_t i = 0, k = 0;
    // Sixteen code points are enough, as the longer of the two phrases has eleven.
    while (i < t.size() && k < 16) {
      text::next_code_point(t, i);
      ++k;
    }
    std::string head = text::to_lower(t.substr(0, i));
    if (starts_with(head, "waiting for") || starts_with(head, "i will wait")) return false;
  }
  // Refuses Chinese progress notices: an opening that means "in the course of", together with
  // "please wait" or a trailing ellipsis.
  if (starts_with(t, "\u6b63\u5728") &&
      (t.find("\u8bf7\u7a0d\u5019") != std::string_view::npos || t.ends_with("...") || t.ends_with("\u2026")))
    return false;
  // The 8-4-4-4-12 layout of a UUID has 36 characters and four dashes. Only the length, the first
  // dash and the dash count are tested.
  if (n == 36 && t[8] == '-') {
    std::size_t dashes = 0;
    for (char ch : t) dashes += ch == '-';
    if (dashes == 4) return false;
  }
  if (!agy::is_printable_text(t)) return false;
  std::size_t i = 0;
  char32_t first = text::next_code_point(t, i);
  if (!text::is_alphanumeric(first) && !agy::is_cjk_ideograph(first)) {
    bool ok = false;
    // Openers of headings, lists, quotes and code, plus two CJK brackets, are the only
    // non-alphanumeric starts accepted.
    for (char32_t c : {U'#', U'(', U'*', U'-', U'>', U'`', U'\u300c', U'\u3010'}) ok = ok || c == first;
    if (!ok) return false;
  }
  if (cjk) return true;
  // "Fix the failing build" has 21 bytes, so it passes the first length test but fails here.
  return n > 40 && t.find(' ') != std::string_view::npos;
}

// Yields a leading slash as its own component, so absolute and relative paths differ from the
// first step. "/a//b/./c/" gives "/", "a", "b", "c"; ".." is returned as it stands, not resolved.
std::optional<std::string_view> PathComponents::next() {
  while (i_ < p_.size()) {
    if (i_ == 0 && p_[0] == '/') {
      i_ = 1;
      return p_.substr(0, 1);
    }
    std::size_t e = p_.find('/', i_);
    if (e == std::string_view::npos) e = p_.size();
    std::string_view c = p_.substr(i_, e - i_);
    // May land one past the end after the last component; the loop condition then stops the walk.
    i_ = e + 1;
    if (c.empty() || c == ".") continue;
    return c;
  }
  return std::nullopt;
}

// Compares whole components, so "/a/bc" is not under "/a/b". An empty root has none and is a
// prefix of every path.
bool has_component_prefix(std::string_view path, std::string_view root) {
  PathComponents p(path), r(root);
  while (auto rc = r.next()) {
    auto pc = p.next();
    if (!pc || *pc != *rc) return false;
  }
  return true;
}

bool same_components(std::string_view a, std::string_view b) {
  PathComponents x(a), y(b);
  for (;;) {
    auto xc = x.next(), yc = y.next();
    // When either side runs out, the paths match only if both did: "/a/b/" equals "/a/./b", but
    // "/a" does not equal "/a/b".
    if (!xc || !yc) return !xc && !yc;
    if (*xc != *yc) return false;
  }
}

// Also true for a path below the workspace, so the order of the arguments matters.
bool paths_equal(std::string_view path, std::string_view workspace) {
  return path == workspace || has_component_prefix(path, workspace);
}

namespace extract {

std::string_view cut_at_tail_marker(std::string_view text) {
  std::size_t a = text.find(kSystemTailMarker), b = text.find(kRequestTailMarker);
  // npos is the largest value, so min picks whichever marker was found, or the earlier of two.
  // With neither, substr keeps the whole text.
  return text.substr(0, std::min(a, b));
}

bool is_frame_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string frame_hash(std::string_view text) { return ids::sha256_hex(text); }

// Accepts only text that is one frame from first byte to last, with a JSON payload. The hash
// covers the tags too, as it does in strip_accepted_frames.
std::optional<std::string> complete_frame_hash(std::string_view text) {
  if (text.size() > kMaxCompleteFrameBytes || !starts_with(text, kFrameOpen)) return std::nullopt;
  std::string_view rest = text.substr(kFrameOpen.size());
  std::size_t gt = rest.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, gt);
  if (!is_frame_name(name)) return std::nullopt;
  std::string close(kFrameClose);
  close.append(name).push_back('>');
  std::string_view body = rest.substr(gt + 1);
  if (!body.ends_with(close)) return std::nullopt;
  std::string_view payload = body.substr(0, body.size() - close.size());
  // strip_accepted_frames ends a frame at the first closing tag. A payload holding that tag would
  // be hashed there over a shorter span and never match.
  if (payload.find(close) != std::string_view::npos) return std::nullopt;
  if (!json::parse(payload)) return std::nullopt;
  return frame_hash(text);
}

// Drops the frames whose hash is in accepted and copies all else in order.
std::string strip_accepted_frames(std::string_view text, const std::set<std::string>& accepted) {
  if (accepted.empty() || text.find(kFrameOpen) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t i = 0;
  std::string close;
  while (i < text.size()) {
    std::size_t open = text.find(kFrameOpen, i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::size_t name_at = open + kFrameOpen.size();
    std::size_t gt = text.find('>', name_at);
    if (gt == std::string_view::npos) {
      out.append(text.substr(open));
      i = text.size();
      break;
    }
    std::string_view name = text.substr(name_at, gt - name_at);
    if (!is_frame_name(name)) {
      // Not a frame, so the text up to and including '>' is copied and the search resumes behind
      // it.
      out.append(text.substr(open, gt + 1 - open));
      i = gt + 1;
      continue;
    }
    close.assign(kFrameClose).append(name).push_back('>');
    std::size_t end = text.find(close, gt + 1);
    // An unclosed frame ends the scan: everything from its opening tag on is kept, later frames
    // included.
    if (end == std::string_view::npos) {
      out.append(text.substr(open));
      i = text.size();
      break;
    }
    end += close.size();
    std::string_view frame = text.substr(open, end - open);
    if (accepted.contains(frame_hash(frame)))
      changed = true;
    else
      out.append(frame);
    i = end;
  }
  if (i < text.size()) out.append(text.substr(i));
  // With nothing removed the original comes back untouched; outer space is trimmed only after a
  // removal.
  if (!changed) return std::string(text);
  return std::string(text::trim(out));
}

}  // namespace extract

}  // namespace quilm::history
