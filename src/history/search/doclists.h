#pragma once

// Reading the message index's posting lists straight from its pages, for the full-text query of
// one word of common tokens: its matching rows with the number of times it occurs in each, merged
// over the index's segments as FTS5 merges them, the long lists of the oldest segment decoded in
// stretches on several connections at once. A word of one token is counted off its list; a word
// of several (a phrase for the trigram tokenizer) from its tokens' positions, walked together by
// rowid. One pass over packed varints, where a query through FTS5 costs a virtual-table row and a
// function call per match (most of a common word's time).

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.h"

namespace quilm::history::search::doclists {

// fn(0) … fn(n - 1) side by side: fn(0) on the calling thread, each other on a thread of its own;
// returns when all have returned.
template <class F>
void side_by_side(std::size_t n, F&& fn) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < n; ++i) threads.emplace_back([&fn, i] { fn(i); });
  if (n > 0) fn(std::size_t{0});
  for (auto& t : threads) t.join();
}

// One token's entries in one segment, or merged over several: rowids ascending, each with its
// position count (0: the entry deletes the row) and, when `positions` is set, its positions:
// entry i's from first[i] on in `pos`.
struct TokenRows {
  std::vector<std::int64_t> rowid;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> first, pos;
  bool positions = false;

  void clear() {
    rowid.clear();
    count.clear();
    first.clear();
    pos.clear();
  }
};

// Rows and token totals of the whole index (the averages record).
struct Totals {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
};

// Buffers kept from one query to the next, so that the lists are not allocated and faulted in
// anew each time: the newer segments' lists, and per stretch of a phrase its tokens' lists.
struct Workspace {
  std::vector<TokenRows> parts;
  std::vector<TokenRows> newer;  // per distinct token, merged over the newer segments
  std::vector<std::vector<TokenRows>> stretches;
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

// A word's doclists in the index as one read transaction sees it, each of its tokens located once.
// Used inside the caller's read transaction, on the connection it was opened on.
class WordReader {
 public:
  WordReader(WordReader&&) noexcept;
  WordReader& operator=(WordReader&&) noexcept;
  ~WordReader();

  // Nothing when the index is not laid out as this reader knows it, or anything about it or the
  // word is unusual (the caller asks FTS5 itself, which also reports any real fault the same way
  // the statement would), or when one of the word's token doclists spans fewer than `least_pages`
  // leaves of the oldest segment (where nearly all of a large index lies): a word with a short list
  // is answered as fast through FTS5, which skips through the longer ones beside it.
  static std::optional<WordReader> open(sqlite::Connection& db, const std::string& word,
                                        std::int64_t least_pages = 0);

  // The rows of the word streamed rather than kept: `sinks` holds helpers.size() + 1 sinks, one
  // per stretch of the doclists; `helpers` are other connections reading the same snapshot, each
  // used on a thread of its own (it may be empty). Nothing as with open (the sinks may then have
  // had rows: the caller drops what they gathered).
  std::optional<Streamed> stream(const std::vector<sqlite::Connection*>& helpers, Workspace& work,
                                 const std::vector<RowSink*>& sinks);

 private:
  struct State;
  explicit WordReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// WordReader::open and stream at once.
std::optional<Streamed> stream_word(sqlite::Connection& db, const std::vector<sqlite::Connection*>& helpers,
                                    const std::string& word, Workspace& work,
                                    const std::vector<RowSink*>& sinks);

// A word whose shortest doclist spans fewer leaves than this is answered through FTS5 (tests
// lower it).
extern std::atomic<std::int64_t> least_read_pages;

// A SQLite varint at `p`, reading no further than `end` (then false); `p` moves past it.
bool get_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v);

// The connection's FTS5 interface, or none.
fts5_api* fts5_of(sqlite::Connection& db);

// A doclist over at least this many leaves is decoded in stretches on the helpers (tests lower it).
extern std::atomic<std::int64_t> least_split_pages;

}  // namespace quilm::history::search::doclists
