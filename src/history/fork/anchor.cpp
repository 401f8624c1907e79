// Finding the turn a fork is anchored at (by the hash of the user's words) and turning it into a
// cut of the engine's own transcript.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "history/extract/messages.h"
#include "history/fork/fork.h"
#include "history/scanner.h"

namespace quilm::history::fork {

namespace stdfs = std::filesystem;

namespace {

// Subtracting a negative can only overflow upward and subtracting a positive only downward, so the
// sign of b picks the limit: INT64_MIN - 1 gives INT64_MIN. Sequence numbers at the extremes
// therefore never wrap into a small distance.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

std::string opt_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string opt_text(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }

// The turn ends at the first line at or after `from` that `ends` accepts; none when the file ends first.
std::optional<std::uint64_t> turn_end(std::string_view engine, const stdfs::path& path, std::uint64_t from,
                                      bool (*ends)(const Json&)) {
  auto reader = extract::open_session_reader(engine == "dsh" ? "dsh" : "plain", path.string());
  if (!reader) return std::nullopt;
  std::string line;
  for (std::uint64_t n = 0;; ++n) {
    auto got = (*reader)->next(line);
    if (got == extract::LineReader::Got::end) return std::nullopt;
    // Unreadable lines still advance n, as they do in user_turn_lines. Both loops must number
    // lines alike, because `from` comes from that scan and the result is compared with its
    // entries.
    if (got == extract::LineReader::Got::unreadable || n < from) continue;
    if (auto v = parse_json_line(line); v && ends(*v)) return n;
  }
}

// The kind of event sits in the payload's own type, under an outer "event_msg". An aborted turn
// counts as ended just as a completed one does.
bool codex_turn_end(const Json& v) {
  if (!v.is_object() || extract::json_type(v) != "event_msg") return false;
  auto p = v.find("payload");
  if (p == v.end() || !p->is_object()) return false;
  std::string t = extract::json_type(*p);
  return t == "task_complete" || t == "turn_aborted";
}

bool dsh_turn_end(const Json& v) { return v.is_object() && extract::json_type(v) == "turn/end"; }

// The user-turn lines read with the messages, or read now.
std::vector<std::uint64_t> turn_lines(std::string_view engine, const stdfs::path& path,
                                      const std::set<std::string>& accepted,
                                      const std::vector<std::uint64_t>* known) {
  // The known lines come without kEndMarker, so it is appended to a copy. It gives the last turn a
  // following entry, which claude_turn_cut needs to tell "last turn" from "no such turn".
  if (!known) return user_turn_lines(engine, path, accepted);
  std::vector<std::uint64_t> lines = *known;
  lines.push_back(kEndMarker);
  return lines;
}

std::optional<Cut> ended_turn_cut(std::string_view engine, const stdfs::path& path, const ForkAnchor& anchor,
                                  const std::vector<Message>& messages, const std::set<std::string>& accepted,
                                  const std::vector<std::uint64_t>* known, bool (*ends)(const Json&)) {
  auto k = locate_turn(messages, anchor);
  if (!k) return std::nullopt;
  auto lines = turn_lines(engine, path, accepted, known);
  // The index was counted over the parsed messages, so the file's own list may be shorter.
  if (*k >= lines.size() || lines[*k] == kEndMarker) return std::nullopt;
  auto g = turn_end(engine, path, lines[*k], ends);
  if (!g) return std::nullopt;
  for (std::uint64_t l : lines)
    if (l != kEndMarker && l > *g) return Cut(*g + 1);
  return Cut();
}

}  // namespace

std::string user_text_sha256(std::string_view text) { return ids::sha256_hex(text); }

std::optional<Json> parse_json_line(std::string_view line) {
  std::string_view t = text::trim(line);
  // Text without a double quote can hold no string and no object key, so it is dropped before the
  // costlier parse. This also turns away valid JSON such as 42 or {}.
  if (t.empty() || t.find('"') == std::string_view::npos) return std::nullopt;
  auto v = json::parse(t);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The result counts user messages only and is not an index into `messages`. The anchor's hash is
// lowercased once because the comparison is exact.
std::optional<std::size_t> locate_turn(const std::vector<Message>& messages, const ForkAnchor& anchor) {
  const std::string want = text::to_lower(anchor.user_text_sha256);
  std::vector<std::size_t> users;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == "user") {
      users.push_back(i);
      bytes += messages[i].text.size();
    }
  // Much user text is hashed in two halves at once.
  std::vector<UserTurn> turns(users.size());
  // `turns` already has its full size, so the two threads write separate elements and nothing
  // reallocates.
  auto hash = [&](std::size_t from, std::size_t to) {
    for (std::size_t u = from; u < to; ++u)
      turns[u] = {messages[users[u]].seq, user_text_sha256(messages[users[u]].text) == want};
  };
  if (bytes >= (std::size_t{1} << 20) && users.size() > 1) {
    // The split is by count: of 5 turns, this thread hashes 0 and 1 and the other 2 to 4. The
    // jthread joins at the end of this block, before `turns` is read.
    std::jthread other(hash, users.size() / 2, users.size());
    hash(0, users.size() / 2);
  } else {
    hash(0, users.size());
  }
  return locate_turn(turns, anchor);
}

// Chooses among turns with the same text. A tail occurrence within range wins, then the seq
// nearest the hint, then the last match.
std::optional<std::size_t> locate_turn(const std::vector<UserTurn>& users, const ForkAnchor& anchor) {
  std::vector<std::size_t> hits;
  for (std::size_t u = 0; u < users.size(); ++u)
    if (users[u].matches) hits.push_back(u);
  const auto& hint = anchor.seq_hint;
  const auto& tail = anchor.tail_occurrence;
  if (hits.empty()) {
    log::line("fork][anchor", fmt::format("hits=0 hint={} hit=none", opt_text(hint)));
    return std::nullopt;
  }
  std::size_t pick = hits.size() - 1;
  if (hits.size() > 1) {
    if (tail && *tail < hits.size()) {
      // The tail counts back from the last match: with 3 hits, 0 picks index 2 and 1 picks index
      // 1.
      pick = hits.size() - 1 - *tail;
    } else if (hint) {
      std::uint64_t best = UINT64_MAX;
      for (std::size_t j = 0; j < hits.size(); ++j) {
        std::int64_t d = saturating_sub(users[hits[j]].seq, *hint);
        // Negating INT64_MIN would overflow, so one is added before the negation and again after
        // it, unsigned: -5 becomes 4, then 5.
        std::uint64_t ad = d < 0 ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
        // The strict comparison keeps the earlier turn on a tie: seqs 10 and 20 with hint 15 pick
        // 10.
        if (ad < best) {
          best = ad;
          pick = j;
        }
      }
    }
  }
  const UserTurn& chosen = users[hits[pick]];
  if (!hint) {
    log::line("fork][anchor", fmt::format("hits={} hint=- parsed_seq={} drift=-", hits.size(), chosen.seq));
  } else if (hits.size() == 1) {
    log::line("fork][anchor", fmt::format("hits=1 hint={} parsed_seq={} drift={}", *hint, chosen.seq,
                                          saturating_sub(*hint, chosen.seq)));
  } else {
    std::size_t start = 0, count = std::min<std::size_t>(6, hits.size());
    // Shows at most six seqs around the pick, shifted back near the end: with 10 hits and pick 8
    // the window is 4 to 9.
    if (hits.size() > 6) start = std::min(pick >= 3 ? pick - 3 : 0, hits.size() - 6);
    std::string seqs;
    for (std::size_t j = start; j < start + count; ++j) {
      if (!seqs.empty()) seqs += ',';
      seqs += std::to_string(users[hits[j]].seq);
    }
    log::line("fork][anchor",
              fmt::format("hits={} picked_by={} tail={} hint={} parsed_seq={} drift={} seqs=[{}]",
                          hits.size(), tail ? "tail" : "seq", opt_text(tail), *hint, chosen.seq,
                          saturating_sub(*hint, chosen.seq), seqs));
  }
  return hits[pick];
}

// Feeds the readable lines to the scanner under their position in the file. If the file can't be
// opened, the scanner finishes without having seen a line.
std::vector<std::uint64_t> user_turn_lines(std::string_view engine, const stdfs::path& path,
                                           const std::set<std::string>& accepted) {
  scanner::FrameLines lines(engine, accepted);
  auto reader = extract::open_session_reader(engine, path.string());
  if (reader) {
    std::string line;
    for (std::uint64_t n = 0;; ++n) {
      auto got = (*reader)->next(line);
      if (got == extract::LineReader::Got::end) break;
      if (got == extract::LineReader::Got::unreadable) continue;
      lines.line(n, line);
    }
  }
  return std::move(lines).finish();
}

std::optional<Cut> claude_cut(const stdfs::path& path, const ForkAnchor& anchor,
                              const std::vector<Message>& messages, const std::set<std::string>& accepted,
                              const std::vector<std::uint64_t>* known) {
  auto k = locate_turn(messages, anchor);
  if (!k) return std::nullopt;
  return claude_turn_cut(path, *k, accepted, known);
}

// Here a turn runs up to the next user line, so no end record is sought. With lines {4, 12,
// kEndMarker}, turn 0 gives Cut(12), turn 1 gives the default Cut, and turn 2 gives nothing.
std::optional<Cut> claude_turn_cut(const stdfs::path& path, std::size_t turn,
                                   const std::set<std::string>& accepted,
                                   const std::vector<std::uint64_t>* known) {
  auto lines = turn_lines("claude", path, accepted, known);
  if (lines.size() == 1 && !stdfs::exists(path)) return std::nullopt;
  if (turn + 1 >= lines.size()) return std::nullopt;
  std::uint64_t next = lines[turn + 1];
  return next == kEndMarker ? Cut() : Cut(next);
}

// A turn still lacking its completed or aborted event gives no cut, even if its text matches.
std::optional<Cut> codex_cut(const stdfs::path& path, const ForkAnchor& anchor,
                             const std::vector<Message>& messages, const std::set<std::string>& accepted,
                             const std::vector<std::uint64_t>* known) {
  return ended_turn_cut("codex", path, anchor, messages, accepted, known, codex_turn_end);
}

std::optional<Cut> dsh_cut(const stdfs::path& path, const ForkAnchor& anchor,
                           const std::vector<Message>& messages, const std::set<std::string>& accepted,
                           const std::vector<std::uint64_t>* known) {
  return ended_turn_cut("dsh", path, anchor, messages, accepted, known, dsh_turn_end);
}

}  // namespace quilm::history::fork
