#include <sqlite3.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/record.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "history/history.h"
#include "history/search.h"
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

// The full-text statement without its snippet column (the message id in its place) and without
// the second MATCH join, which only joined every row with itself; the snippets of the page's hits
// come from kSnippetSql.
constexpr std::string_view kFullTextPageSql =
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
    "SELECT b.engine, b.session_id, b.role, b.id,\n"
    "s.workspace_path, w.name, s.title, s.custom_title, s.updated_at\n"
    "FROM best b\n"
    "JOIN sessions s ON s.engine = b.engine AND s.session_id = b.session_id\n"
    "LEFT JOIN workspaces w ON w.path = s.workspace_path\n"
    "WHERE b.rn = 1\n"
    "ORDER BY b.rank ASC, s.updated_at DESC, b.engine, b.session_id\n"
    "LIMIT ?2 OFFSET ?3";

constexpr std::string_view kSnippetSql =
    "SELECT snippet(messages_fts, 0, char(1), char(2), '…', 24)\n"
    "FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = ?2";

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
struct KeptCounts {
  KeptCount total, pending;
};
std::mutex g_counts_mu;
std::unordered_map<sqlite3*, KeptCounts*> g_counts;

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
  return counts;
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
  auto version = conn.query_row("PRAGMA data_version", [](const sqlite::Row& r) { return r.i64(0); });
  if (!version) return fail(version.error().message);
  KeptCount& kept = counts->*slot;
  if (kept.version == *version) return kept.value;
  const std::int64_t value = QTRY(count());
  kept = {*version, value};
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
  std::int64_t id = 0;  // the message, in the narrowed full-text page
  std::optional<std::string> workspace_name;
  std::string title;
  std::optional<std::string> custom_title;
  std::optional<std::int64_t> updated_at;
};

sqlite::Result<Row> read_row(const sqlite::Row& r, bool id_column) {
  Row out;
  if (id_column) {
    auto id = r.i64(3);
    if (!id) return std::unexpected(std::move(id).error());
    out.id = *id;
  }
  auto take = [&](int i, std::string& into) -> sqlite::Result<void> {
    if (r.type(i) == sqlite::Type::null) return {};
    auto v = r.text(i);
    if (!v) return std::unexpected(std::move(v).error());
    into = std::move(*v);
    return {};
  };
  for (auto [i, field] : {std::pair{0, &out.engine},
                          {1, &out.session_id},
                          {2, &out.role},
                          {3, &out.text},
                          {4, &out.workspace_path},
                          {6, &out.title}})
    if (!(id_column && i == 3))
      if (auto x = take(i, *field); !x) return std::unexpected(std::move(x).error());
  auto name = r.opt_text(5);
  if (!name) return std::unexpected(std::move(name).error());
  out.workspace_name = std::move(*name);
  auto custom = r.opt_text(7);
  if (!custom) return std::unexpected(std::move(custom).error());
  out.custom_title = std::move(*custom);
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
  const bool sessions_first = plan == QueryPlan::narrowed && !narrowed_by_index;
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

// The page-first full-text plan reads the page's ids without text: the marked snippet of each of
// the page's rows is read after it.
Result<void> fill_page_snippets(sqlite::Connection& conn, std::vector<Row>& rows,
                                const std::vector<std::string>& words, std::int64_t page_size) {
  auto snip = conn.prepare(kSnippetSql);
  if (!snip) return fail(snip.error().message);
  const std::string match = match_expression(words);
  for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < page_size; ++i) {
    snip->reset();
    if (auto b = snip->bind_all(match, rows[i].id); !b) return fail(b.error().message);
    auto more = snip->step();
    if (!more) return fail(more.error().message);
    if (*more && snip->row().type(0) != sqlite::Type::null) {
      auto t = snip->row().text(0);
      if (!t) return fail(t.error().message);
      rows[i].text = std::move(*t);
    }
  }
  return {};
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
  std::vector<std::string> indexed;
  if (!full_text && plan == QueryPlan::narrowed)
    for (const auto& w : words)
      if (indexable_word(w)) indexed.push_back(w);

  std::vector<Row> rows;
  {
    auto conn = db.reader();
    const std::string sql = full_text
                                ? std::string(plan == QueryPlan::narrowed ? kFullTextPageSql : kFullTextSql)
                                : substring_sql(words.size(), !indexed.empty(), plan);
    auto st = conn->prepare(sql);
    if (!st) return fail(st.error().message);
    QTRY_VOID(bind_query(*st, full_text, words, indexed, page_size, offset));
    const bool page_first = full_text && plan == QueryPlan::narrowed;
    auto got = st->map([&](const sqlite::Row& r) { return read_row(r, page_first); });
    if (!got) return fail(got.error().message);
    rows = std::move(*got);
    if (page_first) QTRY_VOID(fill_page_snippets(*conn, rows, words, page_size));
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

Result<MessageSearchPage> search_messages(HistoryServices& services, std::string query,
                                          std::optional<std::uint32_t> limit,
                                          std::optional<std::uint32_t> offset) {
  if (!services.db) return fail(std::string("the session history is not open"));
  std::shared_ptr<db::Db> db = services.db;
  return query_messages(*db, query, limit, offset);
}

}  // namespace quilm::history::search
