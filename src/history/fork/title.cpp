// Numbered fork titles: "<base> (fork #N)", marks of earlier forks kept (at most five), the whole
// title at most 80 characters.

#include <fmt/format.h>

#include <deque>

#include "core/sqlite.h"
#include "core/text.h"
#include "history/fork/fork.h"
#include "history/text.h"

namespace quilm::history::fork {

namespace {

// The leading space belongs to the mark, so cutting a title where the mark begins leaves a stem
// without a trailing space.
constexpr std::string_view kMark = " (fork #";
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kTitleChars = 80;
constexpr std::uint32_t kMaxForkNumber = 9999;

// Counts code points, not bytes: the ellipsis is three bytes long but takes one of the 80 places.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    text::next_code_point(s, i);
    ++n;
  }
  return n;
}

// Keeps leading whitespace. This relies on text::trim answering a view into `s`, since the end is
// found by pointer distance.
std::string_view trim_end_ws(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// "(fork #n)" at the very end of `s`: the position of its leading space.
std::optional<std::size_t> trailing_mark(std::string_view s) {
  // The last mark counts only if its digits and ")" close the string, so "A (fork #2) x" has no
  // trailing mark.
  std::size_t at = s.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  if (parse_fork_number(s, s.substr(0, at))) return at;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_fork_number(std::string_view title, std::string_view base) {
  if (!title.starts_with(base)) return std::nullopt;
  std::string_view rest = title.substr(base.size());
  if (!rest.starts_with(kMark) || !rest.ends_with(")")) return std::nullopt;
  // The mark ends in "#", so the ")" found above is a separate character and this length cannot go
  // below zero.
  std::string_view digits = rest.substr(kMark.size(), rest.size() - kMark.size() - 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long run of digits is refused long before the 64-bit value
    // could wrap.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

Result<std::string> next_fork_title(std::string_view source_title, const std::set<std::string>& in_use) {
  std::string base(text::trim(source_title));
  if (base.empty()) base = "会话";
  // One past the highest number in use, so gaps stay open: with #1 and #3 taken, the next is #4.
  // Marks in the source title are part of the base, so forking "A (fork #1)" first tries "A (fork
  // #1) (fork #1)".
  std::uint64_t next = 1;
  for (const std::string& t : in_use)
    if (auto n = parse_fork_number(t, base)) next = std::max<std::uint64_t>(next, std::uint64_t{*n} + 1);
  for (; next <= kMaxForkNumber; ++next) {
    std::string_view stem = base;
    std::deque<std::string> marks;
    // Marks come off from the right, and push_front restores their reading order.
    while (auto at = trailing_mark(stem)) {
      marks.push_front(std::string(stem.substr(*at + 1)));
      stem = stem.substr(0, *at);
    }
    bool elided = false;
    stem = trim_end_ws(stem);
    // An ellipsis left by an earlier shortening moves into the tail, so it is not written twice.
    if (stem.ends_with(kEllipsis)) {
      stem.remove_suffix(kEllipsis.size());
      stem = trim_end_ws(stem);
      elided = true;
    }
    marks.push_back(fmt::format("(fork #{})", next));
    // The new mark is already at the back, so the oldest ones go.
    while (marks.size() > 5) {
      marks.pop_front();
      elided = true;
    }
    std::string tail = elided ? " …" : "";
    for (const std::string& m : marks) tail += " " + m;
    std::size_t tail_chars = char_count(tail);
    std::size_t room = tail_chars >= kTitleChars ? 0 : kTitleChars - tail_chars;
    bool ellipsis = false;
    // For #1 the tail " (fork #1)" has 10 characters, leaving 70. A stem of 75 is cut to 69, and
    // the ellipsis brings the total to 80.
    if (!elided && char_count(text::trim(stem)) > room) {
      ellipsis = true;
      room = room > 0 ? room - 1 : 0;
    }
    std::string cut(trim_end_ws(truncate_chars(stem, room)));
    std::string candidate;
    if (cut.empty()) {
      candidate = std::string(text::trim(tail));
    } else {
      candidate = cut;
      if (ellipsis) candidate += kEllipsis;
      candidate += tail;
    }
    // A shortened title no longer starts with the whole base, so the count above misses it; this
    // check catches it and moves on to the next number.
    if (!in_use.contains(candidate)) return candidate;
  }
  return fail(std::string("分支编号空间已用尽"));
}

Result<std::string> next_fork_title(sqlite::Connection& conn, std::string_view engine,
                                    std::string_view source_title) {
  std::set<std::string> in_use;
  auto st = conn.prepare("SELECT custom_title, title FROM sessions WHERE engine = ?1");
  if (!st) return fail("读取会话标题失败: " + st.error().message);
  if (auto b = st->bind(1, engine); !b) return fail("读取会话标题失败: " + b.error().message);
  for (;;) {
    auto more = st->step();
    if (!more) return fail("读取会话标题失败: " + more.error().message);
    if (!*more) break;
    auto custom = st->row().opt_text(0);
    auto title = st->row().opt_text(1);
    // One unreadable row fails the call, as numbering from a partial set could repeat a title.
    if (!custom || !title)
      return fail(std::string("读取会话标题失败: ") +
                  (!custom ? custom.error().message : title.error().message));
    // A custom title hides the stored one unless it is blank, so just one of the two is reserved
    // per session.
    if (*custom && !text::trim(**custom).empty())
      in_use.insert(**custom);
    else
      in_use.insert(title->value_or(""));
  }
  return next_fork_title(source_title, in_use);
}

}  // namespace quilm::history::fork
