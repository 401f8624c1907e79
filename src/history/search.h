// Message search: an index of every indexed session's messages (`session_messages`, with the FTS5
// trigram index `messages_fts` over their text and a per-session stamp in `fts_state`), brought up
// to date after each scan, and the query that answers one best hit per session with a highlighted
// snippet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "history/fwd.h"
#include "settings/fwd.h"

namespace quilm::history::search {

inline constexpr std::string_view INDEX_VERSION = "1";
inline constexpr std::string_view FAILED_VERSION = "failed:1";

// An index task exists / a refresh was asked for while one ran.
extern std::atomic<bool> REFRESH_RUNNING;
extern std::atomic<bool> REFRESH_AGAIN;

struct SnippetPart {
  std::string text;
  bool marked = false;
  friend bool operator==(const SnippetPart&, const SnippetPart&) = default;
};
QUILM_JSON_RECORD(SnippetPart);

struct MessageSearchHit {
  std::string engine;
  std::string session_id;
  std::string workspace_path;
  std::optional<std::string> workspace_name;
  std::string title;
  std::optional<std::string> custom_title;
  std::optional<std::int64_t> updated_at;
  std::string role;
  std::vector<SnippetPart> snippet;
  friend bool operator==(const MessageSearchHit&, const MessageSearchHit&) = default;
};
QUILM_JSON_RECORD(MessageSearchHit);

struct MessageSearchPage {
  std::vector<MessageSearchHit> hits;
  bool has_more = false;
  std::int64_t pending = 0;
  std::uint64_t elapsed_us = 0;
  std::int64_t total_messages = 0;
};
QUILM_JSON_RECORD(MessageSearchPage);

// One session row as the pass selected it.
struct PendingSession {
  std::string engine;
  std::string session_id;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::int64_t message_count = 0;
};

// ---- the index ----
// Starts an index task on the blocking pool unless one runs; then the running task makes exactly
// one more pass, however many requests came in meanwhile. Never blocks.
void refresh_index(std::shared_ptr<db::Db> db);
// The body of the index task.
void refresh_task(std::shared_ptr<db::Db> db);
// Brings what the queries keep beside the index (where each message lies and its token count,
// the scanning connections) up to date, so that the next query does not pay for it; the token
// counts only at first and when a query used them since. The index task runs it after its passes.
Result<void> prepare_queries(db::Db& db);
// One pass over every pending session; answers how many were indexed.
Result<std::int64_t> index_pending(db::Db& db);
Result<std::int64_t> count_pending(db::Db& db);
// The same on a connection whose lock the caller holds.
Result<std::int64_t> count_pending(sqlite::Connection& conn);
// The caller holds the connection's lock.
Result<void> stamp_fts_state(sqlite::Connection& conn, const PendingSession& row, std::string_view version);
Result<bool> stat_unchanged(sqlite::Connection& conn, const PendingSession& row);
// Tests only: runs after a session's parse, before its write (no lock held).
extern std::atomic<void (*)(const PendingSession&)> after_parse_hook;
// Tests only: the pass upserts each message with a statement of its own, as the statement is
// written, instead of many messages at once from a temporary table (the same rows either way).
extern std::atomic<bool> write_as_written;
// A pass over at least this many bytes of transcripts loads the full-text index in bulk (64 MiB;
// tests lower it).
extern std::atomic<std::int64_t> bulk_load_bytes;
// What such a pass sets: on the index, FTS5 keeps up to 16 MiB of new entries in memory before it
// writes a segment and merges a level's segments once 16 of them exist (a crisis at 64) instead of
// 4; on the writer, db::kBulkWriterSettings.
inline constexpr std::string_view kBulkIndexSettings =
    "INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', 16);\n"
    "INSERT INTO messages_fts(messages_fts, rank) VALUES('crisismerge', 64);\n"
    "INSERT INTO messages_fts(messages_fts, rank) VALUES('hashsize', 16777216);";

// ---- the query ----
inline constexpr std::uint32_t kDefaultHits = 20;
inline constexpr std::uint32_t kMaxHits = 100;

// How a query finds its rows. `narrowed`: the full-text query reads each matching message's score
// and session once, picks every session's best message and the page outside SQL and builds the
// snippets of only the page's hits (a query of one phrase takes its score from the instance and
// token counts, without bm25's second pass over the index; one word whose tokens all have long
// posting lists reads the lists straight off the index's pages, which `through_fts5` never does);
// the substring query, when some words have three or more characters, lets the trigram index
// select the messages holding all of those (a superset of the rows their LIKE conditions match)
// before every LIKE condition runs on them, and when none has, walks each session's messages in order up to
// its first match for a few milliseconds, then scans ranges of the messages on several read-only connections
// at once with a byte search in place of LIKE. All give the same hits, order and snippets as the statements
// as written, which `as_written` runs (the reference the tests compare them with); `scanning` is `narrowed`
// with that scan at once, so that tests reach it whatever the machine's speed; `through_fts5` is `narrowed`
// without reading the index's pages itself.
enum class QueryPlan { narrowed, as_written, scanning, through_fts5 };

Result<MessageSearchPage> query_messages(db::Db& db, std::string_view query,
                                         std::optional<std::uint32_t> limit,
                                         std::optional<std::uint32_t> offset,
                                         QueryPlan plan = QueryPlan::narrowed);
// Splits at runs of Unicode white space.
std::vector<std::string> query_words(std::string_view query);
// A full-text snippet: U+0001 opens a marked run, U+0002 closes it.
std::vector<SnippetPart> marked_snippet(std::string_view snippet);
// A substring snippet: a window of the text around the first match, every match marked.
std::vector<SnippetPart> substring_snippet(std::string_view text, const std::vector<std::string>& words);
// Appends a non-empty run, merged into the previous part when both are marked alike.
void push_snippet_part(std::vector<SnippetPart>& parts, std::string text, bool marked);

// The command body (run on the blocking pool).
Result<MessageSearchPage> search_messages(HistoryServices& services, std::string query,
                                          std::optional<std::uint32_t> limit,
                                          std::optional<std::uint32_t> offset);

}  // namespace quilm::history::search
