#pragma once

// Reading the message index's posting lists straight from its pages, for the full-text query of
// one common token: its matching rows with the number of times it occurs in each, merged over the
// index's segments as FTS5 merges them, the long list of the oldest segment decoded in stretches
// on several connections at once. One pass over packed varints, where a query through FTS5 costs
// a virtual-table row and a function call per match (most of a common word's time).

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace quilm::history::search::doclists {

// One token's entries in one segment, or merged over several: rowids ascending, each with its
// position count (0: the entry deletes the row).
struct TokenRows {
  std::vector<std::int64_t> rowid;
  std::vector<std::uint32_t> count;

  void clear() {
    rowid.clear();
    count.clear();
  }
};

// Rows and token totals of the whole index (the averages record).
struct Totals {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
};

// Buffers kept from one query to the next, so that the newer segments' lists are not allocated
// and faulted in anew each time.
struct Workspace {
  std::vector<TokenRows> parts, lists;
};

// Receives rows of one phrase in batches, each row once (each batch in rowid order, not one batch
// after another); each sink is used by one thread only.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Before any row, with the index's totals.
  virtual void start(const Totals& totals) = 0;
  virtual void rows(const std::int64_t* rowid, const std::uint32_t* count, std::size_t n) = 0;
};

struct Streamed {
  Totals totals;
  std::int64_t rows = 0;  // rows of the phrase in all
};

// The rows of `word` when the index's trigram tokenizer makes it one token, streamed rather than
// kept, read on `db` inside the caller's read transaction: `sinks` holds helpers.size() + 1
// sinks, one per stretch of the doclist; `helpers` are other connections reading the same
// snapshot, each used on a thread of its own (it may be empty). Nothing when the word is more than
// one token, or when the index is not laid out as this reader knows it or anything about it or
// the word is unusual (the sinks may then have had rows: the caller drops what they gathered and
// asks FTS5 itself, which also reports any real fault the same way the statement would).
std::optional<Streamed> stream_word(sqlite::Connection& db, const std::vector<sqlite::Connection*>& helpers,
                                    const std::string& word, Workspace& work,
                                    const std::vector<RowSink*>& sinks);

// How many leaves of the oldest segment (where nearly all of a large index lies) the doclists of
// `word`'s tokens span together: what reading the word off the pages costs, while a word of short
// lists is answered as fast through FTS5. Nothing as with stream_word.
std::optional<std::int64_t> doclist_pages(sqlite::Connection& db, const std::string& word);

// A word whose doclist spans fewer leaves than this is answered through FTS5 (tests lower it).
extern std::atomic<std::int64_t> least_read_pages;

// A SQLite varint at `p`, reading no further than `end` (then false); `p` moves past it.
bool get_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v);

// The connection's FTS5 interface, or none.
fts5_api* fts5_of(sqlite::Connection& db);

// A doclist over at least this many leaves is decoded in stretches on the helpers (tests lower it).
extern std::atomic<std::int64_t> least_split_pages;

}  // namespace quilm::history::search::doclists
