#include <simdjson.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/env.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "history/history.h"
#include "history/search.h"
#include "history/search/doclists.h"
#include "settings/db.h"

namespace quilm::history::search {

QUILM_JSON_DEFINE(SnippetPart) = {
    {"text", &R::text},
    {"marked", &R::marked},
};

QUILM_JSON_DEFINE(MessageSearchHit) = {
    {"engine", &R::engine},
    {"sessionId", &R::session_id},
    {"workspacePath", &R::workspace_path},
    {"workspaceName", &R::workspace_name},
    {"title", &R::title},
    {"customTitle", &R::custom_title},
    {"updatedAt", &R::updated_at},
    {"role", &R::role},
    {"snippet", &R::snippet},
};

QUILM_JSON_DEFINE(MessageSearchPage) = {
    {"hits", &R::hits},
    {"hasMore", &R::has_more},
    {"pending", &R::pending},
    {"elapsedUs", &R::elapsed_us},
    {"totalMessages", &R::total_messages},
};

namespace {

constexpr std::string_view kFullTextSql =
    "WITH matched AS (\n"
    "SELECT rowid, bm25(messages_fts) AS rank\n"
    "FROM messages_fts WHERE messages_fts MATCH ?1\n"
    "),\n"
    "best AS (\n"
    "SELECT m.id, m.engine, m.session_id, m.role, k.rank,\n"
    "ROW_NUMBER() OVER (\n"
    "PARTITION BY m.engine, m.session_id\n"
    "ORDER BY k.rank, m.seq\n"
    ") AS rn\n"
    "FROM matched k JOIN session_messages m ON m.id = k.rowid\n"
    ")\n"
    "SELECT b.engine, b.session_id, b.role,\n"
    "snippet(messages_fts, 0, char(1), char(2), '…', 24),\n"
    "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
    "FROM best b\n"
    "JOIN messages_fts ON messages_fts.rowid = b.id AND messages_fts MATCH ?1\n"
    "JOIN sessions s ON s.engine = b.engine AND s.session_id = b.session_id\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "WHERE b.rn = 1\n"
    "ORDER BY b.rank ASC, s.updated_at DESC, b.engine, b.session_id\n"
    "LIMIT ?2 OFFSET ?3";

constexpr std::string_view kSessionsUpdatedSql = "SELECT engine, session_id, updated_at FROM sessions";
constexpr std::size_t kMostSessionLookups = 64;
constexpr std::string_view kSessionUpdatedSql =
    "SELECT updated_at FROM sessions WHERE engine = ?1 AND session_id = ?2";
constexpr std::string_view kHitDetailsSql =
    "SELECT m.role, s.workspace_path, w.name, s.title, s.custom_title, m.text\n"
    "FROM session_messages m\n"
    "JOIN sessions s ON s.engine = m.engine AND s.session_id = m.session_id\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "WHERE m.id = ?1";

// The marked snippets of a page are made in a table of their own that holds only the page's texts:
// FTS5 has no cheap way to run a match on one row of the message index (a rowid constraint still
// walks each term's doclists, milliseconds a row on a large index), and snippet() reads only the
// row itself: its text, its token count and its phrase instances, all of which follow from the
// text and the tokenizer. So the tokenizer here is the message index's own (see the schema in
// settings/db.cpp), and the snippets are the same.
constexpr std::string_view kScratchSchema =
    "CREATE VIRTUAL TABLE page_texts USING fts5(text, tokenize='trigram')";
constexpr std::string_view kScratchInsertSql = "INSERT INTO page_texts(rowid, text) VALUES(?1, ?2)";
constexpr std::string_view kScratchSnippetSql =
    "SELECT rowid, snippet(page_texts, 0, char(1), char(2), '…', 24)\n"
    "FROM page_texts WHERE page_texts MATCH ?1";

constexpr std::string_view kSubstringHead =
    "SELECT m.engine, m.session_id, m.role, m.text,\n"
    "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
    "FROM (\n"
    "SELECT m2.*, ROW_NUMBER() OVER (\n"
    "PARTITION BY m2.engine, m2.session_id ORDER BY m2.seq\n"
    ") AS rn\n"
    "FROM session_messages m2\n"
    "WHERE ";
constexpr std::string_view kSubstringTail =
    "\n) m\n"
    "JOIN sessions s ON s.engine = m.engine AND s.session_id = m.session_id\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "WHERE m.rn = 1\n"
    "ORDER BY s.updated_at DESC, m.engine, m.session_id\n";

// The substring query when no word can be looked up in the trigram index: each session's first
// matching message is found by walking that session's messages in seq order (the unique index on
// engine, session_id, seq) and stopping at the first match, instead of testing every message of
// every session and numbering the matches. Same rows, order and page as the statement as written.
constexpr std::string_view kSessionsFirstHead =
    "SELECT s.engine, s.session_id, m.role, m.text,\n"
    "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
    "FROM sessions s\n"
    "JOIN session_messages m ON m.id = (\n"
    "SELECT m2.id FROM session_messages m2\n"
    "WHERE m2.engine = s.engine AND m2.session_id = s.session_id AND ";
constexpr std::string_view kSessionsFirstTail =
    "\nORDER BY m2.seq LIMIT 1\n"
    ")\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "ORDER BY s.updated_at DESC, s.engine, s.session_id\n";

// totalMessages and pending: counting a million rows reads the whole of an index on every query.
// Each count is kept per reader connection with the connection's data version, which moves
// whenever another connection commits (the reader itself writes nothing), and counted again only
// then. The entry lives as long as its connection: it is the user data of a function registered on
// it, which SQLite destroys when the connection closes.
struct KeptCount {
  std::int64_t version = -1;
  std::int64_t value = 0;
};

// Pairs of engine and session id, each numbered in the order first met.
struct SessionNames {
  std::vector<std::pair<std::string, std::string>> names;
  std::unordered_map<std::string, std::uint32_t> index;
  std::string key;
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last = kNone;

  // The map key of a pair (the engine's length first, so that no two pairs share one).
  static void key_of(std::string& into, std::string_view engine, std::string_view session) {
    into.assign(std::to_string(engine.size())).append(":").append(engine).append(session);
  }
  // The pair's number, given now when it is new. Rows of one session mostly follow each other: the
  // last pair is tried first.
  std::uint32_t at(std::string_view engine, std::string_view session) {
    if (last != kNone && names[last].first == engine && names[last].second == session) return last;
    key_of(key, engine, session);
    auto [it, added] = index.try_emplace(key, static_cast<std::uint32_t>(names.size()));
    if (added) names.emplace_back(std::string(engine), std::string(session));
    return last = it->second;
  }
  std::size_t size() const { return names.size(); }
  const std::pair<std::string, std::string>& operator[](std::size_t i) const { return names[i]; }
};

constexpr std::uint32_t kTokensUnknown = std::numeric_limits<std::uint32_t>::max();

// Where each message lies: its session and seq by message id, so that a full-text query need not
// look up the message row of every match (most of such a query's time on a common word). Ids are
// never reused (the table counts them up) and a message keeps its id, session and seq for good, so
// what is kept stays true; a connection only adds the messages that came since, and reads all
// again when the count shows that some went (see refresh_places).
struct MessagePlaces {
  std::vector<std::int64_t> ids;  // ascending
  std::vector<std::uint32_t> session;
  std::vector<std::int64_t> seq;
  SessionNames names;
  std::int64_t version = -1;  // the connection's data version when last brought up to date
  // Each message's token count in the index (kTokensUnknown where the index holds none: such a
  // message is never a match), true while the index's own state records are `tokens_state` (see
  // refresh_tokens).
  std::vector<std::uint32_t> tokens;
  std::optional<std::string> tokens_state;
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  // The place of each id from ids.front() on, kNoPlace where none is: ids are counted up, so
  // they mostly follow each other and one load finds a place (a common word's matches are most
  // messages). Empty when the ids are spread too thinly for it (see index_ids).
  static constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> by_id;
  std::size_t by_id_count = 0;  // how many of `ids` are in by_id

  // Brings by_id up to date after ids were added at the end, or read anew.
  void index_ids() {
    if (ids.empty() || ids.size() >= kNoPlace) {
      by_id = {};
      by_id_count = 0;
      return;
    }
    // At most four slots a message; beyond that the search below does.
    const auto span = static_cast<unsigned __int128>(static_cast<__int128>(ids.back()) - ids.front()) + 1;
    if (span > static_cast<unsigned __int128>(ids.size()) * 4 + 1024) {
      by_id = {};
      by_id_count = 0;
      return;
    }
    if (by_id_count == 0) by_id.clear();  // read anew (else only ids above the indexed ones came)
    by_id.resize(static_cast<std::size_t>(span), kNoPlace);
    for (std::size_t i = by_id_count; i < ids.size(); ++i)
      by_id[static_cast<std::size_t>(ids[i] - ids.front())] = static_cast<std::uint32_t>(i);
    by_id_count = ids.size();
  }

  // The place of `id`, or npos; without by_id searched from `cursor` on (ids come in ascending
  // order).
  std::size_t find(std::int64_t id, std::size_t& cursor) const {
    if (!by_id.empty()) {
      if (id < ids.front()) return npos;
      const std::uint64_t off = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(ids.front());
      if (off >= by_id.size()) return npos;
      const std::uint32_t at = by_id[static_cast<std::size_t>(off)];
      return at == kNoPlace ? npos : at;
    }
    if (cursor >= ids.size() || ids[cursor] > id) cursor = 0;
    std::size_t step = 1, lo = cursor, hi = cursor;
    while (hi < ids.size() && ids[hi] < id) {
      lo = hi;
      hi = std::min(ids.size(), hi + step);
      step *= 2;
    }
    const auto it = std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(lo),
                                     ids.begin() + static_cast<std::ptrdiff_t>(hi), id);
    cursor = static_cast<std::size_t>(it - ids.begin());
    if (cursor < ids.size() && ids[cursor] == id) return cursor;
    return npos;
  }
};

// One session of the full-text query: its best message so far (rank, then seq), and for a query of
// one phrase the messages whose factor is so close to the best one's that their rank, once the idf
// is known, may be the same (the seq then decides).
struct SessionBest {
  std::string engine, session_id;
  double rank = 0;
  std::int64_t seq = 0, id = 0;
  struct Near {
    double factor;
    std::int64_t seq, id;
  };
  std::vector<Near> near;
  bool found = false;
  std::optional<std::int64_t> updated_at;
};

// Each matching session's best message for the last few queries, read while the connection's data
// version was `version`: while nothing is committed, the matches and their ranks are the same, so
// the next page of a result, or the same words asked again, is ordered from these without reading
// a match again. Only the sessions' order and rows are read anew each time.
struct KeptBests {
  std::string key;
  std::int64_t version = -1;
  std::vector<SessionBest> sessions;
};
constexpr std::size_t kKeptQueries = 32;
// At most this many sessions over all kept queries (each costs about a hundred bytes).
constexpr std::size_t kMostKeptSessions = 200000;

struct KeptCounts {
  KeptCount total, pending;
  // The phrase statistics function registered on this connection (see below); false when FTS5
  // gave no extension interface, and the full-text page then ranks with bm25 alone.
  bool phrase_stats = false;
  std::int64_t fts_rows = 0, fts_tokens = 0;  // written by the function, row by row
  // The in-memory database of the page snippets (kScratchSchema), opened on first use.
  struct Scratch {
    sqlite::Connection conn;
    sqlite::Statement insert, snippet;
  };
  std::unique_ptr<Scratch> scratch;
  // quilm_like_words (see below) is registered on this connection.
  bool like_words = false;
  // Read-only connections to the same file that scan ranges of the messages beside this one (see
  // scan_first_matches), opened on first use; only ever used while this connection's lock is held.
  std::vector<sqlite::Connection> scanners;
  bool scanners_tried = false;
  std::chrono::steady_clock::duration last_scan{-1};  // how long the last scan of texts took
  // Set once the function has read the index's row and token totals in the current statement.
  bool totals_read = false;
  MessagePlaces places;
  // Whether prepare_queries brings the token counts up to date: at first, and then only when a
  // query that reads them ran since it last did (else an index pass every few seconds while an
  // agent writes its transcript would read every count each time for nobody).
  bool tokens_wanted = true;
  // Every session's update time by its SessionNames key, read at the connection's data version
  // `version` (see order_sessions).
  struct Updated {
    std::int64_t version = -1;
    std::unordered_map<std::string, std::optional<std::int64_t>> of;
  } updated;
  // The number of the index's rows that hold each phrase, by its match expression, read at data
  // version `version` (see multi_phrase_bests).
  struct Hits {
    std::int64_t version = -1;
    std::unordered_map<std::string, std::int64_t> of;
  } hits;
  std::deque<KeptBests> bests;   // the most recently used first
  doclists::Workspace doclists;  // the page reader's buffers
};
// Never destroyed: connections kept in other statics close while the process exits, after this
// file's statics would be gone, and each close hands its entry back here.
std::mutex& g_counts_mu = *new std::mutex;
std::unordered_map<sqlite3*, KeptCounts*>& g_counts = *new std::unordered_map<sqlite3*, KeptCounts*>;

// The kept sessions of `key` read at `version`, now the most recently used; none when not kept or
// read at another version (entries of other versions are dropped on the way).
const std::vector<SessionBest>* kept_bests(KeptCounts& counts, std::string_view key, std::int64_t version) {
  std::erase_if(counts.bests, [&](const KeptBests& b) { return b.version != version; });
  auto it = std::find_if(counts.bests.begin(), counts.bests.end(),
                         [&](const KeptBests& b) { return b.key == key; });
  if (it == counts.bests.end()) return nullptr;
  if (it != counts.bests.begin()) {
    KeptBests found = std::move(*it);
    counts.bests.erase(it);
    counts.bests.push_front(std::move(found));
  }
  return &counts.bests.front().sessions;
}

void keep_bests(KeptCounts& counts, std::string key, std::int64_t version,
                const std::vector<SessionBest>& sessions) {
  if (sessions.size() > kMostKeptSessions) return;
  counts.bests.push_front({std::move(key), version, sessions});
  std::size_t kept = 0, n = 0;
  for (const KeptBests& b : counts.bests) {
    if (n == kKeptQueries || kept + b.sessions.size() > kMostKeptSessions) break;
    kept += b.sessions.size();
    ++n;
  }
  counts.bests.resize(n);
}

void drop_kept_counts(void* p) {
  auto* counts = static_cast<KeptCounts*>(p);
  {
    std::lock_guard lock(g_counts_mu);
    for (auto it = g_counts.begin(); it != g_counts.end(); ++it)
      if (it->second == counts) {
        g_counts.erase(it);
        break;
      }
  }
  delete counts;
}

void no_op_function(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

// The index's row and token totals, read into the connection's entry at the statement's first row.
int read_totals(const Fts5ExtensionApi* api, Fts5Context* fts, KeptCounts* counts) {
  if (counts->totals_read) return SQLITE_OK;
  sqlite3_int64 rows = 0, total = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &total);
  if (rc == SQLITE_OK) {
    counts->fts_rows = rows;
    counts->fts_tokens = total;
    counts->totals_read = true;
  }
  return rc;
}

// What bm25 reads of a row but its token count (the caller keeps those, see refresh_tokens) and
// without bm25's own first step: bm25 runs every phrase once more as a query of its own to count
// its rows (the inverse document frequency), which for a query of one phrase is the number of rows
// the query itself returns, known once they are read. Answers the phrase's instance count; the
// table's row and token totals go to the connection's entry.
void phrase_stats(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  auto* counts = static_cast<KeptCounts*>(api->xUserData(fts));
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  if (rc == SQLITE_OK) rc = read_totals(api, fts, counts);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int64(ctx, instances);
}

// A query of several phrases has at most this many for quilm_phrase_counts.
constexpr int kMostPhrases = 16;

// What bm25 reads of a row of a query of several phrases but its token count and the phrases' row
// counts (bm25 runs each phrase once more as a query of its own to count them, see
// multi_phrase_bests): each phrase's instance count in the row, counted over the row's instances
// as bm25 counts them, as a blob of one 32-bit count per phrase. The table's totals go to the
// connection's entry, as with phrase_stats.
void phrase_counts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int,
                   sqlite3_value**) {
  auto* counts = static_cast<KeptCounts*>(api->xUserData(fts));
  const int phrases = api->xPhraseCount(fts);
  if (phrases < 1 || phrases > kMostPhrases) {
    sqlite3_result_error(ctx, "quilm_phrase_counts: too many phrases", -1);
    return;
  }
  std::uint32_t per[kMostPhrases] = {};
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && phrase < phrases) ++per[phrase];
  }
  if (rc == SQLITE_OK) rc = read_totals(api, fts, counts);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_blob(ctx, per, static_cast<int>(sizeof(std::uint32_t)) * phrases, SQLITE_TRANSIENT);
}

bool register_phrase_stats(sqlite::Connection& conn, KeptCounts* counts) {
  fts5_api* api = doclists::fts5_of(conn);
  if (!api || api->iVersion < 2) return false;
  return api->xCreateFunction(api, "quilm_phrase_stats", counts, phrase_stats, nullptr) == SQLITE_OK &&
         api->xCreateFunction(api, "quilm_phrase_counts", counts, phrase_counts, nullptr) == SQLITE_OK;
}

inline unsigned char fold_ascii(unsigned char c) {
  return static_cast<unsigned char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
}

// Whether `text` holds `word` (lower-cased in ASCII) with ASCII letters compared in either case.
// Candidates are the places where the word's first and last bytes both match, sixteen places at a
// time; each is then compared whole.
bool contains_folded(std::string_view text, std::string_view word) {
  const std::size_t n = text.size(), m = word.size();
  if (m == 0) return true;
  if (m > n) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* w = reinterpret_cast<const unsigned char*>(word.data());
  auto rest_equal = [&](std::size_t at) {
    for (std::size_t k = 1; k + 1 < m; ++k)
      if (fold_ascii(t[at + k]) != w[k]) return false;
    return true;
  };
  const unsigned char first = w[0], last = w[m - 1];
  auto other_case = [](unsigned char c) {
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  };
  std::size_t at = 0;
#ifdef __SSE2__
  const __m128i f1 = _mm_set1_epi8(static_cast<char>(first)),
                f2 = _mm_set1_epi8(static_cast<char>(other_case(first)));
  const __m128i l1 = _mm_set1_epi8(static_cast<char>(last)),
                l2 = _mm_set1_epi8(static_cast<char>(other_case(last)));
  for (; at + m - 1 + 16 <= n; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + m - 1));
    const __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, f1), _mm_cmpeq_epi8(a, f2)),
                                      _mm_or_si128(_mm_cmpeq_epi8(b, l1), _mm_cmpeq_epi8(b, l2)));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1)
      if (rest_equal(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
  }
#endif
  for (; at + m <= n; ++at)
    if (fold_ascii(t[at]) == first && fold_ascii(t[at + m - 1]) == last && rest_equal(at)) return true;
  return false;
}

// quilm_like_words(text, word1, word2, ...) with every word lower-cased in ASCII: 1 when the text
// holds every word, 0 when it does not, 2 when only LIKE itself can tell. For valid UTF-8 without
// NUL, `text LIKE '%word%'` (case folded in ASCII only, as SQLite's LIKE does) is exactly a byte
// search of the ASCII-folded word in the ASCII-folded text: a valid word can only match at a
// character boundary of a valid text. LIKE stops at a NUL and reads broken sequences as characters
// of their own, so such texts, and values that are not text, go to LIKE (see substring_scan_sql).
// The words are checked by the caller (fast_like_words).
void like_words_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const int type = sqlite3_value_type(argv[0]);
  if (type != SQLITE_TEXT) {
    sqlite3_result_int(ctx, type == SQLITE_NULL ? 0 : 2);
    return;
  }
  // The bytes as stored (the database is UTF-8), without the copy that a terminated text would take.
  const auto* p = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const std::string_view text(p ? p : "", p ? n : 0);
  if (std::memchr(text.data(), 0, text.size()) != nullptr ||
      !simdjson::validate_utf8(text.data(), text.size())) {
    sqlite3_result_int(ctx, 2);
    return;
  }
  for (int i = 1; i < argc; ++i) {
    const auto* w = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    const auto wn = static_cast<std::size_t>(sqlite3_value_bytes(argv[i]));
    if (!contains_folded(text, std::string_view(w ? w : "", w ? wn : 0))) {
      sqlite3_result_int(ctx, 0);
      return;
    }
  }
  sqlite3_result_int(ctx, 1);
}

// The connection's entry, registered on first use; none when SQLite refuses the registration.
KeptCounts* kept_counts_of(sqlite::Connection& conn) {
  sqlite3* h = conn.handle();
  {
    std::lock_guard lock(g_counts_mu);
    if (auto it = g_counts.find(h); it != g_counts.end()) return it->second;
  }
  auto* counts = new KeptCounts;
  {
    std::lock_guard lock(g_counts_mu);
    g_counts[h] = counts;
  }
  // On failure SQLite has already called the destructor, which took the entry out again.
  if (sqlite3_create_function_v2(h, "quilm_search_kept_counts", 0, SQLITE_UTF8, counts, no_op_function,
                                 nullptr, nullptr, drop_kept_counts) != SQLITE_OK)
    return nullptr;
  // Registered after the entry's owner: the function is dropped with the connection, before it.
  counts->phrase_stats = register_phrase_stats(conn, counts);
  counts->like_words =
      sqlite3_create_function_v2(h, "quilm_like_words", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 like_words_function, nullptr, nullptr, nullptr) == SQLITE_OK;
  return counts;
}

// Moves whenever another connection commits.
Result<std::int64_t> data_version(sqlite::Connection& conn) {
  auto v = conn.query_row("PRAGMA data_version", [](const sqlite::Row& r) { return r.i64(0); });
  if (!v) return fail(v.error().message);
  return *v;
}

// `count` run on the reader (whose lock the caller holds), or its kept value while nothing was
// committed since.
template <class F>
Result<std::int64_t> kept_count(sqlite::Connection& conn, QueryPlan plan, KeptCount KeptCounts::*slot,
                                F&& count) {
  if (plan == QueryPlan::as_written) return count();
  KeptCounts* counts = kept_counts_of(conn);
  if (!counts) return count();
  // The version is read before the count: a commit between the two leaves an older version beside
  // the newer count, which only causes one more count next time.
  const std::int64_t version = QTRY(data_version(conn));
  KeptCount& kept = counts->*slot;
  if (kept.version == version) return kept.value;
  const std::int64_t value = QTRY(count());
  kept = {version, value};
  return value;
}

Result<std::int64_t> total_messages(sqlite::Connection& conn, QueryPlan plan) {
  return kept_count(conn, plan, &KeptCounts::total, [&]() -> Result<std::int64_t> {
    auto total = conn.query_row("SELECT COUNT(*) FROM session_messages",
                                [](const sqlite::Row& r) { return r.i64(0); });
    if (!total) return fail(total.error().message);
    return *total;
  });
}

Result<std::int64_t> pending_sessions(db::Db& db, QueryPlan plan) {
  auto conn = db.reader();
  return kept_count(*conn, plan, &KeptCounts::pending, [&] { return count_pending(*conn); });
}

constexpr std::size_t kLead = 60;
constexpr std::size_t kWindow = 120;

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// Each character replaced by the first character of its lower-case mapping.
std::u32string lower_chars(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    } else {
      c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    }
  }
  return out;
}

struct Row {
  std::string engine, session_id, role, text, workspace_path;
  std::optional<std::string> workspace_name;
  std::string title;
  std::optional<std::string> custom_title;
  std::optional<std::int64_t> updated_at;
};

// A text column (NULL leaves `into` empty).
sqlite::Result<void> take_text(const sqlite::Row& r, int i, std::string& into) {
  if (r.type(i) == sqlite::Type::null) return {};
  auto v = r.text(i);
  if (!v) return std::unexpected(std::move(v).error());
  into = std::move(*v);
  return {};
}

// The nullable workspace name and custom title at their columns.
sqlite::Result<void> take_names(const sqlite::Row& r, int name_at, int custom_at, Row& out) {
  auto name = r.opt_text(name_at);
  if (!name) return std::unexpected(std::move(name).error());
  out.workspace_name = std::move(*name);
  auto custom = r.opt_text(custom_at);
  if (!custom) return std::unexpected(std::move(custom).error());
  out.custom_title = std::move(*custom);
  return {};
}

sqlite::Result<Row> read_row(const sqlite::Row& r) {
  Row out;
  for (auto [i, field] : {std::pair{0, &out.engine},
                          {1, &out.session_id},
                          {2, &out.role},
                          {3, &out.text},
                          {4, &out.workspace_path},
                          {6, &out.title}})
    if (auto x = take_text(r, i, *field); !x) return std::unexpected(std::move(x).error());
  if (auto x = take_names(r, 5, 7, out); !x) return std::unexpected(std::move(x).error());
  auto updated = r.opt_i64(8);
  if (!updated) return std::unexpected(std::move(updated).error());
  out.updated_at = *updated;
  return out;
}

std::string like_pattern_of(std::string_view word) {
  std::string p = "%";
  for (char c : word) {
    if (c == '\\' || c == '%' || c == '_') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

std::string match_expression(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : w) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// A word the trigram index finds every LIKE match of: three or more characters of valid UTF-8
// without NUL. The index folds case over all of Unicode, LIKE only over ASCII, so the index's rows
// always include the LIKE matches.
bool indexable_word(std::string_view w) {
  return text::is_valid_utf8(w) && w.find('\0') == std::string_view::npos && text::count_code_points(w) >= 3;
}

// Words the byte search of quilm_like_words finds exactly as LIKE does: valid UTF-8 without NUL
// and without U+FFFD, U+FFFE and U+FFFF (LIKE reads both non-characters as U+FFFD), patterns
// within SQLite's length limit (beyond it LIKE fails, and so must the query), and few enough that
// the scan binds them twice.
bool fast_like_words(sqlite3* h, const std::vector<std::string>& words) {
  if (words.empty() || words.size() > 16) return false;
  const int limit = sqlite3_limit(h, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  for (const std::string& w : words) {
    if (!text::is_valid_utf8(w) || w.find('\0') != std::string::npos) return false;
    if (w.find("\xEF\xBF\xBD") != std::string::npos || w.find("\xEF\xBF\xBE") != std::string::npos ||
        w.find("\xEF\xBF\xBF") != std::string::npos)
      return false;
    if (limit >= 0 && like_pattern_of(w).size() > static_cast<std::size_t>(limit)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < query.size();) {
    std::size_t at = i;
    char32_t cp = text::next_code_point(query, i);
    if (text::is_white_space(cp)) {
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current.append(query.substr(at, i - at));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

void push_snippet_part(std::vector<SnippetPart>& parts, std::string text, bool marked) {
  if (text.empty()) return;
  if (!parts.empty() && parts.back().marked == marked) {
    parts.back().text += text;
    return;
  }
  parts.push_back({std::move(text), marked});
}

std::vector<SnippetPart> marked_snippet(std::string_view snippet) {
  std::vector<SnippetPart> parts;
  std::string run;
  bool marked = false;
  auto emit = [&] {
    if (!run.empty()) parts.push_back({std::exchange(run, {}), marked});
  };
  for (char c : snippet) {
    if (c == '\x01') {
      emit();
      marked = true;
    } else if (c == '\x02') {
      emit();
      marked = false;
    } else {
      run += c;
    }
  }
  emit();
  return parts;
}

std::vector<SnippetPart> substring_snippet(std::string_view text_in, const std::vector<std::string>& words) {
  std::vector<SnippetPart> parts;
  if (text_in.empty()) return parts;
  const std::u32string text = decode(text_in);
  const std::u32string lower = lower_chars(text);
  std::vector<std::u32string> needles;
  for (const auto& w : words) needles.push_back(lower_chars(decode(w)));

  std::size_t l = std::u32string::npos;
  for (const auto& n : needles) {
    std::size_t at = lower.find(n);
    if (at != std::u32string::npos) l = std::min(l, at);
  }
  if (l == std::u32string::npos) {
    parts.push_back({encode(std::u32string_view(text).substr(0, kWindow)), false});
    return parts;
  }
  const std::size_t t = l < kLead ? 0 : l - kLead;
  const std::size_t u = std::min(text.size(), l + kWindow);
  std::u32string_view window = std::u32string_view(text).substr(t, u - t);
  std::u32string_view low = std::u32string_view(lower).substr(t, u - t);

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& n : needles) {
    if (n.empty()) continue;
    for (std::size_t from = 0;;) {
      std::size_t at = low.find(n, from);
      if (at == std::u32string_view::npos) break;
      ranges.emplace_back(at, at + n.size());
      from = at + n.size();
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<SnippetPart> body;
  std::size_t cursor = 0;
  for (auto [a, b] : ranges) {
    if (a < cursor) continue;
    push_snippet_part(body, encode(window.substr(cursor, a - cursor)), false);
    push_snippet_part(body, encode(window.substr(a, b - a)), true);
    cursor = b;
  }
  push_snippet_part(body, encode(window.substr(cursor)), false);
  if (l > kLead) parts.push_back({"…", false});
  for (auto& p : body) parts.push_back(std::move(p));
  if (u < text.size()) parts.push_back({"…", false});
  return parts;
}

namespace {

// The substring query over `words` LIKE patterns (bound as ?1..?n, then the limit and the offset),
// narrowed by the trigram index when `narrowed_by_index` (its match bound last), or reading the
// sessions first when the narrowed plan has no word the index can look up.
std::string substring_sql(std::size_t words, bool narrowed_by_index, QueryPlan plan) {
  const bool sessions_first = plan != QueryPlan::as_written && !narrowed_by_index;
  std::string sql(sessions_first ? kSessionsFirstHead : kSubstringHead);
  for (std::size_t i = 1; i <= words; ++i) {
    if (i > 1) sql += " AND ";
    sql += "m2.text LIKE ?" + std::to_string(i) + " ESCAPE '\\'";
  }
  if (narrowed_by_index)
    sql += " AND m2.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?" +
           std::to_string(words + 3) + ")";
  sql += sessions_first ? kSessionsFirstTail : kSubstringTail;
  sql += "LIMIT ?" + std::to_string(words + 1) + " OFFSET ?" + std::to_string(words + 2);
  return sql;
}

// Binds the words, one row more than the page (to tell whether more follow) and the offset. Only
// ever bound: the words never become part of the statement.
Result<void> bind_query(sqlite::Statement& st, bool full_text, const std::vector<std::string>& words,
                        const std::vector<std::string>& indexed, std::int64_t page_size,
                        std::int64_t offset) {
  if (full_text) {
    if (auto b = st.bind_all(match_expression(words), page_size + 1, offset); !b)
      return fail(b.error().message);
    return {};
  }
  int i = 1;
  for (const auto& w : words)
    if (auto b = st.bind(i++, like_pattern_of(w)); !b) return fail(b.error().message);
  if (auto b = st.bind(i++, page_size + 1); !b) return fail(b.error().message);
  if (auto b = st.bind(i++, offset); !b) return fail(b.error().message);
  if (!indexed.empty())
    if (auto b = st.bind(i, match_expression(indexed)); !b) return fail(b.error().message);
  return {};
}

Result<KeptCounts::Scratch*> scratch_of(KeptCounts& counts) {
  if (counts.scratch) return counts.scratch.get();
  auto made = std::make_unique<KeptCounts::Scratch>();
  auto conn = sqlite::Connection::open(":memory:");
  if (!conn) return fail(conn.error().message);
  made->conn = std::move(*conn);
  if (auto r = made->conn.exec(kScratchSchema); !r) return fail(r.error().message);
  auto insert = made->conn.prepare(kScratchInsertSql);
  if (!insert) return fail(insert.error().message);
  auto snippet = made->conn.prepare(kScratchSnippetSql);
  if (!snippet) return fail(snippet.error().message);
  made->insert = std::move(*insert);
  made->snippet = std::move(*snippet);
  counts.scratch = std::move(made);
  return counts.scratch.get();
}

// The narrowed full-text plan reads the page's texts: the marked snippet of each of the page's
// first `page_size` rows replaces its text, made from the texts alone in the scratch table inside
// a transaction that is rolled back, so that the table is empty again after each page. A row the
// match does not find there keeps no text, as before.
Result<void> fill_page_snippets(KeptCounts& counts, std::vector<Row>& rows,
                                const std::vector<std::string>& words, std::int64_t page_size) {
  const std::size_t n = std::min(rows.size(), static_cast<std::size_t>(page_size));
  if (n == 0) return {};
  KeptCounts::Scratch* scratch = QTRY(scratch_of(counts));
  auto tx = scratch->conn.transaction();
  if (!tx) return fail(tx.error().message);
  for (std::size_t i = 0; i < n; ++i) {
    scratch->insert.reset();
    if (auto b = scratch->insert.bind_all(static_cast<std::int64_t>(i), rows[i].text); !b)
      return fail(b.error().message);
    if (auto r = scratch->insert.run(); !r) return fail(r.error().message);
    rows[i].text.clear();
  }
  scratch->insert.clear_bindings();
  auto& st = scratch->snippet;
  st.reset();
  if (auto b = st.bind(1, match_expression(words)); !b) return fail(b.error().message);
  for (;;) {
    auto more = st.step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    const sqlite::Row r = st.row();
    const auto at = r.i64(0);
    if (!at) return fail(at.error().message);
    if (*at < 0 || static_cast<std::size_t>(*at) >= n) continue;
    if (auto x = take_text(r, 1, rows[static_cast<std::size_t>(*at)].text); !x)
      return fail(x.error().message);
  }
  st.reset();
  if (auto r = tx->rollback(); !r) return fail(r.error().message);
  return {};
}

// bm25's factor of a row for one phrase, with its operations in bm25's order so that the doubles
// are the same; the rank is -(idf * factor). The product is kept apart, so that no fused
// multiply-add can round differently from bm25.
double bm25_factor(std::int64_t instances, std::uint64_t token_count, double avgdl) {
  constexpr double k1 = 1.2, b = 0.75;
  const double freq = static_cast<double>(instances);
  const double tokens = static_cast<double>(token_count);
  volatile double spread = k1 * (1 - b + b * tokens / avgdl);
  return (freq * (k1 + 1.0)) / (freq + spread);
}

double bm25_rank(double idf, double factor) {
  volatile double product = idf * factor;
  double score = 0.0;
  score += product;
  return -1.0 * score;
}

// bm25's inverse document frequency of a phrase found in `hits` of the index's `rows` rows.
double bm25_idf(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// Within this relative distance of the best factor a message is kept: ranks that round alike lie
// within a few units of the last place, far inside it.
constexpr double kNearFactor = 1e-9;

// The front of `near` holds the largest factor.
void keep_near(SessionBest& best, double factor, std::int64_t seq, std::int64_t id) {
  if (best.near.empty() || factor > best.near.front().factor) {
    std::erase_if(best.near,
                  [&](const SessionBest::Near& n) { return n.factor < factor * (1 - kNearFactor); });
    best.near.insert(best.near.begin(), {factor, seq, id});
  } else if (factor >= best.near.front().factor * (1 - kNearFactor)) {
    best.near.push_back({factor, seq, id});
  }
}

// The sessions met so far, each once, in the order first met.
struct SessionTable {
  SessionNames names;
  std::vector<SessionBest> sessions;

  SessionBest& at(std::string_view engine, std::string_view session) {
    const std::uint32_t i = names.at(engine, session);
    if (i == sessions.size()) sessions.push_back({std::string(engine), std::string(session)});
    return sessions[i];
  }
};

// A match found at `seq` in message `id`: the session's first match when it has none before it.
void keep_first(SessionBest& first, std::int64_t seq, std::int64_t id) {
  if (first.found && seq >= first.seq) return;
  first.found = true;
  first.seq = seq;
  first.id = id;
}

std::string_view column_view(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

// A scan of a few hundred megabytes of texts reads them mapped rather than copied page by page.
constexpr std::string_view kScannerSetup = "PRAGMA mmap_size = 2147418112";
constexpr std::size_t kMostScanners = 4;

// The connections that scan, opened on first use: read-only, to the reader's own file.
std::vector<sqlite::Connection*> scanners_of(KeptCounts& counts, sqlite::Connection& conn) {
  if (!counts.scanners_tried) {
    counts.scanners_tried = true;
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    const std::size_t want = std::clamp<std::size_t>(env::usable_processors(), 1, kMostScanners);
    for (std::size_t i = 0; file && *file && i < want; ++i) {
      auto c = sqlite::Connection::open(file, sqlite::open_flags::read_only | sqlite::open_flags::no_mutex);
      if (!c || !c->set_busy_timeout(std::chrono::milliseconds(5000)) || !c->exec(kScannerSetup)) break;
      KeptCounts* own = kept_counts_of(*c);
      if (!own || !own->like_words) break;
      counts.scanners.push_back(std::move(*c));
    }
  }
  std::vector<sqlite::Connection*> out;
  for (auto& c : counts.scanners) out.push_back(&c);
  return out;
}

// Every connection of a query reads one snapshot: the reader's is begun first, then each
// scanner's, and the last scanner's data version, read before and inside its snapshot, shows that
// nothing was committed in between; otherwise it starts over, and after three tries the reader
// works alone. `scanners` then holds the connections that do the work: the scanners, or the
// reader itself.
struct SharedSnapshot {
  std::optional<sqlite::Transaction> reader;
  std::vector<sqlite::Transaction> scanning;
  std::vector<sqlite::Connection*> scanners;

  Result<void> end() {
    for (auto& t : scanning) (void)t.rollback();
    if (auto c = reader->commit(); !c) return fail(c.error().message);
    return {};
  }
};

Result<SharedSnapshot> begin_shared_snapshot(sqlite::Connection& conn, KeptCounts* counts) {
  SharedSnapshot out;
  std::vector<sqlite::Connection*> scanners;
  if (counts) scanners = scanners_of(*counts, conn);
  for (int attempt = 0;; ++attempt) {
    out.reader.reset();
    out.scanning.clear();
    if (attempt == 3) scanners.clear();
    std::int64_t before = 0;
    if (!scanners.empty()) before = QTRY(data_version(*scanners.back()));
    auto tx = conn.transaction();
    if (!tx) return fail(tx.error().message);
    out.reader.emplace(std::move(*tx));
    QTRY(data_version(conn));
    std::int64_t inside = before;
    for (sqlite::Connection* c : scanners) {
      auto t = c->transaction();
      if (!t) return fail(t.error().message);
      out.scanning.push_back(std::move(*t));
      inside = QTRY(data_version(*c));
    }
    if (inside == before) break;
  }
  out.scanners = scanners.empty() ? std::vector<sqlite::Connection*>{&conn} : std::move(scanners);
  return out;
}

// The id ranges of `parts` scanners: split evenly over the messages' ids, the first reaching down
// to the smallest integer and the last up to the largest, so that together they hold every id
// (an index entry of the full-text table without its message among them).
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> id_ranges(sqlite::Connection& conn,
                                                                     std::size_t parts) {
  constexpr auto kLeast = std::numeric_limits<std::int64_t>::min(),
                 kMost = std::numeric_limits<std::int64_t>::max();
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (parts <= 1) {
    out.emplace_back(kLeast, kMost);
    return out;
  }
  auto bounds = conn.query_row(
      // Apart, so that each is one step to an end of the table (together they read all of it).
      "SELECT (SELECT min(id) FROM session_messages), (SELECT max(id) FROM session_messages)",
      [](const sqlite::Row& r)
          -> sqlite::Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> {
        auto lo = r.opt_i64(0);
        if (!lo) return std::unexpected(std::move(lo).error());
        auto hi = r.opt_i64(1);
        if (!hi) return std::unexpected(std::move(hi).error());
        return std::pair{*lo, *hi};
      });
  if (!bounds) return fail(bounds.error().message);
  if (!bounds->first || !bounds->second) {
    out.emplace_back(kLeast, kMost);
    return out;
  }
  // Range i starts at lo + span * i / parts, span being the number of possible ids in between (up
  // to 2^64, hence the wide arithmetic); a range may be empty.
  const __int128 lo = *bounds->first, span = static_cast<__int128>(*bounds->second) - lo + 1;
  const auto n = static_cast<__int128>(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    const __int128 a = lo + span * static_cast<__int128>(i) / n;
    const __int128 b = lo + span * static_cast<__int128>(i + 1) / n - 1;
    out.emplace_back(i == 0 ? kLeast : static_cast<std::int64_t>(a),
                     i + 1 == parts ? kMost : static_cast<std::int64_t>(b));
  }
  return out;
}

// Runs `work(connection, i)` for the first `n` scanners, scanner 0 on this thread and each other on
// a thread of its own, and answers the first failure.
template <class F>
Result<void> on_every_scanner(const SharedSnapshot& shared, std::size_t n, F&& work) {
  std::vector<Result<void>> done(n);
  doclists::side_by_side(n, [&](std::size_t i) { done[i] = work(*shared.scanners[i], i); });
  for (auto& d : done) QTRY_VOID(std::move(d));
  return {};
}

// Adds the messages the statement `sql` selects (id, engine, session id, seq; ?1 and ?2, when it
// has them, bound to `from` and `to`) to `places`.
Result<void> add_places(sqlite::Connection& conn, std::string_view sql, std::int64_t from, std::int64_t to,
                        MessagePlaces& places) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().message);
  sqlite3_stmt* h = st->handle();
  if (sqlite3_bind_parameter_count(h) > 0)
    if (auto b = st->bind_all(from, to); !b) return fail(b.error().message);
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    places.ids.push_back(sqlite3_column_int64(h, 0));
    places.session.push_back(places.names.at(column_view(h, 1), column_view(h, 2)));
    places.seq.push_back(sqlite3_column_int64(h, 3));
  }
  return {};
}

// Every message's place, from the unique index on (engine, session_id, seq), which holds the id
// beside them: a few dozen bytes a message, where the table's own pages hold the texts as well (read
// on the mapped scanners, those pages made the process's resident size grow by the size of the
// database). The rows come session by session and are put in id order after.
constexpr std::string_view kAllPlacesSql =
    "SELECT id, engine, session_id, seq FROM session_messages ORDER BY engine, session_id, seq";
constexpr std::string_view kPlacesAfterSql =
    "SELECT id, engine, session_id, seq FROM session_messages WHERE id > ?1 AND id <= ?2 ORDER BY id";

// Brings the reader's `places` up to date with its snapshot: nothing to do while nothing was
// committed; else the messages with ids above the largest kept one are added, and when the count
// of messages then differs (some went), all are read again (kAllPlacesSql).
Result<void> refresh_places(sqlite::Connection& conn, MessagePlaces& places) {
  const std::int64_t version = QTRY(data_version(conn));
  if (places.version != -1 && places.version == version) return {};
  auto count =
      conn.query_row("SELECT count(*) FROM session_messages", [](const sqlite::Row& r) { return r.i64(0); });
  if (!count) return fail(count.error().message);
  constexpr auto kLeast = std::numeric_limits<std::int64_t>::min(),
                 kMost = std::numeric_limits<std::int64_t>::max();
  if (places.version != -1) {
    QTRY_VOID(
        add_places(conn, kPlacesAfterSql, places.ids.empty() ? kLeast : places.ids.back(), kMost, places));
    if (std::ssize(places.ids) == *count) {
      places.index_ids();
      places.version = version;
      return {};
    }
  }
  MessagePlaces by_session;
  QTRY_VOID(add_places(conn, kAllPlacesSql, 0, 0, by_session));
  std::vector<std::uint32_t> order(by_session.ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return by_session.ids[a] < by_session.ids[b]; });
  places = {};
  places.names = std::move(by_session.names);
  places.ids.reserve(order.size());
  places.session.reserve(order.size());
  places.seq.reserve(order.size());
  for (std::uint32_t k : order) {
    places.ids.push_back(by_session.ids[k]);
    places.session.push_back(by_session.session[k]);
    places.seq.push_back(by_session.seq[k]);
  }
  places.index_ids();
  places.version = version;
  return {};
}

// The full-text table's own record of each row's token count: a varint per column (one here), in
// SQLite's varint form.
constexpr std::string_view kSizesSql =
    "SELECT id, sz FROM messages_fts_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id";
constexpr std::string_view kMalformed = "database disk image is malformed";

Result<std::uint64_t> decode_token_count(const void* blob, int n) {
  const auto* p = static_cast<const unsigned char*>(blob);
  std::uint64_t v = 0;
  if (n < 0 || !doclists::get_varint(p, p + n, v)) return fail(std::string(kMalformed));
  return v;
}

// The index's averages record (its row and token totals) and its structure record, which every
// write to the index changes: a row added or taken away moves the totals, and any change to a
// row with tokens leaves a new segment at commit, which the structure lists. The sizes table is
// written only with the index, so while these two are the same, so is every token count.
constexpr std::string_view kIndexStateSql =
    "SELECT id, block FROM messages_fts_data WHERE id IN (1, 10) ORDER BY id";

Result<std::string> index_state(sqlite::Connection& conn) {
  auto st = conn.prepare(kIndexStateSql);
  if (!st) return fail(st.error().message);
  std::string state;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    sqlite3_stmt* h = st->handle();
    const std::int64_t id = sqlite3_column_int64(h, 0);
    const auto* p = static_cast<const char*>(sqlite3_column_blob(h, 1));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, 1));
    state += std::to_string(id) + ":" + std::to_string(n) + ":";
    if (p) state.append(p, n);
  }
  return state;
}

// Reads the token counts of the messages with ids in `range` into their places in `tokens`.
Result<void> read_token_counts(sqlite::Connection& conn, std::pair<std::int64_t, std::int64_t> range,
                               const std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& tokens) {
  auto st = conn.prepare(kSizesSql);
  if (!st) return fail(st.error().message);
  if (auto b = st->bind_all(range.first, range.second); !b) return fail(b.error().message);
  auto at = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), range.first) - ids.begin());
  sqlite3_stmt* h = st->handle();
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    const std::int64_t id = sqlite3_column_int64(h, 0);
    while (at < ids.size() && ids[at] < id) ++at;
    if (at == ids.size()) break;
    if (ids[at] != id) continue;  // index rows of no message count for nothing
    const std::uint64_t n = QTRY(decode_token_count(sqlite3_column_blob(h, 1), sqlite3_column_bytes(h, 1)));
    // More tokens than a text of SQLite's longest can hold.
    if (n >= kTokensUnknown) return fail(std::string(kMalformed));
    tokens[at] = static_cast<std::uint32_t>(n);
  }
  return {};
}

// Brings the kept token counts up to date with the shared snapshot, after refresh_places: while
// the index's state records are the ones they were read with, and the places are the same
// messages, they hold; else all are read again, in id ranges on every scanner at once.
Result<void> refresh_tokens(sqlite::Connection& conn, const SharedSnapshot& shared, MessagePlaces& places) {
  std::string state = QTRY(index_state(conn));
  if (places.tokens_state == state && places.tokens.size() == places.ids.size()) return {};
  places.tokens_state.reset();
  places.tokens.assign(places.ids.size(), kTokensUnknown);
  const auto ranges = QTRY(id_ranges(*shared.scanners[0], shared.scanners.size()));
  QTRY_VOID(on_every_scanner(shared, ranges.size(), [&](sqlite::Connection& c, std::size_t i) {
    return read_token_counts(c, ranges[i], places.ids, places.tokens);
  }));
  places.tokens_state = std::move(state);
  return {};
}

constexpr std::string_view kPhraseRangeSql =
    "SELECT rowid, quilm_phrase_stats(messages_fts) FROM messages_fts\n"
    "WHERE messages_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kRankSql =
    "SELECT rowid, bm25(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?1";

// The matches of one range: each session's best so far, the number of matches, and the counts of
// the connection's phrase statistics function.
struct MatchPart {
  std::vector<SessionBest> sessions;
  std::int64_t rows = 0;
  KeptCounts* counts = nullptr;
};

// The matches of `match` with ids in `range` (of one phrase: scored from its instance and token
// counts; else by bm25 on the whole index), each kept in its session's entry of `part`.
Result<void> read_matches(sqlite::Connection& c, std::pair<std::int64_t, std::int64_t> range,
                          const MessagePlaces& places, const std::string& match, bool one_phrase,
                          MatchPart& part) {
  part.sessions.resize(places.names.size());
  part.counts = one_phrase ? kept_counts_of(c) : nullptr;
  if (one_phrase && !part.counts) return fail(std::string("the search functions are not registered"));
  auto st = c.prepare(one_phrase ? kPhraseRangeSql : kRankSql);
  if (!st) return fail(st.error().message);
  // The totals are the same for every row of one statement: read at its first row.
  if (part.counts) part.counts->totals_read = false;
  auto bound = one_phrase ? st->bind_all(match, range.first, range.second) : st->bind(1, match);
  if (!bound) return fail(bound.error().message);
  sqlite3_stmt* h = st->handle();
  double avgdl = 0;
  std::size_t cursor = 0;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    ++part.rows;
    const std::int64_t id = sqlite3_column_int64(h, 0);
    const std::size_t at = places.find(id, cursor);
    if (at == MessagePlaces::npos) continue;
    SessionBest& best = part.sessions[places.session[at]];
    const std::int64_t seq = places.seq[at];
    if (one_phrase) {
      if (avgdl == 0)
        avgdl = static_cast<double>(part.counts->fts_tokens) / static_cast<double>(part.counts->fts_rows);
      // A match has a row in the index, and so a kept count.
      const std::uint32_t tokens = places.tokens[at];
      if (tokens == kTokensUnknown) return fail(std::string(kMalformed));
      keep_near(best, bm25_factor(sqlite3_column_int64(h, 1), tokens, avgdl), seq, id);
    } else {
      const double rank = sqlite3_column_double(h, 1);
      if (!best.found || rank < best.rank || (rank == best.rank && seq < best.seq)) {
        best.found = true;
        best.rank = rank;
        best.seq = seq;
        best.id = id;
      }
    }
  }
  return {};
}

// The sessions of `merged` (by session number) that were found, named.
std::vector<SessionBest> found_sessions(std::vector<SessionBest>& merged, const MessagePlaces& places) {
  std::vector<SessionBest> out;
  for (std::size_t k = 0; k < merged.size(); ++k) {
    if (!merged[k].found) continue;
    merged[k].engine = places.names[k].first;
    merged[k].session_id = places.names[k].second;
    out.push_back(std::move(merged[k]));
  }
  return out;
}

// Each session's best over the parts' kept matches: for one phrase the idf of `matches` rows of
// the index's `index_rows` ranks the near-best factors (the lowest rank, then the lowest seq).
std::vector<SessionBest> pick_bests(std::vector<MatchPart>& parts, std::int64_t index_rows,
                                    std::int64_t matches, bool one_phrase, const MessagePlaces& places) {
  std::vector<SessionBest> merged = std::move(parts[0].sessions);
  for (std::size_t i = 1; i < parts.size(); ++i)
    for (std::size_t k = 0; k < merged.size(); ++k)
      for (const auto& n : parts[i].sessions[k].near) keep_near(merged[k], n.factor, n.seq, n.id);
  if (one_phrase && matches > 0) {
    const double idf = bm25_idf(index_rows, matches);
    for (SessionBest& best : merged) {
      for (const auto& n : best.near) {
        const double rank = bm25_rank(idf, n.factor);
        if (!best.found || rank < best.rank || (rank == best.rank && n.seq < best.seq)) {
          best.found = true;
          best.rank = rank;
          best.seq = n.seq;
          best.id = n.id;
        }
      }
      best.near = {};
    }
  }
  return found_sessions(merged, places);
}

// Every matching message with its session's best kept. A query of one phrase of ordinary length
// (`split`) is read in ranges on every scanner at once (its score needs no statistics of the whole
// index but the row and token totals, the same on every connection); any other on one connection,
// as bm25 counts each phrase's rows over the whole index. Matches whose message is not in `places`
// (an index entry without its message) count for the idf but join nothing, as in the statement.
Result<std::vector<SessionBest>> best_per_session(const SharedSnapshot& shared, const MessagePlaces& places,
                                                  const std::string& match, bool one_phrase, bool split) {
  const auto ranges = QTRY(id_ranges(*shared.scanners[0], split ? shared.scanners.size() : 1));
  std::vector<MatchPart> parts(ranges.size());
  QTRY_VOID(on_every_scanner(shared, ranges.size(), [&](sqlite::Connection& c, std::size_t i) {
    return read_matches(c, ranges[i], places, match, one_phrase, parts[i]);
  }));

  std::int64_t fts_rows = 0, index_rows = 0;
  for (const MatchPart& part : parts) {
    fts_rows += part.rows;
    if (part.rows > 0 && part.counts) index_rows = part.counts->fts_rows;
  }
  return pick_bests(parts, index_rows, fts_rows, one_phrase, places);
}

constexpr std::string_view kPhraseRowsSql = "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1";
constexpr std::string_view kPhraseCountsSql =
    "SELECT rowid, quilm_phrase_counts(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?1";
// At most this many phrases' row counts are kept.
constexpr std::size_t kMostKeptHits = 4096;

// The matches of a query of several phrases: the place of each match's message and its phrases'
// instance counts (`phrases` a row).
struct PhraseMatches {
  std::vector<std::size_t> at;
  std::vector<std::uint32_t> instances;
  KeptCounts* counts = nullptr;
};

Result<void> read_phrase_matches(sqlite::Connection& c, const MessagePlaces& places, const std::string& match,
                                 std::size_t phrases, PhraseMatches& out) {
  out.counts = kept_counts_of(c);
  if (!out.counts) return fail(std::string("the search functions are not registered"));
  auto st = c.prepare(kPhraseCountsSql);
  if (!st) return fail(st.error().message);
  out.counts->totals_read = false;
  if (auto b = st->bind(1, match); !b) return fail(b.error().message);
  sqlite3_stmt* h = st->handle();
  std::size_t cursor = 0;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    const std::size_t at = places.find(sqlite3_column_int64(h, 0), cursor);
    if (at == MessagePlaces::npos) continue;
    const auto* per = static_cast<const unsigned char*>(sqlite3_column_blob(h, 1));
    if (!per || static_cast<std::size_t>(sqlite3_column_bytes(h, 1)) != phrases * sizeof(std::uint32_t))
      return fail(std::string(kMalformed));
    out.at.push_back(at);
    const std::size_t from = out.instances.size();
    out.instances.resize(from + phrases);
    std::memcpy(out.instances.data() + from, per, phrases * sizeof(std::uint32_t));
  }
  return {};
}

// The index's rows that hold `phrase` (a match expression of one phrase).
Result<std::int64_t> phrase_rows(sqlite::Connection& c, const std::string& phrase) {
  auto n = c.query_row(
      kPhraseRowsSql, [](const sqlite::Row& r) { return r.i64(0); }, phrase);
  if (!n) return fail(n.error().message);
  return *n;
}

// Each session's best message for a query of several phrases, scored as bm25 scores it. bm25
// first runs each phrase once more as a query of its own to count its rows (its idf), one after
// the other and before the first match; here those counts and the matches (with each phrase's
// instance count) are read at once, each on a scanner of its own, and a phrase's row count is kept
// while nothing is committed. The ranks are then bm25's own doubles, each session's best the lowest
// rank, then the lowest seq.
Result<std::vector<SessionBest>> multi_phrase_bests(const SharedSnapshot& shared, KeptCounts& counts,
                                                    const std::vector<std::string>& words,
                                                    const std::string& match) {
  const MessagePlaces& places = counts.places;
  std::vector<std::string> phrases;
  for (const std::string& w : words) phrases.push_back(match_expression({w}));
  if (counts.hits.version != places.version || counts.hits.of.size() > kMostKeptHits) {
    counts.hits.of.clear();
    counts.hits.version = places.version;
  }
  std::vector<std::int64_t> hits(phrases.size(), 0);
  std::vector<std::size_t> counted;  // the phrases whose rows are counted now
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (auto it = counts.hits.of.find(phrases[i]); it != counts.hits.of.end())
      hits[i] = it->second;
    else
      counted.push_back(i);
  }
  // Task 0 reads the matches, task k > 0 counts the rows of phrase counted[k - 1]; scanner w takes
  // tasks w, w + n, ...
  const std::size_t tasks = counted.size() + 1;
  const std::size_t workers = std::min(tasks, shared.scanners.size());
  PhraseMatches matches;
  QTRY_VOID(on_every_scanner(shared, workers, [&](sqlite::Connection& c, std::size_t w) -> Result<void> {
    for (std::size_t t = w; t < tasks; t += workers) {
      if (t == 0)
        QTRY_VOID(read_phrase_matches(c, places, match, phrases.size(), matches));
      else
        hits[counted[t - 1]] = QTRY(phrase_rows(c, phrases[counted[t - 1]]));
    }
    return {};
  }));
  for (std::size_t i : counted) counts.hits.of[phrases[i]] = hits[i];
  if (matches.at.empty()) return std::vector<SessionBest>{};
  const std::int64_t index_rows = matches.counts->fts_rows;
  const std::int64_t index_tokens = matches.counts->fts_tokens;
  std::vector<SessionBest> merged(places.names.size());
  std::vector<double> idf(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) idf[i] = bm25_idf(index_rows, hits[i]);
  const double avgdl = static_cast<double>(index_tokens) / static_cast<double>(index_rows);
  for (std::size_t r = 0; r < matches.at.size(); ++r) {
    const std::size_t at = matches.at[r];
    const std::uint32_t tokens = places.tokens[at];
    if (tokens == kTokensUnknown) return fail(std::string(kMalformed));
    // bm25's sum, phrase by phrase, each product rounded before it is added.
    double score = 0.0;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      volatile double product =
          idf[i] * bm25_factor(matches.instances[r * phrases.size() + i], tokens, avgdl);
      score += product;
    }
    const double rank = -1.0 * score;
    SessionBest& best = merged[places.session[at]];
    const std::int64_t seq = places.seq[at];
    if (!best.found || rank < best.rank || (rank == best.rank && seq < best.seq)) {
      best.found = true;
      best.rank = rank;
      best.seq = seq;
      best.id = places.ids[at];
    }
  }
  return found_sessions(merged, places);
}

// One stretch of a word's rows read off the index's pages, scored as the one-phrase plan scores
// each match (its factor; the idf follows once every row is counted).
class NearSink final : public doclists::RowSink {
 public:
  NearSink(MatchPart& part, const MessagePlaces& places) : part_(part), places_(places) {
    part_.sessions.resize(places.names.size());
  }
  void start(const doclists::Totals& totals) override {
    avgdl_ = static_cast<double>(totals.tokens) / static_cast<double>(totals.rows);
  }
  void rows(const std::int64_t* rowid, const std::uint32_t* count, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = places_.find(rowid[i], cursor_);
      if (at == MessagePlaces::npos) continue;
      const std::uint32_t tokens = places_.tokens[at];
      if (tokens == kTokensUnknown) {
        malformed = true;
        continue;
      }
      keep_near(part_.sessions[places_.session[at]], factor(count[i], tokens), places_.seq[at], rowid[i]);
    }
  }
  bool malformed = false;

 private:
  // bm25_factor, computed once for each of the usual pairs of instance and token counts (most
  // rows of a common word share a few of them): the same function, so the same doubles.
  static constexpr std::uint32_t kMemoCounts = 4, kMemoTokens = 1024;
  double factor(std::uint32_t count, std::uint32_t tokens) {
    if (count - 1 >= kMemoCounts || tokens >= kMemoTokens) return bm25_factor(count, tokens, avgdl_);
    if (memo_.empty()) memo_.assign(kMemoCounts * kMemoTokens, -1.0);
    double& kept = memo_[(count - 1) * kMemoTokens + tokens];
    if (kept < 0) kept = bm25_factor(count, tokens, avgdl_);
    return kept;
  }

  MatchPart& part_;
  const MessagePlaces& places_;
  double avgdl_ = 1;
  std::size_t cursor_ = 0;
  std::vector<double> memo_;  // by count - 1 and token count; -1 until computed
};

// The sessions' bests of a word streamed off the index's pages; nothing when the reader cannot
// read it so (the caller then reads it otherwise).
Result<std::optional<std::vector<SessionBest>>> streamed_bests(
    doclists::WordReader& reader, const std::vector<sqlite::Connection*>& helpers, KeptCounts& counts) {
  std::vector<MatchPart> parts(helpers.size() + 1);
  std::vector<std::unique_ptr<NearSink>> sinks;
  std::vector<doclists::RowSink*> to;
  for (MatchPart& part : parts) {
    sinks.push_back(std::make_unique<NearSink>(part, counts.places));
    to.push_back(sinks.back().get());
  }
  const auto streamed = reader.stream(helpers, counts.doclists, to);
  if (!streamed) return std::optional<std::vector<SessionBest>>();
  for (const auto& sink : sinks)
    if (sink->malformed) return fail(std::string(kMalformed));
  return std::optional(pick_bests(parts, streamed->totals.rows, streamed->rows, true, counts.places));
}

// `fn`(engine, session id, updated_at) for every session row.
template <class F>
Result<void> each_session_updated(sqlite::Connection& conn, F&& fn) {
  auto all = conn.prepare(kSessionsUpdatedSql);
  if (!all) return fail(all.error().message);
  for (;;) {
    auto more = all->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    auto at = all->row().opt_i64(2);
    if (!at) return fail(at.error().message);
    fn(column_view(all->handle(), 0), column_view(all->handle(), 1), *at);
  }
  return {};
}

// The sessions that have a row, with its update time (the others drop out, as the join of the
// statements drops them). `version` is the data version of the connection's snapshot; `many`
// reads every session row's time at once (see below).
Result<std::vector<SessionBest>> with_update_times(sqlite::Connection& conn, KeptCounts& counts,
                                                   std::int64_t version, std::vector<SessionBest> sessions,
                                                   bool many) {
  std::vector<SessionBest> ranked;
  ranked.reserve(sessions.size());
  // Many sessions: one pass over the session rows costs less than a lookup for each, and its
  // answer holds while nothing is committed (a common word matches every session each time).
  if (many) {
    KeptCounts::Updated& updated = counts.updated;
    std::string key;
    if (updated.version != version) {
      updated = {};
      QTRY_VOID(each_session_updated(
          conn, [&](std::string_view engine, std::string_view session, std::optional<std::int64_t> at) {
            SessionNames::key_of(key, engine, session);
            updated.of.emplace(key, at);
          }));
      updated.version = version;
    }
    for (SessionBest& best : sessions) {
      SessionNames::key_of(key, best.engine, best.session_id);
      auto it = updated.of.find(key);
      if (it == updated.of.end()) continue;
      best.updated_at = it->second;
      ranked.push_back(std::move(best));
    }
    sessions.clear();
  }
  if (!sessions.empty()) {
    auto updated = conn.prepare(kSessionUpdatedSql);
    if (!updated) return fail(updated.error().message);
    for (SessionBest& best : sessions) {
      updated->reset();
      if (auto b = updated->bind_all(best.engine, best.session_id); !b) return fail(b.error().message);
      auto more = updated->step();
      if (!more) return fail(more.error().message);
      if (!*more) continue;
      auto at = updated->row().opt_i64(0);
      if (!at) return fail(at.error().message);
      best.updated_at = *at;
      ranked.push_back(std::move(best));
    }
  }
  return ranked;
}

// The sessions of the page and one more, in the order of the statements: best rank (the same for
// every session of a substring query), most recently updated first (NULL last), engine, session id.
// Sessions without a row drop out, as the join of the statements does. `version` is the data
// version of the connection's snapshot.
Result<std::vector<SessionBest>> order_sessions(sqlite::Connection& conn, KeptCounts& counts,
                                                std::int64_t version, std::vector<SessionBest> sessions,
                                                std::int64_t page_size, std::int64_t offset) {
  auto timed = [&](std::vector<SessionBest> some) {
    const bool many = some.size() > kMostSessionLookups;
    return with_update_times(conn, counts, version, std::move(some), many);
  };
  const auto need = static_cast<std::size_t>(offset + page_size + 1);
  std::vector<SessionBest> rest;
  if (sessions.size() > need) {
    // Rank comes first in the order: no session ranked below the need-th lowest rank can be on
    // the page, unless sessions of the ranks up to it have no row.
    std::vector<double> ranks;
    ranks.reserve(sessions.size());
    for (const SessionBest& b : sessions) ranks.push_back(b.rank);
    std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(need - 1), ranks.end());
    const double bound = ranks[need - 1];
    const auto cut = std::partition(sessions.begin(), sessions.end(),
                                    [&](const SessionBest& b) { return b.rank <= bound; });
    rest.assign(std::make_move_iterator(cut), std::make_move_iterator(sessions.end()));
    sessions.erase(cut, sessions.end());
  }
  std::vector<SessionBest> ranked = QTRY(timed(std::move(sessions)));
  if (ranked.size() < need && !rest.empty()) {
    std::vector<SessionBest> more = QTRY(timed(std::move(rest)));
    ranked.insert(ranked.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // ORDER BY rank, updated_at DESC (NULL last), engine, session_id.
  auto before = [](const SessionBest& a, const SessionBest& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.updated_at != b.updated_at) {
      if (!a.updated_at || !b.updated_at) return a.updated_at.has_value();
      return *a.updated_at > *b.updated_at;
    }
    if (a.engine != b.engine) return a.engine < b.engine;
    return a.session_id < b.session_id;
  };
  const auto from = static_cast<std::size_t>(std::min<std::int64_t>(offset, std::ssize(ranked)));
  const auto to =
      static_cast<std::size_t>(std::min<std::int64_t>(offset + page_size + 1, std::ssize(ranked)));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(to), ranked.end(), before);
  ranked.erase(ranked.begin() + static_cast<std::ptrdiff_t>(to), ranked.end());
  ranked.erase(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(from));
  return ranked;
}

constexpr std::size_t kLongestSplitMatch = 256;

// The connections of `shared` besides `conn`.
std::vector<sqlite::Connection*> helpers_of(const SharedSnapshot& shared, sqlite::Connection& conn) {
  std::vector<sqlite::Connection*> out;
  for (sqlite::Connection* c : shared.scanners)
    if (c != &conn) out.push_back(c);
  if (out.size() == shared.scanners.size() && !out.empty()) out.pop_back();  // `conn` works too
  return out;
}

// The narrowed full-text page: page size + 1 rows in the order of the statement as written, the
// snippets of the first page-size of them. With `read_pages` the matches are read off the index's
// pages where the reader knows their layout.
Result<std::vector<Row>> ranked_full_text_page(sqlite::Connection& conn, KeptCounts& counts,
                                               const std::vector<std::string>& words, std::int64_t page_size,
                                               std::int64_t offset, bool read_pages) {
  const std::string match = match_expression(words);
  const bool one_phrase = words.size() == 1 && counts.phrase_stats;
  // One snapshot for every statement and connection, as the one statement as written reads one.
  // Each scanner parses the expression anew, which only pays for words of ordinary length.
  const bool split = one_phrase && match.size() <= kLongestSplitMatch;
  SharedSnapshot shared = QTRY(begin_shared_snapshot(conn, &counts));
  QTRY_VOID(refresh_places(conn, counts.places));
  // A query of several phrases scores the matches FTS5 finds with its own idfs (see
  // multi_phrase_bests); a word whose tokens' doclists are all long is read off the index's pages
  // (unless `read_pages` is off), its rows streamed to the scoring on every connection at once;
  // other queries of one phrase ask FTS5, which is as fast for short lists and skips through a long
  // list beside a short one. Each plan keeps its sessions under a key of its own.
  const bool phrases = !one_phrase && counts.phrase_stats && words.size() > 1 &&
                       words.size() <= static_cast<std::size_t>(kMostPhrases);
  const std::string_view plan = one_phrase ? (read_pages ? "pages:" : "phrase:")
                                : phrases  ? "phrases:"
                                           : "bm25:";
  const std::string key = std::string(plan) + match;
  std::vector<SessionBest> sessions;
  // The places were read at the snapshot's data version (refresh_places).
  if (const auto* kept = kept_bests(counts, key, counts.places.version)) {
    sessions = *kept;
  } else {
    if (one_phrase || phrases) {
      QTRY_VOID(refresh_tokens(conn, shared, counts.places));
      counts.tokens_wanted = true;
    }
    std::optional<std::vector<SessionBest>> read;
    if (read_pages && one_phrase)
      if (auto reader = doclists::WordReader::open(conn, words[0], doclists::least_read_pages.load()))
        read = QTRY(streamed_bests(*reader, helpers_of(shared, conn), counts));
    if (read)
      sessions = std::move(*read);
    else if (phrases)
      sessions = QTRY(multi_phrase_bests(shared, counts, words, match));
    else
      sessions = QTRY(best_per_session(shared, counts.places, match, one_phrase, split));
    keep_bests(counts, key, counts.places.version, sessions);
  }

  std::vector<SessionBest> ranked =
      QTRY(order_sessions(conn, counts, counts.places.version, std::move(sessions), page_size, offset));

  auto details = conn.prepare(kHitDetailsSql);
  if (!details) return fail(details.error().message);
  std::vector<Row> rows;
  for (SessionBest& best : ranked) {
    details->reset();
    if (auto b = details->bind(1, best.id); !b) return fail(b.error().message);
    auto more = details->step();
    if (!more) return fail(more.error().message);
    if (!*more) continue;  // not within the snapshot
    const sqlite::Row r = details->row();
    Row row;
    row.engine = std::move(best.engine);
    row.session_id = std::move(best.session_id);
    row.updated_at = best.updated_at;
    for (auto [i, into] : {std::pair{0, &row.role}, {1, &row.workspace_path}, {3, &row.title}})
      if (auto x = take_text(r, i, *into); !x) return fail(x.error().message);
    if (auto x = take_names(r, 2, 4, row); !x) return fail(x.error().message);
    // The raw text, as the index's snippet() reads it: its validity is checked on the snippet.
    row.text = column_view(details->handle(), 5);
    rows.push_back(std::move(row));
  }
  QTRY_VOID(fill_page_snippets(counts, rows, words, page_size));
  QTRY_VOID(shared.end());
  return rows;
}

// ---- The substring query over ranges of the messages ----------------------------------------

// One row of the substring statement as written, for the message the scan picked: the same
// columns at the same places, so that a value the statement cannot read fails the same way.
constexpr std::string_view kSubstringRowSql =
    "SELECT m.engine, m.session_id, m.role, m.text,\n"
    "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
    "FROM session_messages m\n"
    "JOIN sessions s ON s.engine = m.engine AND s.session_id = m.session_id\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "WHERE m.id = ?1";

// Messages with ids from ?1 to ?2 that hold every word: ?3.. the words lower-cased in ASCII for
// quilm_like_words, then their LIKE patterns for the texts only LIKE can judge.
std::string substring_scan_sql(std::size_t n) {
  std::string sql =
      "SELECT id, engine, session_id, seq FROM session_messages\n"
      "WHERE id BETWEEN ?1 AND ?2 AND CASE quilm_like_words(text";
  for (std::size_t i = 0; i < n; ++i) sql += ", ?" + std::to_string(3 + i);
  sql += ") WHEN 1 THEN 1 WHEN 2 THEN (";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) sql += " AND ";
    sql += "text LIKE ?" + std::to_string(3 + n + i) + " ESCAPE '\\'";
  }
  sql += ") ELSE 0 END";
  return sql;
}

// Each session's first match (lowest seq) among the messages with ids from lo to hi.
Result<void> scan_range(sqlite::Connection& conn, const std::string& sql,
                        const std::vector<std::string>& words, std::int64_t lo, std::int64_t hi,
                        SessionTable& out) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().message);
  int at = 1;
  auto bind = [&](const auto& v) -> Result<void> {
    if (auto b = st->bind(at++, v); !b) return fail(b.error().message);
    return {};
  };
  QTRY_VOID(bind(lo));
  QTRY_VOID(bind(hi));
  for (const auto& w : words) QTRY_VOID(bind(text::ascii_lower(w)));
  for (const auto& w : words) QTRY_VOID(bind(like_pattern_of(w)));
  sqlite3_stmt* h = st->handle();
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    keep_first(out.at(column_view(h, 1), column_view(h, 2)), sqlite3_column_int64(h, 3),
               sqlite3_column_int64(h, 0));
  }
  return {};
}

// The substring query by scanning: the message ids split into one range per scanner, each range
// scanned on its own connection and thread under one snapshot, each session's first match taken
// over all ranges, then the page ordered as the statement orders it and its rows read as the
// statement reads them.
Result<std::vector<Row>> scanned_substring_page(sqlite::Connection& conn, KeptCounts& counts,
                                                const std::vector<std::string>& words, std::int64_t page_size,
                                                std::int64_t offset) {
  SharedSnapshot shared = QTRY(begin_shared_snapshot(conn, &counts));
  const std::int64_t version = QTRY(data_version(conn));
  std::string key = "substring:";
  for (const auto& w : words) key.append(w).push_back('\0');
  std::vector<SessionBest> sessions;
  if (const auto* kept = kept_bests(counts, key, version)) {
    sessions = *kept;
  } else {
    const auto ranges = QTRY(id_ranges(conn, shared.scanners.size()));
    std::vector<SessionTable> found(ranges.size());
    const std::string sql = substring_scan_sql(words.size());
    QTRY_VOID(on_every_scanner(shared, ranges.size(), [&](sqlite::Connection& c, std::size_t i) {
      return scan_range(c, sql, words, ranges[i].first, ranges[i].second, found[i]);
    }));
    SessionTable all;
    for (SessionTable& part : found)
      for (const SessionBest& s : part.sessions) keep_first(all.at(s.engine, s.session_id), s.seq, s.id);
    sessions = std::move(all.sessions);
    keep_bests(counts, std::move(key), version, sessions);
  }
  std::vector<SessionBest> page =
      QTRY(order_sessions(conn, counts, version, std::move(sessions), page_size, offset));
  auto row_of = conn.prepare(kSubstringRowSql);
  if (!row_of) return fail(row_of.error().message);
  std::vector<Row> rows;
  for (const SessionBest& s : page) {
    row_of->reset();
    if (auto b = row_of->bind(1, s.id); !b) return fail(b.error().message);
    auto got = row_of->one([](const sqlite::Row& r) { return read_row(r); });
    if (!got) return fail(got.error().message);
    rows.push_back(std::move(*got));
  }
  QTRY_VOID(shared.end());
  return rows;
}

// The substring query walking sessions first, given `budget` to finish; nothing when it ran out
// (the caller then scans). The sessions are taken in the page's order (most recently updated
// first, then engine and session id, as the statement orders them) and each one's messages in seq
// order up to its first match, until the page and one more session are found: the sessions after
// those cannot be on the page, and the statement's sort over every session (sessions has no index
// on the update time) would run each session's walk first. All of it reads one snapshot.
Result<std::optional<std::vector<Row>>> sessions_first_within(sqlite::Connection& conn,
                                                              const std::vector<std::string>& words,
                                                              std::int64_t page_size, std::int64_t offset,
                                                              std::chrono::milliseconds budget) {
  struct Budget {
    std::chrono::steady_clock::time_point until;
    bool spent = false;
  } b{std::chrono::steady_clock::now() + budget};
  auto tx = conn.transaction();
  if (!tx) return fail(tx.error().message);
  struct Session {
    std::string engine, session_id;
    std::optional<std::int64_t> updated_at;
  };
  std::vector<Session> sessions;
  QTRY_VOID(each_session_updated(
      conn, [&](std::string_view engine, std::string_view session, std::optional<std::int64_t> at) {
        sessions.push_back({std::string(engine), std::string(session), at});
      }));
  // ORDER BY updated_at DESC (NULL last), engine, session_id.
  std::sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& c) {
    if (a.updated_at != c.updated_at) {
      if (!a.updated_at || !c.updated_at) return a.updated_at.has_value();
      return *a.updated_at > *c.updated_at;
    }
    if (a.engine != c.engine) return a.engine < c.engine;
    return a.session_id < c.session_id;
  });
  std::string sql = "SELECT m2.id FROM session_messages m2 WHERE m2.engine = ?1 AND m2.session_id = ?2";
  for (std::size_t i = 0; i < words.size(); ++i)
    sql += " AND m2.text LIKE ?" + std::to_string(i + 3) + " ESCAPE '\\'";
  sql += " ORDER BY m2.seq LIMIT 1";
  auto first = conn.prepare(sql);
  if (!first) return fail(first.error().message);
  for (std::size_t i = 0; i < words.size(); ++i)
    if (auto bound = first->bind(static_cast<int>(i + 3), like_pattern_of(words[i])); !bound)
      return fail(bound.error().message);
  sqlite3_progress_handler(
      conn.handle(), 2000,
      [](void* p) {
        auto* b = static_cast<Budget*>(p);
        if (std::chrono::steady_clock::now() < b->until) return 0;
        b->spent = true;
        return 1;
      },
      &b);
  std::vector<std::int64_t> ids;
  std::optional<std::string> failed;
  std::int64_t found = 0;
  for (const Session& session : sessions) {
    if (found == offset + page_size + 1) break;
    first->reset();
    if (auto bound = first->bind_view(1, session.engine); !bound) {
      failed = bound.error().message;
      break;
    }
    if (auto bound = first->bind_view(2, session.session_id); !bound) {
      failed = bound.error().message;
      break;
    }
    auto more = first->step();
    if (!more) {
      failed = more.error().message;
      break;
    }
    if (!*more) continue;
    if (found++ >= offset) ids.push_back(sqlite3_column_int64(first->handle(), 0));
  }
  first->reset();
  sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
  if (b.spent) return std::nullopt;
  if (failed) return fail(std::move(*failed));
  auto row_of = conn.prepare(kSubstringRowSql);
  if (!row_of) return fail(row_of.error().message);
  std::vector<Row> rows;
  for (std::int64_t id : ids) {
    row_of->reset();
    if (auto bound = row_of->bind(1, id); !bound) return fail(bound.error().message);
    auto got = row_of->one([](const sqlite::Row& r) { return read_row(r); });
    if (!got) return fail(got.error().message);
    rows.push_back(std::move(*got));
  }
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return std::optional(std::move(rows));
}

// The walk of sessions stops at each session's first match and wins when matches are common; the
// scan wins when they are rare, and takes about as long whatever the words. So the walk gets as
// long as the last scan on this connection took before the scan takes over: never more than twice
// the better of the two.
constexpr std::chrono::milliseconds kFirstWalkBudget{50}, kLeastWalkBudget{10}, kMostWalkBudget{2000};

std::chrono::milliseconds walk_budget(const KeptCounts& counts) {
  if (counts.last_scan.count() < 0) return kFirstWalkBudget;
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(counts.last_scan), kLeastWalkBudget,
                    kMostWalkBudget);
}

}  // namespace

Result<MessageSearchPage> query_messages(db::Db& db, std::string_view query_in,
                                         std::optional<std::uint32_t> limit,
                                         std::optional<std::uint32_t> offset_in, QueryPlan plan) {
  const std::string_view query = text::trim(query_in);
  const std::int64_t page_size = std::clamp<std::uint32_t>(limit.value_or(kDefaultHits), 1, kMaxHits);
  const std::int64_t offset = offset_in.value_or(0);
  MessageSearchPage page;
  {
    auto conn = db.reader();
    page.total_messages = QTRY(total_messages(*conn, plan));
  }
  if (query.empty()) {
    page.pending = QTRY(pending_sessions(db, plan));
    return page;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> words = query_words(query);
  const bool full_text = std::all_of(words.begin(), words.end(),
                                     [](const std::string& w) { return text::count_code_points(w) >= 3; });

  // The words the trigram index can look up for the substring query (see QueryPlan).
  const bool narrowed = plan != QueryPlan::as_written;
  std::vector<std::string> indexed;
  if (!full_text && narrowed)
    for (const auto& w : words)
      if (indexable_word(w)) indexed.push_back(w);

  std::vector<Row> rows;
  {
    auto conn = db.reader();
    KeptCounts* counts = narrowed ? kept_counts_of(*conn) : nullptr;
    const bool scan = !full_text && indexed.empty() && counts && counts->like_words &&
                      fast_like_words(conn->handle(), words);
    std::optional<std::vector<Row>> walked;
    if (scan && plan == QueryPlan::narrowed)
      walked = QTRY(sessions_first_within(*conn, words, page_size, offset, walk_budget(*counts)));
    if (full_text && counts) {
      rows = QTRY(
          ranked_full_text_page(*conn, *counts, words, page_size, offset, plan != QueryPlan::through_fts5));
    } else if (walked) {
      rows = std::move(*walked);
    } else if (scan) {
      const auto scan_started = std::chrono::steady_clock::now();
      rows = QTRY(scanned_substring_page(*conn, *counts, words, page_size, offset));
      counts->last_scan = std::chrono::steady_clock::now() - scan_started;
    } else {
      const std::string sql =
          full_text ? std::string(kFullTextSql) : substring_sql(words.size(), !indexed.empty(), plan);
      auto st = conn->prepare(sql);
      if (!st) return fail(st.error().message);
      QTRY_VOID(bind_query(*st, full_text, words, indexed, page_size, offset));
      auto got = st->map([&](const sqlite::Row& r) { return read_row(r); });
      if (!got) return fail(got.error().message);
      rows = std::move(*got);
    }
  }
  page.has_more = static_cast<std::int64_t>(rows.size()) > page_size;
  if (page.has_more) rows.resize(static_cast<std::size_t>(page_size));
  for (Row& r : rows) {
    MessageSearchHit hit{std::move(r.engine),
                         std::move(r.session_id),
                         std::move(r.workspace_path),
                         std::move(r.workspace_name),
                         std::move(r.title),
                         std::move(r.custom_title),
                         r.updated_at,
                         std::move(r.role),
                         {}};
    hit.snippet = full_text ? marked_snippet(r.text) : substring_snippet(r.text, words);
    page.hits.push_back(std::move(hit));
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  page.elapsed_us = us < 0 ? 0 : static_cast<std::uint64_t>(us);
  page.pending = QTRY(pending_sessions(db, plan));
  return page;
}

Result<void> prepare_queries(db::Db& db) {
  auto conn = db.reader();
  KeptCounts* counts = kept_counts_of(*conn);
  if (!counts) return {};
  SharedSnapshot shared = QTRY(begin_shared_snapshot(*conn, counts));
  QTRY_VOID(refresh_places(*conn, counts->places));
  if (counts->phrase_stats && counts->tokens_wanted) {
    QTRY_VOID(refresh_tokens(*conn, shared, counts->places));
    counts->tokens_wanted = false;
  }
  return shared.end();
}

Result<MessageSearchPage> search_messages(HistoryServices& services, std::string query,
                                          std::optional<std::uint32_t> limit,
                                          std::optional<std::uint32_t> offset) {
  if (!services.db) return fail(std::string("the session history is not open"));
  std::shared_ptr<db::Db> db = services.db;
  return query_messages(*db, query, limit, offset);
}

}  // namespace quilm::history::search
