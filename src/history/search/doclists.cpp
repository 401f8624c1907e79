#include "history/search/doclists.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

#include "core/text.h"

// The layout read here is FTS5's own (the comments of its fts5_index.c describe it):
//   %_data id 1    the averages record: varints of the row count and each column's token total;
//   %_data id 10   the structure record: a 4-byte cookie, varints of the level count, segment
//                  count and write counter, then per level the merge input count, the segment
//                  count and per segment (oldest first) its id and first and last leaf page;
//   %_data leaves  id (segid << 37) + page: a 2-byte offset of the first rowid on the page (0 when
//                  none comes before the first term), a 2-byte offset of the page footer, the
//                  terms with their doclists, and in the footer one varint per term starting on the
//                  page (its offset, each relative to the one before);
//   %_idx          per segment the leaf on which each stretch of terms starts.
// A term is its index's prefix byte ('0' for the main index) and the token. A doclist is its first
// rowid, then per entry a varint of the position list's size times two plus a delete flag and the
// list (positions + 2, each relative to the one before; one column, so no column markers), then
// the next rowid relative to this one. A doclist goes on over the following pages, the first rowid
// on each written whole; a position list may go on at offset 4 of the next page. Segments hold
// entries of one rowid more than once: the newest segment's wins (level 0 before level 1, later
// segments of a level before earlier ones), and an entry with an empty list deletes the row.

namespace quilm::history::search::doclists {
namespace {

constexpr std::int64_t kAveragesId = 1, kStructureId = 10;
constexpr int kPageShift = 37;  // 31 bits of page number, 5 of height, 1 for doclist indexes
constexpr std::string_view kLeafSql = "messages_fts_data";
constexpr std::string_view kSeekSql =
    "SELECT pgno FROM messages_fts_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1";
constexpr std::string_view kNextTermSql =
    "SELECT pgno FROM messages_fts_idx WHERE segid = ?1 AND term > ?2 ORDER BY term LIMIT 1";
constexpr std::string_view kVersionSql = "SELECT v FROM messages_fts_config WHERE k = 'version'";
constexpr std::int64_t kKnownVersion = 4;

struct Segment {
  std::int64_t id = 0;
  std::int64_t first = 0, last = 0;  // leaf pages
};

// The segments, newest first; nothing when the record is not the layout described above.
std::optional<std::vector<Segment>> parse_structure(const unsigned char* p, std::size_t n) {
  if (n < 4) return std::nullopt;
  const unsigned char* end = p + n;
  p += 4;  // the cookie
  // Later versions mark a record with more fields per segment by 0xFF 0x00 0x00 0x01 here.
  if (end - p >= 4 && p[0] == 0xFF && p[1] == 0x00 && p[2] == 0x00 && p[3] == 0x01) return std::nullopt;
  std::uint64_t levels = 0, segments = 0, writes = 0;
  if (!get_varint(p, end, levels) || !get_varint(p, end, segments) || !get_varint(p, end, writes))
    return std::nullopt;
  if (levels > 64 || segments > 65536) return std::nullopt;
  std::vector<std::vector<Segment>> by_level(levels);
  std::uint64_t seen = 0;
  for (auto& level : by_level) {
    std::uint64_t merging = 0, count = 0;
    if (!get_varint(p, end, merging) || !get_varint(p, end, count) || count > 65536) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t id = 0, first = 0, last = 0;
      if (!get_varint(p, end, id) || !get_varint(p, end, first) || !get_varint(p, end, last))
        return std::nullopt;
      if (id == 0 || id > 0xFFFF || first == 0 || last >= (1ull << 31)) return std::nullopt;
      level.push_back(
          {static_cast<std::int64_t>(id), static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)});
    }
    seen += count;
  }
  if (seen != segments || p != end) return std::nullopt;
  std::vector<Segment> out;
  for (const auto& level : by_level)
    for (auto it = level.rbegin(); it != level.rend(); ++it) out.push_back(*it);
  return out;
}

// Reads leaves of the index through one blob handle, as FTS5 itself does.
class Leaves {
 public:
  explicit Leaves(sqlite::Connection& db) : db_(db) {}

  // Loads leaf `page` of `segment`; false when it is missing or malformed.
  bool load(std::int64_t segment, std::int64_t page) {
    const std::int64_t id = (segment << kPageShift) + page;
    if (blob_) {
      if (!blob_->reopen(id)) blob_.reset();
    } else if (auto opened = db_.read_blob(std::string(kLeafSql), "block", id)) {
      blob_ = std::move(*opened);
    }
    if (!blob_) return false;
    const std::size_t n = blob_->size();
    if (n < 4) return false;
    buf_.resize(n + 16);
    if (!blob_->read(buf_.data(), n, 0)) return false;
    std::memset(buf_.data() + n, 0, 16);
    n_ = n;
    leaf_ = static_cast<std::size_t>((buf_[2] << 8) | buf_[3]);
    first_rowid_ = static_cast<std::size_t>((buf_[0] << 8) | buf_[1]);
    if (leaf_ < 4 || leaf_ > n_) return false;
    return first_rowid_ == 0 || (first_rowid_ >= 4 && first_rowid_ < leaf_);
  }

  const unsigned char* data() const { return buf_.data(); }
  std::size_t leaf_size() const { return leaf_; }           // where the footer starts
  std::size_t size() const { return n_; }                   // with the footer
  std::size_t first_rowid() const { return first_rowid_; }  // 0: none before the first term
  bool has_terms() const { return leaf_ < n_; }

 private:
  sqlite::Connection& db_;
  std::optional<sqlite::BlobReader> blob_;  // none until a leaf is loaded, and after a failed move
  std::vector<unsigned char> buf_;
  std::size_t n_ = 0, leaf_ = 0, first_rowid_ = 0;
};

// Finds `term` on the loaded leaf as FTS5 does (a term not on the leaf its %_idx row names is not
// in the segment). Sets `at` to the term's doclist and `end` to where the next term starts on the
// page, or to the footer when the doclist may go on. Nothing on failure; false when not found.
std::optional<bool> seek_on_leaf(const Leaves& leaf, std::string_view term, std::size_t& at,
                                 std::size_t& end) {
  const unsigned char* a = leaf.data();
  const std::size_t n = leaf.size();
  if (!leaf.has_terms()) return false;
  const unsigned char* foot = a + leaf.leaf_size();
  const unsigned char* foot_end = a + n;
  std::uint64_t v = 0;
  if (!get_varint(foot, foot_end, v)) return std::nullopt;
  std::size_t term_at = v;
  std::size_t off = term_at;
  std::uint64_t keep = 0, match = 0;
  const auto* t = reinterpret_cast<const unsigned char*>(term.data());
  for (;;) {
    if (off >= leaf.leaf_size()) return std::nullopt;
    const unsigned char* p = a + off;
    std::uint64_t fresh = 0;
    if (!get_varint(p, a + leaf.leaf_size(), fresh)) return std::nullopt;
    off = static_cast<std::size_t>(p - a);
    if (off + fresh > leaf.leaf_size()) return std::nullopt;
    if (keep < match) return false;
    if (keep == match) {
      const std::uint64_t cmp = std::min<std::uint64_t>(fresh, term.size() - match);
      std::uint64_t i = 0;
      while (i < cmp && a[off + i] == t[match + i]) ++i;
      match += i;
      if (match == term.size()) {
        if (i != fresh) return false;
        at = off + fresh;
        if (foot >= foot_end) {
          end = leaf.leaf_size();
        } else {
          if (!get_varint(foot, foot_end, v)) return std::nullopt;
          end = term_at + v;
          if (end > leaf.leaf_size() || end < at) return std::nullopt;
        }
        return true;
      }
      if (i < fresh && a[off + i] > t[match]) return false;
    }
    if (foot >= foot_end) return false;
    if (!get_varint(foot, foot_end, v)) return std::nullopt;
    term_at += v;
    off = term_at;
    if (off >= leaf.leaf_size()) return std::nullopt;
    p = a + off;
    if (!get_varint(p, a + leaf.leaf_size(), keep)) return std::nullopt;
    off = static_cast<std::size_t>(p - a);
  }
}

// A varint at `at` on a page whose bytes end at `end` (the page buffer has zero bytes after its
// end, so the first byte can always be read).
[[gnu::always_inline]] inline bool varint_at(const unsigned char* a, std::size_t& at, std::size_t end,
                                             std::uint64_t& v) {
  const unsigned char c = a[at];
  if (c < 0x80 && at < end) {
    v = c;
    ++at;
    return true;
  }
  const unsigned char* p = a + at;
  if (!get_varint(p, a + end, v)) return false;
  at = static_cast<std::size_t>(p - a);
  return true;
}

// Where the doclist of `term` starts in `seg`: its leaf, loaded into `leaves`, the offset of its
// first rowid and where the next term starts on that leaf (the footer when the doclist goes on).
struct Start {
  std::int64_t page = 0;
  std::size_t at = 0, end = 0;
};

// The leaf that `st` (kSeekSql or kNextTermSql) finds for `term` in `seg`: none when it finds no
// row; nothing on failure.
std::optional<std::optional<std::int64_t>> idx_page(sqlite::Statement& st, const Segment& seg,
                                                    std::string_view term) {
  st.reset();
  const sqlite::Blob key{{reinterpret_cast<const std::uint8_t*>(term.data()), term.size()}};
  if (!st.bind(1, seg.id) || !st.bind(2, key)) return std::nullopt;
  const auto more = st.step();
  if (!more) return std::nullopt;
  std::optional<std::int64_t> page;
  if (*more) {
    const auto pgno = st.row().i64(0);
    if (!pgno) return std::nullopt;
    page = *pgno >> 1;
  }
  st.reset();
  return page;
}

// Nothing on failure; an absent start when the segment does not hold the term.
std::optional<std::optional<Start>> locate(Leaves& leaves, sqlite::Statement& seek, const Segment& seg,
                                           std::string_view term) {
  const auto found_page = idx_page(seek, seg, term);
  if (!found_page) return std::nullopt;
  const std::int64_t page = std::max(found_page->value_or(1), seg.first);
  if (page > seg.last) return std::optional<Start>();
  if (!leaves.load(seg.id, page)) return std::nullopt;
  Start start{page, 0, 0};
  const auto found = seek_on_leaf(leaves, term, start.at, start.end);
  if (!found) return std::nullopt;
  if (!*found) return std::optional<Start>();
  return std::optional<Start>(start);
}

// Decodes the doclist from the rowid at `at` on the loaded leaf `page` (written whole there, as
// the first rowid of a doclist or of a page is): `emit(rowid, count)` for each entry in rowid
// order (count: the number of positions; 0 when the entry deletes the row), until the next term,
// the segment's end, or the first rowid on leaf `stop` or later. False on anything unexpected.
template <class Emit>
bool decode(Leaves& leaves, const Segment& seg, std::int64_t page, std::size_t at, std::size_t end,
            std::int64_t stop, Emit&& emit) {
  // A byte cursor over the doclist that crosses to the next leaf at the footer.
  const unsigned char* a = leaves.data();
  std::size_t leaf_end = leaves.leaf_size();
  bool fresh_page = false;         // the next rowid is the page's first, written whole
  auto next_page = [&]() -> int {  // 1: loaded, 0: the segment ends, -1: failure
    if (page >= seg.last) return 0;
    ++page;
    if (!leaves.load(seg.id, page)) return -1;
    a = leaves.data();
    leaf_end = leaves.leaf_size();
    at = 4;
    fresh_page = true;
    end = leaf_end;
    if (leaves.has_terms()) {
      const unsigned char* foot = a + leaf_end;
      std::uint64_t v = 0;
      if (!get_varint(foot, a + leaves.size(), v) || v < 4 || v > leaf_end) return -1;
      end = static_cast<std::size_t>(v);
    }
    return 1;
  };

  std::uint64_t v = 0;
  if (!varint_at(a, at, leaf_end, v)) return false;
  std::int64_t rowid = static_cast<std::int64_t>(v);
  for (;;) {
    // The entry's size, perhaps at the start of the next page.
    if (at >= leaf_end && next_page() <= 0) return false;
    if (!varint_at(a, at, leaf_end, v)) return false;
    std::uint64_t size = v >> 1;
    std::uint32_t count = 0;
    // The list's bytes, over as many pages as it takes. Positions never straddle pages; each
    // varint ends at a byte below 0x80.
    while (size > 0) {
      if (at >= leaf_end && next_page() <= 0) return false;
      const std::size_t here = std::min<std::uint64_t>(size, leaf_end - at);
      const unsigned char* p = a + at;
      const unsigned char* stop_at = p + here;
      for (const unsigned char* q = p; q < stop_at; ++q) count += *q < 0x80 ? 1u : 0u;
      if (stop_at[-1] >= 0x80) return false;
      at += here;
      size -= here;
    }
    emit(rowid, count);
    // The next rowid: on this page before `end`, or the first rowid of a later page.
    if (at >= leaf_end) {
      const int moved = next_page();
      if (moved < 0) return false;
      if (moved == 0) break;
    }
    if (fresh_page) {
      fresh_page = false;
      if (page >= stop) break;               // the next stretch's
      if (leaves.first_rowid() == 0) break;  // a new term starts before any rowid
      if (leaves.first_rowid() != at) return false;
      if (!varint_at(a, at, leaf_end, v)) return false;
      rowid = static_cast<std::int64_t>(v);
      continue;
    }
    if (at >= end) {
      if (end < leaf_end) break;  // the next term
      return false;
    }
    if (!varint_at(a, at, leaf_end, v)) return false;
    rowid += static_cast<std::int64_t>(v);
  }
  return true;
}

// Decodes the entries whose rowids lie on leaves `from` to `stop` - 1 of a doclist known to run
// over them (pages after its first, with no term before their first rowid).
template <class Emit>
bool decode_stretch(Leaves& leaves, const Segment& seg, std::int64_t from, std::int64_t stop, Emit&& emit) {
  for (std::int64_t page = from; page < stop; ++page) {
    if (!leaves.load(seg.id, page)) return false;
    if (leaves.first_rowid() == 0) {
      if (leaves.has_terms()) return true;  // the doclist ended before this page
      continue;                             // within one long position list
    }
    std::size_t end = leaves.leaf_size();
    if (leaves.has_terms()) {
      const unsigned char* foot = leaves.data() + leaves.leaf_size();
      std::uint64_t v = 0;
      if (!get_varint(foot, leaves.data() + leaves.size(), v) || v < 4 || v > leaves.leaf_size())
        return false;
      end = static_cast<std::size_t>(v);
    }
    return decode(leaves, seg, page, leaves.first_rowid(), end, stop, emit);
  }
  return true;
}

// Adds each decoded entry to `out`.
struct Keep {
  TokenRows& out;
  void operator()(std::int64_t rowid, std::uint32_t count) const {
    out.rowid.push_back(rowid);
    out.count.push_back(count);
  }
};

// The last leaf a doclist of `term` that runs past its first leaf can reach in `seg`: the leaf
// where the %_idx table's next term starts, or the segment's last.
std::optional<std::int64_t> next_term_page(sqlite::Statement& next_term, const Segment& seg,
                                           std::string_view term) {
  const auto page = idx_page(next_term, seg, term);
  if (!page) return std::nullopt;
  return std::min<std::int64_t>(seg.last, page->value_or(seg.last));
}

// Walks the doclist of `term` in `seg`: one stretch with `emit_of(0)` on this thread, or, for a
// long doclist (one that runs on past its first leaf up to the leaf where the %_idx table's next
// term starts), stretches of its leaves at once, stretch i with `emit_of(i)` on helper i - 1 (a
// connection reading the same snapshot) on a thread of its own. Rowids ascend within a stretch
// and from one stretch to the next. Answers the number of stretches walked, or nothing.
template <class EmitOf>
std::optional<std::size_t> walk_segment(Leaves& leaves, sqlite::Statement& seek, sqlite::Statement& next_term,
                                        const Segment& seg, std::string_view term,
                                        const std::vector<sqlite::Connection*>& helpers, EmitOf&& emit_of) {
  const auto start = locate(leaves, seek, seg, term);
  if (!start) return std::nullopt;
  if (!*start) return 0;
  const Start s = **start;
  std::int64_t last = seg.last;
  const bool goes_on = s.end == leaves.leaf_size();
  if (goes_on && !helpers.empty()) {
    const auto next = next_term_page(next_term, seg, term);
    if (!next) return std::nullopt;
    last = *next;
  }
  const std::int64_t pages = last - s.page + 1;
  constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();
  if (!goes_on || helpers.empty() || pages < least_split_pages.load()) {
    if (!decode(leaves, seg, s.page, s.at, s.end, kToTheEnd, emit_of(0))) return std::nullopt;
    return 1;
  }
  // Stretch 0 from the term on its first leaf; the leaves after it are shared out among the
  // others (a stretch may be empty; the first rowid on the term's own leaf, before its first
  // term, is another term's). The last one ends with the doclist.
  const std::size_t n = helpers.size() + 1;
  std::vector<std::int64_t> from(n + 1);
  from[0] = s.page;
  for (std::size_t i = 1; i < n; ++i)
    from[i] = s.page + 1 + static_cast<std::int64_t>(i - 1) * (pages - 1) / static_cast<std::int64_t>(n - 1);
  from[n] = kToTheEnd;
  std::vector<char> ok(n, 0);
  auto run = [&](std::size_t i, Leaves& with) {
    ok[i] = i == 0 ? decode(with, seg, s.page, s.at, s.end, from[1], emit_of(0))
                   : decode_stretch(with, seg, from[i], from[i + 1], emit_of(i));
  };
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < n; ++i)
      threads.emplace_back([&, i] {
        Leaves own(*helpers[i - 1]);
        run(i, own);
      });
    run(0, leaves);
    for (auto& t : threads) t.join();
  }
  for (char good : ok)
    if (!good) return std::nullopt;
  return n;
}

// The entries of `term` in `seg` into `out`, deletions too.
bool collect_segment(Leaves& leaves, sqlite::Statement& seek, const Segment& seg, std::string_view term,
                     TokenRows& out) {
  const auto start = locate(leaves, seek, seg, term);
  if (!start) return false;
  if (!*start) return true;
  const Start& s = **start;
  return decode(leaves, seg, s.page, s.at, s.end, std::numeric_limits<std::int64_t>::max(), Keep{out});
}

// Merges the segments' entries (newest first) into `out`, the newest entry of each rowid
// winning, deletions kept. Runs of one segment below the others' next rowids are copied whole.
void merge(std::vector<TokenRows>& parts, std::size_t n, TokenRows& out) {
  auto append = [&](const TokenRows& src, std::size_t from, std::size_t to) {
    out.rowid.insert(out.rowid.end(), src.rowid.begin() + static_cast<std::ptrdiff_t>(from),
                     src.rowid.begin() + static_cast<std::ptrdiff_t>(to));
    out.count.insert(out.count.end(), src.count.begin() + static_cast<std::ptrdiff_t>(from),
                     src.count.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<std::size_t> at(n, 0);
  for (;;) {
    std::size_t best = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (at[k] >= parts[k].rowid.size()) continue;
      if (best == n || parts[k].rowid[at[k]] < parts[best].rowid[at[best]]) best = k;
    }
    if (best == n) break;
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    for (std::size_t k = 0; k < n; ++k)
      if (k != best && at[k] < parts[k].rowid.size()) limit = std::min(limit, parts[k].rowid[at[k]]);
    const auto& ids = parts[best].rowid;
    const auto run_end = static_cast<std::size_t>(
        std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(at[best]), ids.end(), limit) -
        ids.begin());
    if (run_end > at[best]) {
      append(parts[best], at[best], run_end);
      at[best] = run_end;
      continue;
    }
    // The same rowid in several segments: the newest (lowest k) wins.
    const std::int64_t id = ids[at[best]];
    append(parts[best], at[best], at[best] + 1);
    for (std::size_t k = 0; k < n; ++k)
      if (at[k] < parts[k].rowid.size() && parts[k].rowid[at[k]] == id) ++at[k];
  }
}

int collect_token(void* ctx, int flags, const char* token, int n, int, int) {
  auto* tokens = static_cast<std::vector<std::string>*>(ctx);
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_ERROR;  // synonyms: not for this reader
  tokens->emplace_back(token, static_cast<std::size_t>(n));
  return SQLITE_OK;
}

// The tokens of `word` as the index's tokenizer gives them for a query phrase, in order.
std::optional<std::vector<std::string>> tokens_of(fts5_api* api, const std::string& word) {
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "trigram", &user, &tokenizer) != SQLITE_OK) return std::nullopt;
  Fts5Tokenizer* t = nullptr;
  if (tokenizer.xCreate(user, nullptr, 0, &t) != SQLITE_OK) return std::nullopt;
  std::vector<std::string> tokens;
  const int rc = tokenizer.xTokenize(t, &tokens, FTS5_TOKENIZE_QUERY, word.data(),
                                     static_cast<int>(word.size()), collect_token);
  tokenizer.xDelete(t);
  if (rc != SQLITE_OK || tokens.empty()) return std::nullopt;
  return tokens;
}

std::optional<std::int64_t> known_version(sqlite::Connection& db) {
  auto v = db.query_row(kVersionSql, [](const sqlite::Row& r) { return r.i64(0); });
  if (!v) return std::nullopt;
  return *v;
}

// Record `id` of %_data, whole.
std::optional<std::vector<unsigned char>> record(sqlite::Connection& db, std::int64_t id) {
  static constexpr std::string_view kRecordSql = "SELECT block FROM messages_fts_data WHERE id = ?1";
  auto block = db.query_row(
      kRecordSql,
      [](const sqlite::Row& r) -> sqlite::Result<std::vector<unsigned char>> {
        if (r.type(0) != sqlite::Type::blob) return std::unexpected(sqlite::no_rows_error());
        return r.blob(0);
      },
      id);
  if (!block) return std::nullopt;
  return std::move(*block);
}

}  // namespace

std::atomic<std::int64_t> least_split_pages{64};
std::atomic<std::int64_t> least_read_pages{48};

bool get_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    const unsigned char c = *p++;
    if (i == 8) {
      v = (v << 8) | c;
      return true;
    }
    v = (v << 7) | (c & 0x7Fu);
    if (!(c & 0x80u)) return true;
  }
  return true;
}

fts5_api* fts5_of(sqlite::Connection& db) {
  fts5_api* api = nullptr;
  auto st = db.prepare("SELECT fts5(?1)");
  if (st && st->bind_pointer(1, static_cast<void*>(&api), "fts5_api_ptr")) (void)st->step();
  return api;
}

namespace {

// What every read needs first: the index's totals and segments, its tokenizer's interface and the
// statements that find a term's leaves.
struct Index {
  Totals totals;
  std::vector<Segment> segments;
  fts5_api* api = nullptr;
  sqlite::Statement seek, next_term;
};

std::unique_ptr<Index> open_index(sqlite::Connection& db, const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  for (const auto& w : words)
    if (!text::is_valid_utf8(w) || w.find('\0') != std::string::npos) return nullptr;
  if (known_version(db) != kKnownVersion) return nullptr;
  auto index = std::make_unique<Index>();
  index->api = fts5_of(db);
  if (!index->api || index->api->iVersion < 2) return nullptr;
  const auto averages = record(db, kAveragesId);
  if (!averages) return nullptr;
  const unsigned char* p = averages->data();
  const unsigned char* end = p + averages->size();
  std::uint64_t rows = 0, tokens = 0;
  if (!get_varint(p, end, rows) || !get_varint(p, end, tokens) || p != end) return nullptr;
  if (rows == 0 || rows > (1ull << 62) || tokens > (1ull << 62)) return nullptr;
  index->totals = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(tokens)};
  const auto structure = record(db, kStructureId);
  if (!structure) return nullptr;
  auto segments = parse_structure(structure->data(), structure->size());
  if (!segments) return nullptr;
  index->segments = std::move(*segments);
  auto seek = db.prepare(kSeekSql);
  auto next_term = db.prepare(kNextTermSql);
  if (!seek || !next_term) return nullptr;
  index->seek = std::move(*seek);
  index->next_term = std::move(*next_term);
  return index;
}

// Passes each row of the oldest segment that no newer segment holds to one sink, in batches.
class Batches {
 public:
  Batches(RowSink& sink, const TokenRows& newer, std::int64_t& fed) : sink_(sink), newer_(newer), fed_(fed) {}
  ~Batches() { flush(); }
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  void operator()(std::int64_t rowid, std::uint32_t count) {
    if (count == 0) return;
    const auto& ids = newer_.rowid;
    if (cursor_ < ids.size() && ids[cursor_] < rowid)
      cursor_ = static_cast<std::size_t>(
          std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(cursor_), ids.end(), rowid) -
          ids.begin());
    if (cursor_ < ids.size() && ids[cursor_] == rowid) return;  // a newer segment's entry decides
    rowid_[n_] = rowid;
    count_[n_] = count;
    if (++n_ == kBatch) flush();
  }
  void flush() {
    if (n_ == 0) return;
    sink_.rows(rowid_, count_, n_);
    fed_ += static_cast<std::int64_t>(n_);
    n_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 256;
  RowSink& sink_;
  const TokenRows& newer_;
  std::int64_t& fed_;
  std::size_t cursor_ = 0, n_ = 0;
  std::int64_t rowid_[kBatch];
  std::uint32_t count_[kBatch];
};

// Refers a stretch's decoder to its Batches.
struct ToBatches {
  Batches& to;
  void operator()(std::int64_t rowid, std::uint32_t count) const { to(rowid, count); }
};

}  // namespace

std::optional<std::int64_t> doclist_pages(sqlite::Connection& db, const std::string& word) {
  const auto index = open_index(db, {word});
  if (!index || index->segments.empty()) return std::nullopt;
  const auto tokens = tokens_of(index->api, word);
  if (!tokens) return std::nullopt;
  const Segment& oldest = index->segments.back();
  Leaves leaves(db);
  std::int64_t pages = 0;
  for (const std::string& token : *tokens) {
    const std::string term = "0" + token;
    const auto start = locate(leaves, index->seek, oldest, term);
    if (!start) return std::nullopt;
    if (!*start) continue;
    if ((*start)->end < leaves.leaf_size()) {  // ends on its first leaf
      ++pages;
      continue;
    }
    const auto last = next_term_page(index->next_term, oldest, term);
    if (!last) return std::nullopt;
    pages += *last - (*start)->page + 1;
  }
  return pages;
}

std::optional<Streamed> stream_word(sqlite::Connection& db, const std::vector<sqlite::Connection*>& helpers,
                                    const std::string& word, Workspace& work,
                                    const std::vector<RowSink*>& sinks) {
  if (sinks.size() != helpers.size() + 1) return std::nullopt;
  const auto index = open_index(db, {word});
  if (!index) return std::nullopt;
  const auto tokens = tokens_of(index->api, word);
  if (!tokens || tokens->size() != 1 || index->segments.empty()) return std::nullopt;
  const std::string term = "0" + tokens->front();
  Leaves leaves(db);
  // Every segment but the oldest, merged with their deletions kept: for a rowid they hold, their
  // entry is newer than the oldest segment's and decides.
  std::size_t n = 0;
  for (std::size_t k = 0; k + 1 < index->segments.size(); ++k) {
    if (work.parts.size() <= n) work.parts.emplace_back();
    TokenRows& part = work.parts[n];
    part.clear();
    if (!collect_segment(leaves, index->seek, index->segments[k], term, part)) return std::nullopt;
    if (!part.rowid.empty()) ++n;
  }
  if (work.lists.empty()) work.lists.emplace_back();
  TokenRows& newer = work.lists[0];
  newer.clear();
  merge(work.parts, n, newer);
  Streamed out{index->totals, 0};
  for (RowSink* sink : sinks) sink->start(index->totals);
  std::vector<std::int64_t> fed(sinks.size(), 0);
  {
    std::vector<std::unique_ptr<Batches>> batches;
    for (std::size_t i = 0; i < sinks.size(); ++i)
      batches.push_back(std::make_unique<Batches>(*sinks[i], newer, fed[i]));
    auto emit_of = [&](std::size_t i) { return ToBatches{*batches[i]}; };
    if (!walk_segment(leaves, index->seek, index->next_term, index->segments.back(), term, helpers, emit_of))
      return std::nullopt;
  }
  for (std::int64_t f : fed) out.rows += f;
  // The newer segments' own rows.
  std::int64_t own = 0;
  for (std::size_t i = 0; i < newer.rowid.size();) {
    std::int64_t ids[256];
    std::uint32_t counts[256];
    std::size_t k = 0;
    for (; i < newer.rowid.size() && k < 256; ++i)
      if (newer.count[i] > 0) {
        ids[k] = newer.rowid[i];
        counts[k++] = newer.count[i];
      }
    if (k > 0) sinks[0]->rows(ids, counts, k);
    own += static_cast<std::int64_t>(k);
  }
  out.rows += own;
  return out;
}

}  // namespace quilm::history::search::doclists
