#include "history/search/doclists.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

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
// segments of a level before earlier ones), and an entry with an empty list deletes the row. Each
// token of a phrase is merged so on its own (its newest entry of a row decides), and the phrase
// occurs in a row at each position p where token i of it stands at p + i for every i.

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

  // Loads leaf `page` of `segment` (nothing to do when it is the one loaded); false when it is
  // missing or malformed.
  bool load(std::int64_t segment, std::int64_t page) {
    const std::int64_t id = (segment << kPageShift) + page;
    if (id == loaded_) return true;
    loaded_ = -1;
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
    if (first_rowid_ != 0 && (first_rowid_ < 4 || first_rowid_ >= leaf_)) return false;
    first_term_ = leaf_;
    footer_rest_ = n_;
    if (leaf_ < n_) {  // the footer's first varint: where the first term starts
      const unsigned char* foot = buf_.data() + leaf_;
      std::uint64_t v = 0;
      if (!get_varint(foot, buf_.data() + n_, v) || v < 4 || v > leaf_) return false;
      first_term_ = static_cast<std::size_t>(v);
      footer_rest_ = static_cast<std::size_t>(foot - buf_.data());
    }
    loaded_ = id;
    return true;
  }

  const unsigned char* data() const { return buf_.data(); }
  std::size_t leaf_size() const { return leaf_; }           // where the footer starts
  std::size_t size() const { return n_; }                   // with the footer
  std::size_t first_rowid() const { return first_rowid_; }  // 0: none before the first term
  bool has_terms() const { return leaf_ < n_; }
  // Where the first term starts on the leaf, or where the footer starts when none does.
  std::size_t first_term() const { return first_term_; }
  // Where the footer's varints after the first one start.
  std::size_t footer_rest() const { return footer_rest_; }

 private:
  sqlite::Connection& db_;
  std::optional<sqlite::BlobReader> blob_;  // none until a leaf is loaded, and after a failed move
  std::vector<unsigned char> buf_;
  std::size_t n_ = 0, leaf_ = 0, first_rowid_ = 0, first_term_ = 0, footer_rest_ = 0;
  std::int64_t loaded_ = -1;  // the id of the leaf in buf_
};

// Finds `term` on the loaded leaf as FTS5 does (a term not on the leaf its %_idx row names is not
// in the segment). Sets `at` to the term's doclist and `end` to where the next term starts on the
// page, or to the footer when the doclist may go on. Nothing on failure; false when not found.
std::optional<bool> seek_on_leaf(const Leaves& leaf, std::string_view term, std::size_t& at,
                                 std::size_t& end) {
  const unsigned char* a = leaf.data();
  if (!leaf.has_terms()) return false;
  const unsigned char* foot = a + leaf.footer_rest();
  const unsigned char* foot_end = a + leaf.size();
  std::uint64_t v = 0;
  std::size_t term_at = leaf.first_term();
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

// Where the doclist of `term` starts in `seg`: its leaf, the offset of its first rowid and where
// the next term starts on that leaf (the footer when the doclist goes on).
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

// Nothing on failure; an absent start when the segment does not hold the term. The term's first
// leaf stays loaded in `leaves`.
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

// What a decoded entry is given to: `begin(rowid)` answers 1 to take the entry's position list, 0
// to pass over it, -1 to stop before it; `list(bytes, n)` gets each piece of a taken list (whole
// varints), `end()` follows its last piece. list and end answer false on bad data.
template <class Emit>
struct CountPositions {  // each entry's number of positions to `emit(rowid, count)`
  Emit emit;
  std::int64_t rowid = 0;
  std::uint32_t count = 0;
  int begin(std::int64_t r) {
    rowid = r;
    count = 0;
    return 1;
  }
  bool list(const unsigned char* p, std::size_t n) {
    // Each varint ends at a byte below 0x80.
    for (const unsigned char* q = p; q < p + n; ++q) count += *q < 0x80 ? 1u : 0u;
    return true;
  }
  bool end() {
    emit(rowid, count);
    return true;
  }
};
template <class Emit>
CountPositions<Emit> counting(Emit emit) {
  return CountPositions<Emit>{std::move(emit)};
}

// Rowids of a stretch: from `lo` (or the doclist's start) up to below `hi` (or its end).
struct Span {
  std::int64_t lo = 0, hi = 0;
  bool from_start = true, to_end = true;
  bool before(std::int64_t r) const { return !from_start && r < lo; }
  bool after(std::int64_t r) const { return !to_end && r >= hi; }
};

// A token's entries in one stretch: the oldest segment's that no newer segment overrides, and
// the newer segments' own (entries `j` to `j_end` of their merged list); no rowid is in both. A
// cursor that moves forward only.
struct Entries {
  const TokenRows* own = nullptr;
  const TokenRows* newer = nullptr;
  std::size_t i = 0, j = 0, j_end = 0;

  // Moves to the first entry at or after `r`; false when none is left.
  bool seek(std::int64_t r) {
    while (i < own->rowid.size() && own->rowid[i] < r) ++i;
    while (j < j_end && newer->rowid[j] < r) ++j;
    return i < own->rowid.size() || j < j_end;
  }
  bool in_newer() const { return i >= own->rowid.size() || (j < j_end && newer->rowid[j] < own->rowid[i]); }
  std::int64_t rowid() const { return in_newer() ? newer->rowid[j] : own->rowid[i]; }
  std::uint32_t count() const { return in_newer() ? newer->count[j] : own->count[i]; }
  const std::uint32_t* positions() const {
    return in_newer() ? newer->pos.data() + newer->first[j] : own->pos.data() + own->first[i];
  }
  // Whether row `r` holds the token (moving to it).
  bool holds(std::int64_t r) { return seek(r) && rowid() == r && count() > 0; }
};

// The entries of a span with their positions into `out`: without the rows that the newer
// segments' list `newer` decides (from its entry `skip` on), and with `only` set only the rows
// that it holds.
struct KeepPositions {
  TokenRows& out;
  Span span;
  const TokenRows* newer = nullptr;
  std::size_t skip = 0;
  Entries* only = nullptr;
  std::uint64_t pos = 0;
  int begin(std::int64_t r) {
    if (span.after(r)) return -1;
    if (span.before(r)) return 0;
    if (newer) {
      while (skip < newer->rowid.size() && newer->rowid[skip] < r) ++skip;
      if (skip < newer->rowid.size() && newer->rowid[skip] == r) return 0;
    }
    if (only && !only->holds(r)) return 0;
    out.rowid.push_back(r);
    out.first.push_back(static_cast<std::uint32_t>(out.pos.size()));
    pos = 0;
    return 1;
  }
  bool list(const unsigned char* p, std::size_t n) {
    for (const unsigned char* q = p; q < p + n;) {
      std::uint64_t v = 0;
      if (!get_varint(q, p + n, v) || v < 2) return false;  // a column marker: not one column
      pos += v - 2;
      if (pos >= (1u << 31)) return false;
      out.pos.push_back(static_cast<std::uint32_t>(pos));
    }
    return out.pos.size() < std::numeric_limits<std::uint32_t>::max();
  }
  bool end() {
    out.count.push_back(static_cast<std::uint32_t>(out.pos.size() - out.first.back()));
    return true;
  }
};

// Decodes the doclist from the rowid at `at` on the loaded leaf `page` (written whole there, as
// the first rowid of a doclist or of a page is), each entry to `entry` in rowid order (see
// CountPositions), until the next term, the segment's end, the first rowid on leaf `stop` or
// later, or `entry` stops. False on anything unexpected.
template <class Entry>
bool decode(Leaves& leaves, const Segment& seg, std::int64_t page, std::size_t at, std::size_t end,
            std::int64_t stop, Entry& entry) {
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
    end = leaves.first_term();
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
    const int take = entry.begin(rowid);
    if (take < 0) return true;
    // The list's bytes, over as many pages as it takes. Positions never straddle pages; each
    // varint ends at a byte below 0x80.
    while (size > 0) {
      if (at >= leaf_end && next_page() <= 0) return false;
      const std::size_t here = std::min<std::uint64_t>(size, leaf_end - at);
      const unsigned char* p = a + at;
      if (p[here - 1] >= 0x80) return false;
      if (take && !entry.list(p, here)) return false;
      at += here;
      size -= here;
    }
    if (take && !entry.end()) return false;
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
template <class Entry>
bool decode_stretch(Leaves& leaves, const Segment& seg, std::int64_t from, std::int64_t stop, Entry& entry) {
  for (std::int64_t page = from; page < stop && page <= seg.last; ++page) {
    if (!leaves.load(seg.id, page)) return false;
    if (leaves.first_rowid() == 0) {
      if (leaves.has_terms()) return true;  // the doclist ended before this page
      continue;                             // within one long position list
    }
    return decode(leaves, seg, page, leaves.first_rowid(), leaves.first_term(), stop, entry);
  }
  return true;
}

// The last leaf a doclist of `term` that runs past its first leaf can reach in `seg`: the leaf
// where the %_idx table's next term starts, or the segment's last.
std::optional<std::int64_t> next_term_page(sqlite::Statement& next_term, const Segment& seg,
                                           std::string_view term) {
  const auto page = idx_page(next_term, seg, term);
  if (!page) return std::nullopt;
  return std::min<std::int64_t>(seg.last, page->value_or(seg.last));
}

// A distinct token of the word, as the oldest segment holds it.
struct Term {
  std::string term;            // the index's prefix byte and the token
  std::optional<Start> start;  // none when the oldest segment does not hold it
  std::int64_t last = 0;       // the last leaf its doclist can reach there
  std::int64_t pages = 0;      // leaves it spans (at most)
  bool goes_on() const { return start && pages > 1; }
};

// Where `term` starts in `seg` and how far its doclist can reach; false on failure.
bool locate_term(Leaves& leaves, sqlite::Statement& seek, sqlite::Statement& next_term, const Segment& seg,
                 Term& t) {
  const auto start = locate(leaves, seek, seg, t.term);
  if (!start) return false;
  t.start = *start;
  t.pages = 0;
  if (!t.start) return true;
  t.last = t.start->page;
  t.pages = 1;
  if (t.start->end < leaves.leaf_size()) return true;  // ends on its first leaf
  const auto last = next_term_page(next_term, seg, t.term);
  if (!last) return false;
  t.last = std::max(*last, t.start->page);
  t.pages = t.last - t.start->page + 1;
  return true;
}

// The first leaf from `page` on (up to `last`) on which a rowid of the doclist starts, loaded,
// with that rowid; none when the doclist has no more; nothing on failure.
std::optional<std::optional<std::pair<std::int64_t, std::int64_t>>> rowid_from(Leaves& leaves,
                                                                               const Segment& seg,
                                                                               std::int64_t page,
                                                                               std::int64_t last) {
  using Found = std::optional<std::pair<std::int64_t, std::int64_t>>;
  for (; page <= last; ++page) {
    if (!leaves.load(seg.id, page)) return std::nullopt;
    if (leaves.first_rowid() == 0) {
      if (leaves.has_terms()) return Found();
      continue;
    }
    std::size_t at = leaves.first_rowid();
    std::uint64_t v = 0;
    if (!varint_at(leaves.data(), at, leaves.leaf_size(), v)) return std::nullopt;
    return Found(std::pair{page, static_cast<std::int64_t>(v)});
  }
  return Found();
}

// Decodes the entries of `span` of term `t`'s doclist in `seg` into `entry`. A span that starts
// inside a long doclist starts at the last leaf whose first rowid lies at or below its start (by
// halving over the leaves), else at the doclist's start.
template <class Entry>
bool decode_span(Leaves& leaves, const Segment& seg, const Term& t, const Span& span, Entry& entry) {
  if (!t.start) return true;
  if (!span.from_start && t.goes_on()) {
    std::int64_t lo = t.start->page + 1, hi = t.last, best = 0;
    while (lo <= hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      const auto found = rowid_from(leaves, seg, mid, hi);
      if (!found) return false;
      if (!*found || (*found)->second > span.lo) {
        hi = mid - 1;
      } else {
        best = (*found)->first;
        lo = best + 1;
      }
    }
    if (best > 0) return decode_stretch(leaves, seg, best, std::numeric_limits<std::int64_t>::max(), entry);
  }
  if (!leaves.load(seg.id, t.start->page)) return false;
  return decode(leaves, seg, t.start->page, t.start->at, t.start->end,
                std::numeric_limits<std::int64_t>::max(), entry);
}

// Keeps each decoded entry (its position count; its positions too when `out` keeps them).
bool collect_segment(Leaves& leaves, sqlite::Statement& seek, const Segment& seg, std::string_view term,
                     TokenRows& out) {
  const auto start = locate(leaves, seek, seg, term);
  if (!start) return false;
  if (!*start) return true;
  const Start& s = **start;
  constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();
  if (out.positions) {
    KeepPositions keep{out, Span{}};
    return decode(leaves, seg, s.page, s.at, s.end, kToTheEnd, keep);
  }
  auto keep = counting([&](std::int64_t rowid, std::uint32_t count) {
    out.rowid.push_back(rowid);
    out.count.push_back(count);
  });
  return decode(leaves, seg, s.page, s.at, s.end, kToTheEnd, keep);
}

// Entries `from` to `to` - 1 of a list.
struct Slice {
  const TokenRows* rows;
  std::size_t from, to;
};

// Appends a slice's entries to `out` (their positions too when both keep them).
void append(TokenRows& out, const Slice& s) {
  const TokenRows& src = *s.rows;
  if (s.to <= s.from) return;
  const auto from = static_cast<std::ptrdiff_t>(s.from), to = static_cast<std::ptrdiff_t>(s.to);
  out.rowid.insert(out.rowid.end(), src.rowid.begin() + from, src.rowid.begin() + to);
  out.count.insert(out.count.end(), src.count.begin() + from, src.count.begin() + to);
  if (!out.positions || !src.positions) return;
  const std::uint32_t p0 = src.first[s.from];
  const std::uint32_t p1 = src.first[s.to - 1] + src.count[s.to - 1];
  const auto shift = static_cast<std::int64_t>(out.pos.size()) - p0;
  for (std::size_t i = s.from; i < s.to; ++i)
    out.first.push_back(static_cast<std::uint32_t>(src.first[i] + shift));
  out.pos.insert(out.pos.end(), src.pos.begin() + p0, src.pos.begin() + p1);
}

// Merges the slices (newest first) into `out`, the newest entry of each rowid winning, deletions
// kept. Runs of one slice below the others' next rowids are copied whole.
void merge(std::vector<Slice>& parts, TokenRows& out) {
  const std::size_t n = parts.size();
  for (;;) {
    std::size_t best = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (parts[k].from >= parts[k].to) continue;
      if (best == n || parts[k].rows->rowid[parts[k].from] < parts[best].rows->rowid[parts[best].from])
        best = k;
    }
    if (best == n) break;
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    for (std::size_t k = 0; k < n; ++k)
      if (k != best && parts[k].from < parts[k].to)
        limit = std::min(limit, parts[k].rows->rowid[parts[k].from]);
    Slice& b = parts[best];
    const auto& ids = b.rows->rowid;
    const auto run_end =
        static_cast<std::size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(b.from),
                                                  ids.begin() + static_cast<std::ptrdiff_t>(b.to), limit) -
                                 ids.begin());
    if (run_end > b.from) {
      append(out, {b.rows, b.from, run_end});
      b.from = run_end;
      continue;
    }
    // The same rowid in several slices: the newest (lowest k) wins.
    const std::int64_t id = ids[b.from];
    append(out, {b.rows, b.from, b.from + 1});
    for (Slice& s : parts)
      if (s.from < s.to && s.rows->rowid[s.from] == id) ++s.from;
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

// Words of more tokens than this go to FTS5.
constexpr std::size_t kMostTokens = 16;

// Passes rows to one sink in batches, counting them into `fed`.
class Batches {
 public:
  Batches(RowSink& sink, std::int64_t& fed) : sink_(sink), fed_(fed) {}
  ~Batches() { flush(); }
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  void add(std::int64_t rowid, std::uint32_t count) {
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
  std::int64_t& fed_;
  std::size_t n_ = 0;
  std::int64_t rowid_[kBatch];
  std::uint32_t count_[kBatch];
};

// Passes each row of the oldest segment that no newer segment holds to its batches.
struct SkipNewer {
  const TokenRows& newer;
  Batches& to;
  std::size_t cursor = 0;
  void operator()(std::int64_t rowid, std::uint32_t count) {
    if (count == 0) return;
    const auto& ids = newer.rowid;
    if (cursor < ids.size() && ids[cursor] < rowid)
      cursor = static_cast<std::size_t>(
          std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(cursor), ids.end(), rowid) -
          ids.begin());
    if (cursor < ids.size() && ids[cursor] == rowid) return;  // a newer segment's entry decides
    to.add(rowid, count);
  }
};

// How often the phrase occurs in the row that every cursor of `at` (token i of the phrase at
// cursor i) stands on: the positions p with token i at p + i for every i.
std::uint32_t phrase_instances(const std::vector<Entries>& at) {
  const std::size_t k = at.size();
  // Only the first k are set (and filling them all each row costs more than the rest).
  std::array<const std::uint32_t*, kMostTokens> pos, end;
  for (std::size_t t = 0; t < k; ++t) {
    pos[t] = at[t].positions();
    end[t] = pos[t] + at[t].count();
  }
  std::uint32_t n = 0;
  for (const std::uint32_t* p = pos[0]; p < end[0]; ++p) {
    bool all = true;
    for (std::size_t t = 1; t < k; ++t) {
      const std::uint64_t want = static_cast<std::uint64_t>(*p) + t;
      while (pos[t] < end[t] && *pos[t] < want) ++pos[t];
      if (pos[t] == end[t]) return n;
      if (*pos[t] != want) all = false;
    }
    if (all) ++n;
  }
  return n;
}

// The rows of one stretch where the phrase occurs (token i's entries at cursor i), walking the
// cursors together by rowid.
void phrase_rows(std::vector<Entries>& at, Batches& out) {
  const std::size_t k = at.size();
  std::int64_t r = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    bool all = true;
    for (std::size_t t = 0; t < k; ++t) {
      if (!at[t].seek(r)) return;
      if (at[t].rowid() != r) {
        r = at[t].rowid();
        all = t == 0;  // the others must come up to it
        if (!all) break;
      }
    }
    if (!all) continue;
    bool live = true;
    for (const Entries& e : at) live = live && e.count() > 0;
    if (live)
      if (const std::uint32_t n = phrase_instances(at); n > 0) out.add(r, n);
    if (r == std::numeric_limits<std::int64_t>::max()) return;
    ++r;
  }
}

// Runs `run(i, leaves)` for stretches 0 to n - 1: stretch 0 on this thread with `leaves`, stretch i
// on a thread of its own reading through helper i - 1.
template <class Run>
void on_stretches(Leaves& leaves, const std::vector<sqlite::Connection*>& helpers, std::size_t n, Run& run) {
  side_by_side(n, [&](std::size_t i) {
    if (i == 0) return run(0, leaves);
    Leaves own(*helpers[i - 1]);
    run(i, own);
  });
}

// The first leaf of stretch i > 0 of n over the leaves of a long doclist, shared out evenly
// (stretch 0 starts on its first leaf, the only one where another term's rowid may come first).
std::int64_t stretch_page(const Term& t, std::size_t i, std::size_t n) {
  return t.start->page +
         std::max<std::int64_t>(1, static_cast<std::int64_t>(i) * t.pages / static_cast<std::int64_t>(n));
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

// What every read needs first: the index's totals and segments, the statements that find a
// term's leaves, and the word's distinct tokens located in the oldest segment.
struct WordReader::State {
  explicit State(sqlite::Connection& c) : db(c), leaves(c) {}
  sqlite::Connection& db;
  Totals totals;
  std::vector<Segment> segments;  // newest first
  sqlite::Statement seek, next_term;
  Leaves leaves;
  std::vector<Term> terms;
  std::vector<std::size_t> token_term;  // each token of the word, in order: its term

  std::optional<Streamed> one_token(const std::vector<sqlite::Connection*>& helpers, Workspace& work,
                                    const std::vector<RowSink*>& sinks);
  std::optional<Streamed> phrase(const std::vector<sqlite::Connection*>& helpers, Workspace& work,
                                 const std::vector<RowSink*>& sinks);
  // Every segment but the oldest merged into work.newer[u] for each term u, deletions kept: for a
  // rowid they hold, their entry is newer than the oldest segment's and decides.
  bool merge_newer(Workspace& work, bool positions);
};

WordReader::WordReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
WordReader::WordReader(WordReader&&) noexcept = default;
WordReader& WordReader::operator=(WordReader&&) noexcept = default;
WordReader::~WordReader() = default;

std::optional<WordReader> WordReader::open(sqlite::Connection& db, const std::string& word,
                                           std::int64_t least_pages) {
  if (!text::is_valid_utf8(word) || word.find('\0') != std::string::npos) return std::nullopt;
  if (known_version(db) != kKnownVersion) return std::nullopt;
  fts5_api* api = fts5_of(db);
  if (!api || api->iVersion < 2) return std::nullopt;
  auto s = std::make_unique<State>(db);
  const auto averages = record(db, kAveragesId);
  if (!averages) return std::nullopt;
  const unsigned char* p = averages->data();
  const unsigned char* end = p + averages->size();
  std::uint64_t rows = 0, tokens = 0;
  if (!get_varint(p, end, rows) || !get_varint(p, end, tokens) || p != end) return std::nullopt;
  if (rows == 0 || rows > (1ull << 62) || tokens > (1ull << 62)) return std::nullopt;
  s->totals = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(tokens)};
  const auto structure = record(db, kStructureId);
  if (!structure) return std::nullopt;
  auto segments = parse_structure(structure->data(), structure->size());
  if (!segments || segments->empty()) return std::nullopt;
  s->segments = std::move(*segments);
  auto seek = db.prepare(kSeekSql);
  auto next_term = db.prepare(kNextTermSql);
  if (!seek || !next_term) return std::nullopt;
  s->seek = std::move(*seek);
  s->next_term = std::move(*next_term);
  const auto word_tokens = tokens_of(api, word);
  if (!word_tokens || word_tokens->size() > kMostTokens) return std::nullopt;
  for (const std::string& token : *word_tokens) {
    const std::string term = "0" + token;
    std::size_t u = 0;
    while (u < s->terms.size() && s->terms[u].term != term) ++u;
    if (u == s->terms.size()) {
      s->terms.push_back({term});
      if (!locate_term(s->leaves, s->seek, s->next_term, s->segments.back(), s->terms.back()) ||
          s->terms.back().pages < least_pages)
        return std::nullopt;
    }
    s->token_term.push_back(u);
  }
  return WordReader(std::move(s));
}

std::optional<Streamed> WordReader::stream(const std::vector<sqlite::Connection*>& helpers, Workspace& work,
                                           const std::vector<RowSink*>& sinks) {
  if (sinks.size() != helpers.size() + 1) return std::nullopt;
  for (RowSink* sink : sinks) sink->start(s_->totals);
  return s_->token_term.size() == 1 ? s_->one_token(helpers, work, sinks) : s_->phrase(helpers, work, sinks);
}

bool WordReader::State::merge_newer(Workspace& work, bool positions) {
  if (work.newer.size() < terms.size()) work.newer.resize(terms.size());
  for (std::size_t u = 0; u < terms.size(); ++u) {
    std::vector<Slice> slices;
    std::size_t n = 0;
    for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
      if (work.parts.size() <= n) work.parts.emplace_back();
      TokenRows& part = work.parts[n];
      part.clear();
      part.positions = positions;
      if (!collect_segment(leaves, seek, segments[k], terms[u].term, part)) return false;
      if (!part.rowid.empty()) ++n;
    }
    for (std::size_t k = 0; k < n; ++k) slices.push_back({&work.parts[k], 0, work.parts[k].rowid.size()});
    TokenRows& newer = work.newer[u];
    newer.clear();
    newer.positions = positions;
    merge(slices, newer);
  }
  return true;
}

// A one-token word: its entries counted off the lists, the oldest segment's long list in stretches
// of its leaves at once (stretch i on helper i - 1 on a thread of its own), the newer segments'
// own rows last.
std::optional<Streamed> WordReader::State::one_token(const std::vector<sqlite::Connection*>& helpers,
                                                     Workspace& work, const std::vector<RowSink*>& sinks) {
  if (!merge_newer(work, false)) return std::nullopt;
  const TokenRows& newer = work.newer[0];
  const Segment& oldest = segments.back();
  const Term& t = terms[0];
  Streamed out{totals, 0};
  std::vector<std::int64_t> fed(sinks.size(), 0);
  if (t.start) {
    std::vector<std::unique_ptr<Batches>> batches;
    for (std::size_t i = 0; i < sinks.size(); ++i)
      batches.push_back(std::make_unique<Batches>(*sinks[i], fed[i]));
    auto entries_of = [&](std::size_t i) { return counting(SkipNewer{newer, *batches[i]}); };
    const Start& s = *t.start;
    constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();
    if (!leaves.load(oldest.id, s.page)) return std::nullopt;
    if (!t.goes_on() || helpers.empty() || t.pages < least_split_pages.load()) {
      auto entries = entries_of(0);
      if (!decode(leaves, oldest, s.page, s.at, s.end, kToTheEnd, entries)) return std::nullopt;
    } else {
      // Stretch 0 from the term on its first leaf; the leaves after it are shared out among the
      // others (a stretch may be empty; the first rowid on the term's own leaf, before its first
      // term, is another term's). The last one ends with the doclist.
      const std::size_t n = helpers.size() + 1;
      std::vector<std::int64_t> from(n + 1);
      from[0] = s.page;
      for (std::size_t i = 1; i < n; ++i) from[i] = stretch_page(t, i, n);
      from[n] = kToTheEnd;
      std::vector<char> ok(n, 0);
      auto run = [&](std::size_t i, Leaves& with) {
        auto entries = entries_of(i);
        ok[i] = i == 0 ? decode(with, oldest, s.page, s.at, s.end, from[1], entries)
                       : decode_stretch(with, oldest, from[i], from[i + 1], entries);
      };
      on_stretches(leaves, helpers, n, run);
      for (char good : ok)
        if (!good) return std::nullopt;
    }
  }
  {
    // The newer segments' own rows.
    Batches own(*sinks[0], fed[0]);
    for (std::size_t i = 0; i < newer.rowid.size(); ++i)
      if (newer.count[i] > 0) own.add(newer.rowid[i], newer.count[i]);
  }
  for (std::int64_t f : fed) out.rows += f;
  return out;
}

// A phrase of several tokens: the rowids split into stretches at the first rowids of leaves spread
// over the longest doclist of the oldest segment; in each stretch (stretch i on helper i - 1 on a
// thread of its own) every token's entries of the oldest segment are decoded with their positions
// and merged with the newer segments' ones, then walked together.
std::optional<Streamed> WordReader::State::phrase(const std::vector<sqlite::Connection*>& helpers,
                                                  Workspace& work, const std::vector<RowSink*>& sinks) {
  if (!merge_newer(work, true)) return std::nullopt;
  const Segment& oldest = segments.back();
  std::size_t longest = 0;
  for (std::size_t u = 1; u < terms.size(); ++u)
    if (terms[u].pages > terms[longest].pages) longest = u;
  const Term& lt = terms[longest];
  std::vector<Span> spans(1);
  if (lt.goes_on() && !helpers.empty() && lt.pages >= least_split_pages.load()) {
    const std::size_t n = helpers.size() + 1;
    for (std::size_t i = 1; i < n; ++i) {
      const std::int64_t page = stretch_page(lt, i, n);
      const auto found = rowid_from(leaves, oldest, page, lt.last);
      if (!found) return std::nullopt;
      if (!*found) break;
      const std::int64_t lo = (*found)->second;
      if (!spans.back().from_start && lo <= spans.back().lo) continue;
      spans.back().to_end = false;
      spans.back().hi = lo;
      spans.push_back({lo, 0, false, true});
    }
  }
  const std::size_t n = spans.size();
  if (work.stretches.size() < n) work.stretches.resize(n);
  std::vector<std::int64_t> fed(sinks.size(), 0);
  std::vector<char> ok(n, 0);
  // The rarest token first: the others' lists are decoded only where it occurs.
  std::size_t rarest = 0;
  for (std::size_t u = 1; u < terms.size(); ++u)
    if (terms[u].pages < terms[rarest].pages) rarest = u;
  std::vector<std::size_t> order = {rarest};
  for (std::size_t u = 0; u < terms.size(); ++u)
    if (u != rarest) order.push_back(u);
  auto run = [&](std::size_t i, Leaves& with) {
    std::vector<TokenRows>& bufs = work.stretches[i];
    if (bufs.size() < terms.size()) bufs.resize(terms.size());
    std::vector<Entries> of_term(terms.size());
    for (std::size_t u : order) {
      TokenRows& own = bufs[u];
      own.clear();
      own.positions = true;
      // The newer segments' entries of the stretch decide over the oldest one's.
      const TokenRows& newer = work.newer[u];
      auto from = newer.rowid.begin(), to = newer.rowid.end();
      if (!spans[i].from_start) from = std::lower_bound(newer.rowid.begin(), newer.rowid.end(), spans[i].lo);
      if (!spans[i].to_end) to = std::lower_bound(from, newer.rowid.end(), spans[i].hi);
      const auto j = static_cast<std::size_t>(from - newer.rowid.begin());
      Entries lead = of_term[rarest];
      KeepPositions keep{own, spans[i], &newer, j, u == rarest ? nullptr : &lead};
      if (!decode_span(with, oldest, terms[u], spans[i], keep)) return;
      of_term[u] = {&own, &newer, 0, j, static_cast<std::size_t>(to - newer.rowid.begin())};
    }
    std::vector<Entries> at;
    for (std::size_t u : token_term) at.push_back(of_term[u]);
    Batches out(*sinks[i], fed[i]);
    phrase_rows(at, out);
    ok[i] = 1;
  };
  on_stretches(leaves, helpers, n, run);
  for (std::size_t i = 0; i < n; ++i)
    if (!ok[i]) return std::nullopt;
  Streamed out{totals, 0};
  for (std::int64_t f : fed) out.rows += f;
  return out;
}

std::optional<Streamed> stream_word(sqlite::Connection& db, const std::vector<sqlite::Connection*>& helpers,
                                    const std::string& word, Workspace& work,
                                    const std::vector<RowSink*>& sinks) {
  auto reader = WordReader::open(db, word);
  if (!reader) return std::nullopt;
  return reader->stream(helpers, work, sinks);
}

}  // namespace quilm::history::search::doclists
