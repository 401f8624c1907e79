#include "history/fork/claude_source.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "history/extract/line_json.h"
#include "history/extract/messages.h"
#include "history/fork/lines.h"

namespace quilm::history::fork {

namespace {

// Whether the transcript readers parse this line: not blank once trimmed, naming "type".
std::optional<std::string_view> typed_text(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty() || t.find("\"type\"") == std::string_view::npos) return std::nullopt;
  return t;
}

// The bytes a piece's reader takes from its source, and whether a read failed (which the line
// reader reports as the end).
class CountedSource : public extract::ByteSource {
 public:
  explicit CountedSource(std::unique_ptr<extract::ByteSource> in) : in_(std::move(in)) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    auto got = in_->read(out, n);
    if (!got) {
      failed = true;
      return got;
    }
    bytes += *got;
    return got;
  }
  std::uint64_t bytes = 0;
  bool failed = false;

 private:
  std::unique_ptr<extract::ByteSource> in_;
};

// Where a piece that starts near `at` begins: just after the first line feed at or after it.
std::optional<std::uint64_t> next_piece_start(int fd, std::uint64_t at, std::uint64_t size) {
  char buf[1 << 14];
  for (ssize_t n; at < size; at += static_cast<std::uint64_t>(n)) {
    n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n <= 0) return std::nullopt;
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl) return at + static_cast<std::uint64_t>(nl - buf) + 1;
  }
  return std::nullopt;
}

}  // namespace

// One pass over a piece of the source's lines. Each line is parsed once, for the messages (as the
// transcript reader reads the source) and for the summary of what the fork writes of it. The
// summary's reader, which reads simdjson's parsed form of a line, gives the transcript reader's
// messages but for image blocks (which it passes over) and tool results and usage (which an anchor
// does not count): a line that may hold an image block is read as the transcript reader reads it,
// every other line by the summary's reader, and the cleaned messages feed both. The fork writes a
// line as it is, or with only the session id's value changed, or (a line not in our writer's form)
// as the same value written compactly; no Claude line parser reads the session id, so the written
// text parses to the same messages. It is also read by the same test ("type" named), except that a
// compact rewrite can name it where the source wrote a key with \u escapes: such a line leaves the
// summary to a read of the written fork.
//
// A piece after the first starts with an empty summary and numbers its lines and messages from 0;
// `append` places it after the pieces before it.
class ClaudeSource::Reading : public extract::SummarySink {
 public:
  Reading(const std::set<std::string>& accepted, std::string_view anchor, bool local_command)
      : accepted_(accepted), anchor_(anchor), feed_("claude", accepted) {
    feed_.send_to(this);
    feed_.set_local_command(local_command);
  }

  // False when the piece could not be read.
  bool run(std::unique_ptr<extract::ByteSource> src) {
    auto counted = std::make_unique<CountedSource>(std::move(src));
    CountedSource& in = *counted;
    extract::LineReader lines(std::move(counted));
    std::string_view raw;
    for (;;) {
      const auto got = lines.next_view(raw);
      if (got == extract::LineReader::Got::end) break;
      if (got == extract::LineReader::Got::line) line(lines_, raw, lines.terminated());
      ++lines_;
    }
    bytes_ = in.bytes;
    if (!acc_.last_assistant_text && assistant_) acc_.last_assistant_text = *assistant_;
    return !in.failed;
  }

  // One message of the line being read, as cleaning leaves it.
  void message(std::string_view role, std::string_view text, std::optional<std::string_view> ts,
               bool images) override {
    const bool content = extract::has_content(text, images);
    if (!started_) {
      started_ = true;
      mark();
    }
    // The summary before this line is the fork's when it is cut here.
    if (role == "user" && content) {
      turn_lines_.push_back(line_);
      if (!turn_) {
        turn_ = true;
        snapshot();
      }
    }
    if (written_) {
      // Of an assistant text only what its preview is made of is kept.
      if (role == "assistant") ++assistants_;
      summary_push(acc_, role, role == "assistant" ? preview_part(text) : text, ts, false);
    }
    if (!content || role == "__usage__" || role == "__tool_result__") return;
    ++messages_;
    if (role == "user") users_.push_back({messages_, user_text_sha256(text) == anchor_});
  }

 private:
  friend class ClaudeSource;

  // `raw` lies in the line reader's buffer, which the summary's reader may read past its end.
  void line(std::uint64_t n, std::string_view raw, bool terminated) {
    const auto typed = typed_text(raw);
    if (!typed) {
      if (raw.find("\\u") != std::string_view::npos) safe_ = false;
      return;
    }
    std::string_view copied = raw;
    if (copied.ends_with('\r')) copied.remove_suffix(1);
    // A half-written last line is not copied into the fork, so it is not in the fork's summary.
    written_ = terminated || (simdjson::validate_utf8(copied.data(), copied.size()) && json::parse(copied));
    line_ = n;
    started_ = turn_ = false;
    // An image block's type is written "image", or with a letter of it escaped (each one's escape
    // starts "\u006").
    if (typed->find("\"image\"") != std::string_view::npos || typed->find("\\u006") != std::string_view::npos)
      return general(*typed);
    feed_.padded_line(*typed);
  }

  // The line read as the transcript reader reads it.
  void general(std::string_view typed) {
    auto v = extract::parse_line(typed);
    if (!v) return;
    extract::LineParser parser("claude", false, feed_.local_command());
    cleaned_.clear();
    for (extract::ParsedMessage& m : parser(*v))
      if (auto c = extract::clean_message(std::move(m), accepted_)) cleaned_.push_back(std::move(*c));
    feed_.set_local_command(parser.local_command());
    // The user turns of the line first, as the messages are given their numbers after its snapshot.
    for (const extract::ParsedMessage& c : cleaned_)
      message(c.role, c.text, c.ts ? std::optional<std::string_view>(*c.ts) : std::nullopt,
              !c.images.empty());
  }

  // What the summary holds before the line's first message.
  void mark() {
    mark_.count = acc_.count;
    mark_.counted_any = acc_.counted_any;
    mark_.title = acc_.title_candidate.has_value();
    mark_.first_user = acc_.first_user_text.has_value();
    mark_.has_ts = acc_.last_ts.has_value();
    if (mark_.has_ts) mark_.ts.assign(*acc_.last_ts);
    mark_.assistants = assistants_;
  }

  void snapshot() {
    if (!snapshots_.empty() && snapshots_.back().line == line_) return;
    if (acc_.last_assistant_text) {
      assistant_ = std::make_shared<const std::string>(std::move(*acc_.last_assistant_text));
      acc_.last_assistant_text.reset();
    }
    snapshots_.push_back({line_, mark_.count, mark_.counted_any, mark_.title, mark_.first_user,
                          mark_.has_ts ? std::optional<std::string>(mark_.ts) : std::nullopt, assistant_,
                          // An assistant text of the line itself leaves the one before it unknown.
                          mark_.assistants == assistants_});
  }

  const std::set<std::string>& accepted_;
  std::string_view anchor_;
  extract::SummaryFeed feed_;
  std::vector<extract::ParsedMessage> cleaned_;  // one line's, kept for its memory
  SummaryAccumulator acc_;
  // The last assistant text, held once for every snapshot that shares it.
  std::shared_ptr<const std::string> assistant_;
  std::uint64_t lines_ = 0, bytes_ = 0;
  bool safe_ = true;
  std::int64_t messages_ = 0;
  std::vector<UserTurn> users_;
  std::vector<std::uint64_t> turn_lines_;
  std::vector<Snapshot> snapshots_;
  // The line being read: its number, whether it is written into the fork, whether a message and a
  // user turn came from it yet, and the summary before it.
  std::uint64_t line_ = 0;
  bool written_ = false, started_ = false, turn_ = false;
  struct {
    std::uint64_t count = 0, assistants = 0;
    bool counted_any = false, title = false, first_user = false, has_ts = false;
    std::string ts;
  } mark_;
  std::uint64_t assistants_ = 0;  // assistant texts added to the summary
};

void ClaudeSource::append(Reading& piece) {
  const std::uint64_t line_base = lines_;
  const std::int64_t seq_base = messages_;
  SummaryAccumulator& before = final_;
  for (Snapshot& s : piece.snapshots_) {
    s.line += line_base;
    s.count += before.count;
    s.title = s.title || before.title_candidate.has_value();
    s.first_user = s.first_user || before.first_user_text.has_value();
    if (!s.counted_any) s.last_ts = before.last_ts;
    s.counted_any = s.counted_any || before.counted_any;
    if (!s.last_assistant) s.last_assistant = final_assistant_;
    snapshots_.push_back(std::move(s));
  }
  for (std::uint64_t l : piece.turn_lines_) turn_lines_.push_back(l + line_base);
  for (UserTurn u : piece.users_) users_.push_back({u.seq + seq_base, u.matches});
  messages_ += piece.messages_;
  SummaryAccumulator& after = piece.acc_;
  if (!before.counted_any) before.first_ts = std::move(after.first_ts);
  if (after.counted_any) before.last_ts = std::move(after.last_ts);
  before.counted_any = before.counted_any || after.counted_any;
  before.count += after.count;
  if (!before.title_candidate) before.title_candidate = std::move(after.title_candidate);
  if (!before.first_user_text) before.first_user_text = std::move(after.first_user_text);
  if (after.last_assistant_text) {
    before.last_assistant_text = std::move(after.last_assistant_text);
    final_assistant_ = std::make_shared<const std::string>(*before.last_assistant_text);
  }
  lines_ += piece.lines_;
  summary_safe_ = summary_safe_ && piece.safe_;
}

std::optional<ClaudeSource> ClaudeSource::read(const std::filesystem::path& path,
                                               const std::set<std::string>& accepted, std::string_view anchor,
                                               SourceSplit split) {
  const std::string want = text::to_lower(anchor);
  UniqueFd in = fs::open_placed(path).value_or(UniqueFd());
  if (!in) return std::nullopt;
  ClaudeSource s;
  s.accepted_ = accepted;
  const auto before = identity_of(in.get());
  // The pieces start after line feeds; the last one reads on to the end, however far it has grown.
  std::vector<std::uint64_t> starts{0};
  if (before && before->size <= kForkSourceLimit) {
    const std::size_t most = split.pieces.value_or(std::min<std::size_t>(4, env::usable_processors()));
    const std::uint64_t size = before->size;
    const std::uint64_t pieces =
        std::min<std::uint64_t>(most, split.min_piece ? size / split.min_piece : most);
    for (std::uint64_t k = 1; k < pieces; ++k)
      if (auto at = next_piece_start(in.get(), size / pieces * k, size); at && *at > starts.back())
        starts.push_back(*at);
  }
  const std::size_t n = starts.size();
  starts.push_back(kForkSourceLimit + 1);
  std::vector<std::optional<Reading>> pieces(n);
  std::vector<char> ok(n, 0);
  const auto read_piece = [&](std::size_t k, bool local_command) {
    pieces[k].emplace(s.accepted_, want, local_command);
    auto src = extract::ByteSource::open_range(path, starts[k], starts[k + 1]);
    ok[k] = src && pieces[k]->run(std::move(*src));
  };
  {
    std::vector<std::jthread> others;
    for (std::size_t k = 1; k < n; ++k) others.emplace_back(read_piece, k, false);
    read_piece(0, false);
  }
  std::uint64_t bytes = 0;
  bool local_command = false;
  for (std::size_t k = 0; k < n; ++k) {
    // A piece read as if no local-command turn were open at its start is read again when one is.
    if (local_command) read_piece(k, true);
    if (!ok[k]) return std::nullopt;
    local_command = pieces[k]->feed_.local_command();
    bytes += pieces[k]->bytes_;
    s.append(*pieces[k]);
    pieces[k].reset();
  }
  if (bytes > kForkSourceLimit) return std::nullopt;
  // A file changed while it was read gives no summary: its lines may not be one version's.
  if (before && identity_of(in.get()) == before && s.unchanged(path, *before)) s.identity_ = before;
  return s;
}

std::optional<ClaudeSource::Identity> ClaudeSource::identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool ClaudeSource::unchanged(const std::filesystem::path& path) const {
  return identity_ && unchanged(path, *identity_);
}

bool ClaudeSource::unchanged(const std::filesystem::path& path, const Identity& identity) {
  UniqueFd fd = fs::open_placed(path).value_or(UniqueFd());
  return fd && identity_of(fd.get()) == identity;
}

std::optional<SessionSummary> ClaudeSource::summary(Cut cut) const {
  if (!summary_safe_) return std::nullopt;
  if (!cut || *cut >= lines_) return summary_finish(final_);
  auto snap = std::lower_bound(snapshots_.begin(), snapshots_.end(), *cut,
                               [](const Snapshot& s, std::uint64_t line) { return s.line < line; });
  if (snap == snapshots_.end() || snap->line != *cut || !snap->known) return std::nullopt;
  SummaryAccumulator a;
  a.count = snap->count;
  a.counted_any = snap->counted_any;
  if (snap->counted_any) a.first_ts = final_.first_ts;
  a.last_ts = snap->last_ts;
  if (snap->title) a.title_candidate = final_.title_candidate;
  if (snap->first_user) a.first_user_text = final_.first_user_text;
  if (snap->last_assistant) a.last_assistant_text = *snap->last_assistant;
  return summary_finish(a);
}

}  // namespace quilm::history::fork
