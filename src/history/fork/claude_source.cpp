#include "history/fork/claude_source.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

}  // namespace

// One pass over the source's lines, a block at a time. Each line is parsed once, for the messages
// (as the transcript reader reads the source) and for the summary of what the fork writes of it.
// The fork writes a line as it is, or with only the session id's value changed, or (a line not in
// our writer's form) as the same value written compactly; no Claude line parser reads the session
// id, so the written text parses to the same messages. It is also read by the same test ("type"
// named), except that a compact rewrite can name it where the source wrote a key with \u escapes:
// such a line leaves the summary to a read of the written fork.
class ClaudeSource::Reading {
 public:
  explicit Reading(ClaudeSource& s) : s_(s), full_("claude", false), summary_(std::string("claude"), true) {}

  bool run(int fd) {
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::string block;
    block.resize_and_overwrite(kBlock, [](char*, std::size_t n) { return n; });
    std::size_t len = 0, pos = 0, looked = 0;
    std::uint64_t total = 0, n = 0;
    bool at_end = false;
    for (;;) {
      const std::string_view have(block.data(), len);
      const std::size_t nl = have.find('\n', looked);
      if (nl == std::string_view::npos && !at_end) {
        if (pos > 0) {
          std::memmove(block.data(), block.data() + pos, len - pos);
          len -= pos;
          pos = 0;
        }
        looked = len;
        if (len == block.size())
          block.resize_and_overwrite(block.size() * 2, [](char*, std::size_t k) { return k; });
        const std::size_t want = std::min<std::uint64_t>(block.size() - len, kForkSourceLimit + 1 - total);
        if (want == 0) return false;
        ssize_t r = ::read(fd, block.data() + len, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) at_end = true;
        len += static_cast<std::size_t>(r);
        total += static_cast<std::uint64_t>(r);
        continue;
      }
      if (pos >= len) break;
      const bool terminated = nl != std::string_view::npos;
      const std::string_view raw = have.substr(pos, terminated ? nl - pos : std::string_view::npos);
      pos = looked = terminated ? nl + 1 : len;
      line(n++, raw, terminated);
    }
    s_.lines_ = n;
    s_.final_ = std::move(acc_);
    if (!s_.final_.last_assistant_text && assistant_) s_.final_.last_assistant_text = *assistant_;
    return true;
  }

 private:
  void line(std::uint64_t n, std::string_view raw, bool terminated) {
    const auto typed = typed_text(raw);
    if (!typed) {
      if (raw.find("\\u") != std::string_view::npos) s_.summary_safe_ = false;
      return;
    }
    std::string_view copied = raw;
    if (copied.ends_with('\r')) copied.remove_suffix(1);
    // A half-written last line is not copied into the fork, so it is not in the fork's summary.
    const bool written =
        terminated || (simdjson::validate_utf8(copied.data(), copied.size()) && json::parse(copied));
    auto v = extract::parse_line(*typed);
    if (!v) return;
    bool turn = false;
    for (extract::ParsedMessage& m : full_(*v)) {
      auto c = extract::clean_message(std::move(m), s_.accepted_);
      if (!c) continue;
      const bool content = extract::has_content(c->text, !c->images.empty());
      if (c->role == "user" && content) {
        s_.turn_lines_.push_back(n);
        turn = true;
      }
      if (!content || c->role == "__usage__" || c->role == "__tool_result__") continue;
      Message& kept = s_.messages_.emplace_back();
      kept.seq = static_cast<std::int64_t>(s_.messages_.size());
      kept.role = std::move(c->role);
      kept.text = std::move(c->text);
    }
    // The summary before this line is the fork's when it is cut here.
    if (turn) snapshot(n);
    if (!written) return;
    for (extract::ParsedMessage& m : summary_(*v)) {
      SummaryMessage sm{std::move(m.role), std::move(m.text), std::move(m.ts), !m.images.empty()};
      if (extract::clean_summary_message(sm, s_.accepted_)) summary_push(acc_, sm);
    }
  }

  void snapshot(std::uint64_t n) {
    if (!s_.snapshots_.empty() && s_.snapshots_.back().line == n) return;
    if (acc_.last_assistant_text) {
      assistant_ = std::make_shared<const std::string>(std::move(*acc_.last_assistant_text));
      acc_.last_assistant_text.reset();
    }
    s_.snapshots_.push_back({n, acc_.count, acc_.counted_any, acc_.title_candidate.has_value(),
                             acc_.first_user_text.has_value(), acc_.last_ts, assistant_});
  }

  ClaudeSource& s_;
  extract::LineParser full_;
  // The summary reader's line parser (`extract::SummaryLineParser`), fed the same values.
  extract::LineParser summary_;
  SummaryAccumulator acc_;
  // The last assistant text, held once for every snapshot that shares it.
  std::shared_ptr<const std::string> assistant_;
};

std::optional<ClaudeSource> ClaudeSource::read(const std::filesystem::path& path,
                                               const std::set<std::string>& accepted) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  ClaudeSource s;
  s.accepted_ = accepted;
  const auto before = identity_of(in.get());
  if (!Reading(s).run(in.get())) return std::nullopt;
  // A file changed while it was read gives no summary: its lines may not be one version's.
  if (before && identity_of(in.get()) == before) s.identity_ = before;
  return s;
}

std::optional<ClaudeSource::Identity> ClaudeSource::identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool ClaudeSource::unchanged(const std::filesystem::path& path) const {
  if (!identity_) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && identity_of(fd.get()) == identity_;
}

std::optional<SessionSummary> ClaudeSource::summary(Cut cut) const {
  if (!summary_safe_) return std::nullopt;
  if (!cut || *cut >= lines_) return summary_finish(final_);
  auto snap = std::lower_bound(snapshots_.begin(), snapshots_.end(), *cut,
                               [](const Snapshot& s, std::uint64_t line) { return s.line < line; });
  if (snap == snapshots_.end() || snap->line != *cut) return std::nullopt;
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
