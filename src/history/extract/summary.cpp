/*
 * Reduces a session to a title, a preview, its first and last times and a message count. Messages
 * are cleaned, then pushed in session order into a SummaryAccumulator, which `summary_finish`
 * turns into the result; the order matters because the accumulator keeps firsts and lasts.
 * Line-based logs go through a LineReader into a SummaryFeed, while "opencode" and "agy" sessions
 * branch off before that. The "agy" branch fills its summary directly, without an accumulator. The
 * cleaning rules exist both for a message changed in place and for views handed to a callback, and
 * the two have to agree.
 */
#include "history/extract/summary.h"

#include <fmt/format.h>

#include <tuple>

#include "core/sqlite.h"
#include "core/text.h"
#include "engine/resolve.h"
#include "history/agy/conversation.h"
#include "history/extract/line_json.h"
#include "history/extract/messages.h"
#include "history/extract/source.h"
#include "history/text.h"

namespace quilm::history {

namespace {

bool is_blank(std::string_view s) { return extract::quick_trim(s).empty(); }

// Removes every "<file …</file>" element (through the next ">" when unclosed, to the end when even
// that is missing).
std::string remove_file_elements(std::string_view t) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t a = t.find("<file ", i);
    if (a == std::string_view::npos) break;
    out.append(t.substr(i, a - i));
    std::size_t close = t.find("</file>", a);
    if (close != std::string_view::npos) {
      i = close + 7;
      continue;
    }
    std::size_t gt = t.find('>', a);
    i = gt == std::string_view::npos ? t.size() : gt + 1;
  }
  if (i < t.size()) out.append(t.substr(i));
  return out;
}

// Takes out "[Image #1]", "[Image #2 800x600]" and "[Image #3: cat.png]". It leaves "[Image #]",
// which has no digits, "[Image #4 photo]", whose rest is neither a size nor led by a colon, and
// "[Image #5: ]", which has nothing after the colon.
std::string remove_image_placeholders(std::string_view t) {
  static constexpr std::string_view kOpen = "[Image #";
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t a = t.find(kOpen, i);
    if (a == std::string_view::npos) break;
    std::size_t d = a + kOpen.size(), e = d;
    while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
    std::size_t close = e > d ? t.find(']', e) : std::string_view::npos;
    bool remove = false;
    if (close != std::string_view::npos) {
      std::string_view rest = t.substr(e, close - e);
      bool plain = true;
      for (char c : rest) plain = plain && (c == ' ' || c == ',' || c == 'x' || (c >= '0' && c <= '9'));
      remove = plain || (rest.starts_with(": ") && rest.size() > 2);
    }
    if (remove) {
      out.append(t.substr(i, a - i));
      i = close + 1;
    } else {
      // Only the opening and its digits are copied, not the text up to the bracket, so a
      // placeholder that begins inside the rejected stretch is still found.
      out.append(t.substr(i, d - i));
      i = d;
    }
  }
  out.append(t.substr(i));
  return out;
}

}  // namespace

// An empty result means that the text cannot serve as a title, and `push` then tries the next user
// message.
std::string title_text(std::string_view text) {
  std::string t = remove_image_placeholders(remove_file_elements(text));
  std::string s = strip_injected_instructions(t);
  if (starts_with_ide_context(s)) return {};
  return s;
}

namespace {

// Assigning into a string that is already there reuses its memory, which counts for fields
// overwritten with each message. An absent value clears the field instead of leaving the old one.
void assign(std::optional<std::string>& to, std::optional<std::string_view> from) {
  if (!from)
    to.reset();
  else if (to)
    to->assign(*from);
  else
    to.emplace(*from);
}

// Texts up to this size are copied faster than their preview's part is found.
constexpr std::size_t kShortText = 4096;
// A longer text's first kilobyte gives its preview when trimming takes nothing off its ends: when
// it opens and ends with a printable ASCII byte (its preview's characters, of at most four bytes
// each, lie well inside it). That is told without counting characters.
constexpr std::size_t kPreviewBytes = 1024;

// The part of an assistant text that is kept for the preview.
std::string_view kept_for_preview(std::string_view text) {
  auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  // The cut falls between 961 and 1024 bytes. The preview's 120 characters take at most 480 bytes,
  // so they are well inside it, and a cut right after an ASCII byte cannot split a UTF-8
  // character.
  if (text.size() > kPreviewBytes && printable(text[0]))
    for (std::size_t end = kPreviewBytes; end > kPreviewBytes - 64; --end)
      if (printable(text[end - 1])) return text.substr(0, end);
  return text.size() <= kShortText ? text : preview_part(text);
}

void push(SummaryAccumulator& a, std::string_view role, std::string_view text,
          std::optional<std::string_view> ts, bool has_images) {
  // This role only carries token usage and is no message of the session, so it touches neither the
  // count nor the times.
  if (role == "__usage__") return;
  if (is_blank(text) && !has_images) return;
  // Tested before the flag is set, so the first counted message alone decides: if it has no time,
  // `first_ts` stays empty and no later message fills it.
  if (!a.counted_any) assign(a.first_ts, ts);
  a.counted_any = true;
  ++a.count;
  assign(a.last_ts, ts);
  // Other roles, such as thinking or tools, have been counted and timed above but give no title or
  // preview.
  if (role == "user") {
    if (!a.title_candidate) {
      std::string t = title_text(text);
      if (!t.empty()) a.title_candidate = truncate_chars(t, 80);
    }
    // Kept even when `title_text` left nothing of it, as the fallback title for a session in which
    // no user message yields a candidate.
    if (!a.first_user_text) a.first_user_text = std::string(text);
  } else if (role == "assistant") {
    // Only a part of a long text that gives the same preview is kept: an assistant's every text is
    // not copied whole on the way to the last one.
    assign(a.last_assistant_text, kept_for_preview(text));
  }
}

}  // namespace

void summary_push(SummaryAccumulator& a, const SummaryMessage& m) {
  push(a, m.role, m.text, m.ts ? std::optional<std::string_view>(*m.ts) : std::nullopt, m.has_images);
}

void summary_push(SummaryAccumulator& a, std::string_view role, std::string_view text,
                  std::optional<std::string_view> ts, bool has_images) {
  push(a, role, text, ts, has_images);
}

namespace {
// Shared by `preview_part` and `summary_finish`. If the two lengths differed, a kept part could be
// too short for the preview cut from it.
constexpr std::size_t kPreviewChars = 120;
}  // namespace

// Returns a view into `text`, from which the same preview can be made as from the whole.
std::string_view preview_part(std::string_view text) {
  const std::string_view t = text::trim(text);
  // The preview's characters, and on to one that trimming keeps, so that the part trims to itself.
  std::size_t end = 0, chars = 0;
  char32_t last = 0;
  // When the 120th character is white space, the part runs on to the next character that is not,
  // since trimming would otherwise take the space off the end and change the preview.
  while (end < t.size() && (chars < kPreviewChars || text::is_white_space(last))) {
    last = text::next_code_point(t, end);
    ++chars;
  }
  const std::string_view part = t.substr(0, end);
  // The whole text is the fallback whenever trimming would still shorten the part.
  return text::trim(part).size() == part.size() ? part : text;
}

SessionSummary summary_finish(const SummaryAccumulator& a) {
  SessionSummary s;
  // The cleaned title wins; without one the first user text is used as it came, cut to the same 80
  // characters.
  if (a.title_candidate)
    s.title = *a.title_candidate;
  else if (a.first_user_text)
    s.title = truncate_chars(*a.first_user_text, 80);
  if (a.last_assistant_text) s.preview = truncate_chars(*a.last_assistant_text, kPreviewChars);
  if (a.first_ts) s.first_ms = parse_timestamp_ms(*a.first_ts);
  if (a.last_ts) s.last_ms = parse_timestamp_ms(*a.last_ts);
  s.message_count = a.count;
  return s;
}

namespace extract {

std::vector<SummaryMessage> SummaryLineParser::parse(const Json& line) {
  std::vector<SummaryMessage> out;
  for (ParsedMessage& m : inner_(line))
    out.push_back({std::move(m.role), std::move(m.text), std::move(m.ts), !m.images.empty()});
  return out;
}

namespace {

// The first n characters of the text as it is (no trimming).
std::string first_chars(std::string_view t, std::size_t n) {
  // `i` counts bytes and `k` characters; stepping by code points keeps a multi-byte character from
  // being cut in half.
  std::size_t i = 0, k = 0;
  while (i < t.size() && k < n) {
    text::next_code_point(t, i);
    ++k;
  }
  return std::string(t.substr(0, i));
}

}  // namespace

// The statement must have one parameter and give title, preview and count in that order. It is
// reset first, so a caller may use one statement for many conversations.
std::optional<std::tuple<std::string, std::string, std::int64_t>> agy_summary_row(
    sqlite::Statement& st, std::string_view conversation_id) {
  st.reset();
  if (!st.bind(1, conversation_id)) return std::nullopt;
  auto more = st.step();
  if (!more || !*more) return std::nullopt;
  auto title = st.row().opt_text(0);
  auto preview = st.row().opt_text(1);
  auto count = st.row().opt_i64(2);
  // This rejects a column that could not be read. A column that is NULL passes and becomes an
  // empty string or 0 below.
  if (!title || !preview || !count) return std::nullopt;
  return std::tuple{title->value_or(""), preview->value_or(""), count->value_or(0)};
}

Result<SessionSummary> agy_summary(const std::string& path, const std::set<std::string>& accepted) {
  SessionSummary s;
  std::optional<std::string> title, preview;
  const std::vector<Message> messages =
      agy::read_conversation(path, accepted, engine::antigravity_home() / "history.jsonl");
  const Message* last_text = nullptr;
  for (const Message& m : messages) {
    // Times are taken before the role is checked, so messages that are not counted also widen the
    // span. A time that does not parse is passed over.
    if (m.ts)
      if (auto t = parse_timestamp_ms(*m.ts)) {
        if (!s.first_ms) s.first_ms = t;
        s.last_ms = t;
      }
    if (m.role != "user" && m.role != "assistant") continue;
    ++s.message_count;
    // A blank message has been counted by now but supplies neither title nor preview.
    if (is_blank(m.text)) continue;
    if (!title && m.role == "user") title = first_chars(m.text, 80);
    // A pointer is enough, as `messages` is const and outlives its use below.
    last_text = &m;
  }
  // The preview is the last text of either role, up to 160 characters, whereas the accumulator
  // takes an assistant's text and 120.
  if (last_text) preview = first_chars(last_text->text, 160);
  // The database is opened only when no user text gave a title. Each step that fails there is
  // passed over silently, leaving the defaults below.
  if (!title) {
    if (auto id = agy::conversation_id_of(path)) {
      if (auto conn =
              sqlite::Connection::open((engine::antigravity_home() / "conversation_summaries.db").string(),
                                       sqlite::open_flags::read_only)) {
        if (auto st = conn->prepare(
                "SELECT title, preview, step_count FROM conversation_summaries WHERE conversation_id = ?1")) {
          if (auto row = agy_summary_row(*st, *id)) {
            title = std::get<0>(*row);
            // The conversation's own text takes precedence; the stored preview only fills a gap.
            if (!preview) preview = std::get<1>(*row);
          }
        }
      }
    }
  }
  s.title = title && !is_blank(*title) ? *title : std::string("Antigravity");
  s.preview = preview.value_or("");
  return s;
}

// Names are compared exactly. `summarize_session_file` asks here first, so an engine missing from
// this list is refused before its path is looked at.
bool summary_supported(std::string_view engine) {
  for (std::string_view e : {"claude", "codebuddy", "dsh", "kimi", "grok", "codex", "pi", "omp", "qoder",
                             "qoder-cn", "minimax", "opencode", "agy"})
    if (e == engine) return true;
  return false;
}

// False tells the caller to drop the message. `clean_then` applies the same rules to views, so a
// change to one belongs in the other as well.
bool clean_summary_message(SummaryMessage& m, const std::set<std::string>& accepted) {
  if (m.role == "assistant") {
    // Searching for the opening first spares most texts the stripping and its copy. With no
    // accepted frames the text is left as it is.
    if (!accepted.empty() && m.text.find(kFrameOpen) != std::string::npos) {
      m.text = strip_accepted_frames(m.text, accepted);
      if (is_blank(m.text) && !m.has_images) return false;
    }
    return true;
  }
  if (m.role == "user") {
    // The tail is cut off before the stripping, so that nothing after the marker is examined.
    std::string t = strip_injected_instructions(cut_at_tail_marker(m.text));
    if (starts_with_ide_context(t)) return false;
    // An image keeps a user message alive though its text is gone.
    if (t.empty() && !m.has_images) return false;
    m.text = std::move(t);
  }
  return true;
}

namespace {

// What `clean_summary_message` leaves of a message, given to `keep` (not called when it goes).
template <class Keep>
void clean_then(std::string_view role, std::string_view text, std::optional<std::string_view> ts,
                bool has_images, const std::set<std::string>& accepted, Keep&& keep) {
  if (role == "assistant") {
    if (!accepted.empty() && text.find(kFrameOpen) != std::string_view::npos) {
      const std::string kept = strip_accepted_frames(text, accepted);
      if (is_blank(kept) && !has_images) return;
      // `kept` dies with this call, so `keep` has to copy whatever it wants to hold on to. The
      // same goes for the stripped user text further down.
      return keep(role, kept, ts, has_images);
    }
  } else if (role == "user") {
    const std::string_view cut = cut_at_tail_marker(text);
    // Every block that is stripped, the slash command's tags and the IDE context all open with a
    // "<": without one, what stays is the trimmed text.
    if (cut.find('<') == std::string_view::npos) {
      const std::string_view t = quick_trim(cut);
      if (t.empty() && !has_images) return;
      return keep(role, t, ts, has_images);
    }
    const std::string t = strip_injected_instructions(cut);
    if (starts_with_ide_context(t)) return;
    if (t.empty() && !has_images) return;
    return keep(role, t, ts, has_images);
  }
  // Reached by assistant texts without a frame to strip and by all roles other than user; their
  // text goes on unchanged and uncopied.
  keep(role, text, ts, has_images);
}

}  // namespace

void summary_add(SummaryAccumulator& a, std::string_view role, std::string_view text,
                 std::optional<std::string_view> ts, bool has_images, const std::set<std::string>& accepted) {
  clean_then(role, text, ts, has_images, accepted,
             [&](std::string_view r, std::string_view t, std::optional<std::string_view> when, bool images) {
               push(a, r, t, when, images);
             });
}

// The sink gets views that may point at a temporary, valid for the length of the `message` call.
void summary_clean(std::string_view role, std::string_view text, std::optional<std::string_view> ts,
                   bool has_images, const std::set<std::string>& accepted, SummarySink& to) {
  clean_then(role, text, ts, has_images, accepted,
             [&](std::string_view r, std::string_view t, std::optional<std::string_view> when, bool images) {
               to.message(r, t, when, images);
             });
}

std::string_view quick_trim(std::string_view s) {
  // ASCII white space is white space: taking it off first leaves what the full trim would take.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // The range from tab to carriage return takes in line feed, vertical tab and form feed too.
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  // A non-ASCII byte at either end may belong to a Unicode space such as U+3000, which the byte
  // loops cannot see, so such a text goes to the full trim. ASCII at both ends settles it here.
  if (s.empty() || (ascii(s.front()) && ascii(s.back()))) return s;
  return text::trim(s);
}

Result<SessionSummary> summarize_session_file(std::string_view engine, const std::string& path,
                                              const std::set<std::string>& accepted) {
  return summarize_session_file(engine, path, accepted, SummaryFeed::Road::fast);
}

Result<SessionSummary> summarize_session_file(std::string_view engine, const std::string& path,
                                              const std::set<std::string>& accepted, SummaryFeed::Road road) {
  if (!summary_supported(engine))
    return fail(fmt::format("summaries of {} sessions are not available in this build", engine));
  // These two engines have to branch off before the common path below, which would open the path
  // as a file of lines.
  if (engine == "agy") return agy_summary(path, accepted);
  if (engine == "opencode" && road == SummaryFeed::Road::fast) return summarize_opencode(path, accepted);
  if (engine == "opencode") {
    SummaryAccumulator acc;
    // `parse_opencode_session` has already run each message through `clean_message`, so they are
    // pushed here without cleaning.
    for (ParsedMessage& m : parse_opencode_session(path, true, accepted))
      summary_push(acc, {std::move(m.role), std::move(m.text), std::move(m.ts), !m.images.empty()});
    return summary_finish(acc);
  }
  // (The general road, the reference, decodes a compressed file as it reads it.)
  return summarize_session_lines(
      engine, QTRY(ByteSource::open(path, is_compressed_engine(engine), road == SummaryFeed::Road::fast)),
      accepted, road);
}

SessionSummary summarize_session_lines(std::string_view engine, std::unique_ptr<ByteSource> src,
                                       const std::set<std::string>& accepted, SummaryFeed::Road road) {
  LineReader lines(std::move(src));
  SummaryFeed feed(std::string(engine), accepted, road);
  static_assert(LineReader::kViewPadding >= SummaryFeed::kLinePadding);
  std::string_view line;
  for (;;) {
    // (Most lines are read where they lie, their ends found by the parse that reads them.)
    if (auto n = feed.padded_line_at(lines.ahead(), lines.max_line())) {
      // `n` is the offset of the line feed, and `pass` steps over it as well: for a line of 10
      // bytes the next one starts 11 bytes on.
      lines.pass(*n);
      continue;
    }
    auto got = lines.next_view(line);
    if (got == LineReader::Got::end) break;
    // An over-long line has been skipped whole by the reader, and the lines after it are still
    // summarized.
    if (got == LineReader::Got::unreadable) continue;
    // The view lasts until the reader is next called, so the feed must be done with it, or have
    // copied it, on return.
    feed.padded_line(line);
  }
  return feed.finish();
}

}  // namespace extract
}  // namespace quilm::history
