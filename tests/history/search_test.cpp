// Message search: the index pass over real transcripts (stamps, updates, deletions, failures, the
// refresh flags), the query's routing, paging and snippets, hostile input, and the FTS index
// checked by the sqlite3 program.

#include "history/search.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "core/sqlite.h"
#include "core/text.h"
#include "history/search/doclists.h"
#include "history_fixture.h"
#include "platform/process.h"
#include "settings/db.h"
#include "support/wait.h"

namespace quilm::history::search {
namespace {

namespace stdfs = std::filesystem;

using Parts = std::vector<SnippetPart>;
SnippetPart U(std::string t) { return {std::move(t), false}; }
SnippetPart M(std::string t) { return {std::move(t), true}; }

class SearchTest : public history::testing::HistoryTest {
 protected:
  // A Claude transcript whose messages alternate user/assistant with these texts, indexed as a
  // session row with the file's stat (as the scanner writes it).
  stdfs::path session(std::string id, const std::vector<std::string>& texts, std::int64_t updated = 1,
                      std::string workspace = "/w") {
    stdfs::path p = home_path() / "t" / (id + ".jsonl");
    std::string body;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Json line =
          i % 2 == 0
              ? Json::object({{"type", "user"},
                              {"timestamp", "2025-01-01T00:00:00Z"},
                              {"message", Json::object({{"content", texts[i]}})}})
              : Json::object({{"type", "assistant"},
                              {"message",
                               Json::object({{"content", Json::array({Json::object(
                                                             {{"type", "text"}, {"text", texts[i]}})})}})}});
      body += line.dump() + "\n";
    }
    write(p, body);
    sql("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, "
        "title, "
        "preview, created_at, updated_at, message_count) VALUES('claude', ?1, ?2, ?3, ?4, 1, ?1, '', 1, ?5, "
        "?6) "
        "ON CONFLICT(engine, session_id) DO UPDATE SET file_size=excluded.file_size, "
        "message_count=excluded.message_count",
        id, workspace, p.string(), static_cast<std::int64_t>(body.size()), updated,
        static_cast<std::int64_t>(texts.size()));
    return p;
  }
  std::int64_t pass() {
    auto n = index_pending(*db);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }
  MessageSearchPage find(std::string_view q, std::optional<std::uint32_t> limit = std::nullopt,
                         std::optional<std::uint32_t> offset = std::nullopt) {
    auto r = query_messages(*db, q, limit, offset);
    EXPECT_TRUE(r) << q << ": " << r.error();
    return r ? *r : MessageSearchPage{};
  }
  std::vector<std::string> sessions_of(const MessageSearchPage& p) {
    std::vector<std::string> out;
    for (const auto& h : p.hits) out.push_back(h.session_id);
    return out;
  }
  // The narrowed plan's pages of `q` from offset 0 to `until`, `limit` hits each, equal the
  // statement's.
  void same_pages_as_written(std::string_view q, std::uint32_t limit, std::uint32_t until) {
    SCOPED_TRACE(q);
    for (std::uint32_t offset = 0; offset < until; offset += limit) {
      auto narrowed = query_messages(*db, q, limit, offset);
      auto written = query_messages(*db, q, limit, offset, QueryPlan::as_written);
      ASSERT_TRUE(narrowed && written);
      EXPECT_EQ(narrowed->hits, written->hits) << "offset " << offset;
      EXPECT_EQ(narrowed->has_more, written->has_more) << "offset " << offset;
    }
  }
  // What the index holds: every message row with its id, every stamp, and the ids each word's
  // phrase query matches; the index passes FTS5's own check.
  std::vector<std::string> index_state(const std::vector<std::string>& words) {
    std::vector<std::string> out = {
        scalar<std::string>(
            "SELECT COALESCE(group_concat(id || '|' || session_id || '|' || seq || '|' || role "
            "|| '|' || text || '|' || COALESCE(ts_ms, 'none'), char(10)), '') FROM (SELECT * "
            "FROM session_messages ORDER BY id)"),
        scalar<std::string>("SELECT group_concat(session_id || ' ' || version || ' ' || file_size, ',') FROM "
                            "(SELECT * FROM fts_state ORDER BY session_id)")};
    for (const std::string& w : words)
      out.push_back(scalar<std::string>(
          "SELECT COALESCE(group_concat(rowid, ','), '') FROM (SELECT rowid FROM messages_fts WHERE "
          "messages_fts MATCH ?1 ORDER BY rowid)",
          "\"" + w + "\""));
    sql("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
    return out;
  }
  std::string version(std::string_view id) {
    return scalar<std::string>("SELECT version FROM fts_state WHERE session_id=?1", id);
  }
};

using V = std::vector<std::string>;

TEST_F(SearchTest, IndexesQueriesAndRoutes) {
  session("s1", {"please index this repository", "the ab index is built"}, 10);
  session("s2", {"nothing to see", "abc index of words"}, 20);
  sql("INSERT INTO workspaces(id, path, name) VALUES('w1', '/w', 'Work')");
  EXPECT_EQ(count_pending(*db).value(), 2);
  EXPECT_EQ(pass(), 2);
  EXPECT_EQ(count_pending(*db).value(), 0);
  EXPECT_EQ(pass(), 0);  // nothing pending: nothing parsed

  // Every word of three characters or more: the full-text query, best rank per session.
  auto full = find("abc index");
  ASSERT_EQ(sessions_of(full), V{"s2"});
  EXPECT_EQ(full.hits[0].role, "assistant");
  EXPECT_EQ(full.hits[0].workspace_name, "Work");
  EXPECT_EQ(full.hits[0].updated_at, 20);
  EXPECT_EQ(full.hits[0].snippet, (Parts{M("abc"), U(" "), M("index"), U(" of words")}));
  EXPECT_EQ(full.total_messages, 4);
  EXPECT_EQ(full.pending, 0);

  // A word of two characters: the substring query for every word, newest session first.
  auto sub = find("ab index");
  EXPECT_EQ(sessions_of(sub), (V{"s2", "s1"}));
  EXPECT_EQ(sub.hits[1].snippet, (Parts{U("the "), M("ab"), U(" "), M("index"), U(" is built")}));

  // The record as the front end reads it.
  Json j = full;
  EXPECT_EQ(j.dump().substr(0, 60), R"({"hits":[{"engine":"claude","sessionId":"s2","workspacePath")");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"hits", "hasMore", "pending", "elapsedUs", "totalMessages"}));
}

TEST_F(SearchTest, BlankQueryAndPageSizes) {
  for (int i = 0; i < 21; ++i) session(fmt::format("s{:02}", i), {fmt::format("common word {}", i)}, 100 + i);
  session("late", {"no match here"});
  auto blank = find(" \t\u3000 ");
  EXPECT_TRUE(blank.hits.empty());
  EXPECT_FALSE(blank.has_more);
  EXPECT_EQ(blank.elapsed_us, 0u);
  EXPECT_EQ(blank.pending, 22);
  EXPECT_EQ(blank.total_messages, 0);
  pass();

  struct Case {
    std::optional<std::uint32_t> limit, offset;
    std::size_t hits;
    bool more;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 20, true},  // 21 sessions: 20 and more
      {std::nullopt, 1, 20, false},            // 20 left: exactly a page, no more
      {0, std::nullopt, 1, true},
      {500, std::nullopt, 21, false},  // at most 100
      {5, 20, 1, false},
  };
  for (const auto& word : {"common", "co"}) {  // both routes page alike
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} limit {} offset {}", word, c.limit.value_or(999), c.offset.value_or(999)));
      auto p = find(word, c.limit, c.offset);
      EXPECT_EQ(p.hits.size(), c.hits);
      EXPECT_EQ(p.has_more, c.more);
    }
    // The substring route has no rank: newest first.
    if (std::string_view(word) == "co") {
      EXPECT_EQ(find(word).hits.front().session_id, "s20");
    }
  }
}

TEST_F(SearchTest, LiteralCharactersAndChinese) {
  session("quote", {R"(he said "hi" to say"hi"there)"});
  session("pct", {"a rise of 5% today"});
  session("five", {"a rise of 55 today"});
  session("under", {"name a_b here"});
  session("plain", {"name ab here"});
  session("zh", {"我们今天讨论消息搜索的实现方式"});
  pass();
  struct Case {
    std::string query;
    V sessions;
  };
  const std::vector<Case> cases = {
      {R"(say"hi"there)", {"quote"}},  // a doubled quote inside the phrase
      {"5%", {"pct"}},
      {"a_", {"under"}},
      {"_b", {"under"}},
      {"消息搜", {"zh"}},       // three characters inside a longer run
      {"搜索 实现", {"zh"}},    // two-character words: the substring query
      {"今天讨论 不存在", {}},  // every word must occur
      {"讨论 不存", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(sessions_of(find(c.query)), c.sessions);
  }
}

TEST_F(SearchTest, HostileQueriesAreOnlyEverParameters) {
  session("h", {R"(NEAR( "quoted" * col:x OR y)", "plain text"});
  pass();
  // FTS5 syntax and LIKE wildcards are searched for as text.
  for (std::string q :
       {"NEAR(", "\"quoted\"", "col:x", "OR", "*", "\"", "%", "_", "NEAR( OR", "x' OR '1'='1"}) {
    SCOPED_TRACE(q);
    auto r = query_messages(*db, q, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    bool expect_hit = q != "x' OR '1'='1" && q != "%" && q != "_";
    EXPECT_EQ(!r->hits.empty(), expect_hit);
  }
  std::string nul("te\0xt", 5);
  // FTS5 reads its expression as a C string: an embedded NUL is the database's error, no crash.
  auto with_nul = query_messages(*db, nul, std::nullopt, std::nullopt);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), "unterminated string");
  EXPECT_TRUE(query_messages(*db, std::string("a\0", 2), std::nullopt, std::nullopt));  // the substring route
  // Long input (kept to 16 KB here: the sanitizer's realloc makes SQLite's growth of a long
  // phrase quadratic; an optimised build answers a 100 KB word in well under a second).
  auto long_word = query_messages(*db, std::string(16 * 1024, 'x'), std::nullopt, std::nullopt);
  EXPECT_TRUE(long_word) << long_word.error();
  // Too many words for the substring statement: the database's error, not a crash.
  std::string many;
  for (int i = 0; i < 40000; ++i) many += "ab ";
  auto refused = query_messages(*db, many, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Expression tree is too large (maximum depth 1000)");
  std::string long_words;
  for (int i = 0; i < 2000; ++i) long_words += "abc ";
  auto phrases = query_messages(*db, long_words, std::nullopt, std::nullopt);
  EXPECT_TRUE(phrases) << phrases.error();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), 2);  // nothing changed
}

TEST(SearchSnippets, SubstringWindows) {
  struct Case {
    const char* name;
    std::string text;
    V words;
    Parts parts;
  };
  const std::string pad60(60, 'x'), pad61(61, 'x');
  const std::vector<Case> cases = {
      {"match at 60: no leading mark", pad60 + "hit" + "yy", {"hi"}, {U(pad60), M("hi"), U("tyy")}},
      {"match at 61: leading mark, window from 1",
       pad61 + "hit",
       {"hi"},
       {U("…"), U(std::string(60, 'x')), M("hi"), U("t")}},
      {"trailing mark past l + 120",
       "hi" + std::string(130, 'z'),
       {"hi"},
       {M("hi"), U(std::string(118, 'z')), U("…")}},
      {"overlap: the later range is skipped", "abcd", {"ab", "bcd"}, {M("ab"), U("cd")}},
      {"adjacent matches merge", "abab", {"ab"}, {M("abab")}},
      {"case folded, original kept", "Say HELLO", {"hello"}, {U("Say "), M("HELLO")}},
      {"no word occurs: the first 120", std::string(130, 'q'), {"zz"}, {U(std::string(120, 'q'))}},
      {"empty text", "", {"a"}, {}},
      {"characters, not bytes",
       "日本語の" + std::string(70, 'x') + "検索",
       {"検索"},
       {U("…"), U(std::string(60, 'x')), M("検索")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(substring_snippet(c.text, c.words), c.parts);
  }
}

TEST(SearchSnippets, MarkedRunsAndWords) {
  EXPECT_EQ(marked_snippet("a\x01"
                           "b\x02"
                           "c\x01\x02"),
            (Parts{U("a"), M("b"), U("c")}));
  EXPECT_EQ(marked_snippet("\x01x\x02\x01y\x02"), (Parts{M("x"), M("y")}));  // never merged
  EXPECT_EQ(query_words(" a\u3000b\t\nc  "), (V{"a", "b", "c"}));
}

TEST_F(SearchTest, UpdatesDeletionsAndTheFtsIntegrity) {
  session("s1", {"alpha message one", "beta message two", "gamma message three"});
  pass();
  const auto first_id = scalar("SELECT id FROM session_messages WHERE seq=1");
  // The second message changes, the third goes, the first stays untouched (same row id).
  session("s1", {"alpha message one", "delta message two"});
  sql("UPDATE sessions SET file_mtime_ms = 2 WHERE session_id='s1'");
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), 2);
  EXPECT_TRUE(find("gamma").hits.empty());
  EXPECT_TRUE(find("beta").hits.empty());
  EXPECT_EQ(sessions_of(find("delta")), V{"s1"});
  EXPECT_EQ(scalar("SELECT id FROM session_messages WHERE seq=1"), first_id);

  // A message emptied to white space leaves the index.
  session("s1", {"   ", "delta message two"});
  sql("UPDATE sessions SET file_mtime_ms = 3 WHERE session_id='s1'");
  pass();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), 1);
  EXPECT_TRUE(find("alpha").hits.empty());

  // Deleting the session row takes its index rows with it.
  session("s2", {"epsilon words"});
  pass();
  sql("DELETE FROM sessions WHERE session_id='s2'");
  EXPECT_TRUE(find("epsilon").hits.empty());

  if (!stdfs::exists("/usr/bin/sqlite3"))
    GTEST_SKIP() << "sqlite3 is not installed (scripts/setup installs it)";
  (void)db->wal_checkpoint();
  platform::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/sqlite3", (app_home() / "app.db").string(),
                "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check');"};
  auto out = platform::run_captured(spawn);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->err.data;
  EXPECT_EQ(out->out.data + out->err.data, "");
}

// A pass over many transcripts loads the index with FTS5's bulk settings and puts the usual ones
// back after it, and a pass finding settings that a pass cut short left behind puts them back too:
// either way every session is indexed, the index is whole, and every page is the statement's.
std::atomic<bool> g_bulk_seen{false};
std::string g_bulk_db;

TEST_F(SearchTest, ABulkLoadLeavesTheUsualSettingsAndTheSameAnswers) {
  auto settings = [&] {
    return scalar<std::string>(
        "SELECT COALESCE(group_concat(k || '=' || v, ' '), '') FROM (SELECT k, v FROM messages_fts_config "
        "WHERE k IN ('automerge', 'crisismerge', 'hashsize') ORDER BY k)");
  };
  const std::string usual = "automerge=4 crisismerge=16 hashsize=1048576";
  auto answers_as_written = [&] {
    for (const char* q : {"alpha", "beta gamma", "words", "message", "ab", "a word", "missing"})
      same_pages_as_written(q, 3, 42);
  };
  auto fts_whole = [&] {
    if (!stdfs::exists("/usr/bin/sqlite3")) return;
    (void)db->wal_checkpoint();
    platform::SpawnOptions spawn;
    spawn.argv = {
        "/usr/bin/sqlite3", (app_home() / "app.db").string(),
        "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check'); PRAGMA integrity_check;"};
    auto out = platform::run_captured(spawn);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->err.data;
    EXPECT_EQ(out->out.data + out->err.data, "ok\n");
  };
  std::mt19937 rng(3);
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "words", "message", "ab", "word"};
  auto texts = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string t;
      for (int k = 0; k < 4; ++k) t += vocabulary[rng() % vocabulary.size()] + " ";
      out.push_back(t + std::to_string(rng() % 1000));
    }
    return out;
  };
  for (int s = 0; s < 40; ++s) session("s" + std::to_string(s), texts(1 + s % 5), s);

  const std::int64_t was = bulk_load_bytes.exchange(1);
  g_bulk_db = (app_home() / "app.db").string();
  after_parse_hook = [](const PendingSession&) {
    auto c = sqlite::Connection::open(g_bulk_db);
    if (!c) return;
    auto v = c->query_row("SELECT v FROM messages_fts_config WHERE k = 'automerge'",
                          [](const sqlite::Row& r) { return r.i64(0); });
    if (v && *v == 16) g_bulk_seen = true;
  };
  EXPECT_EQ(pass(), 40);
  after_parse_hook = nullptr;
  bulk_load_bytes = was;
  EXPECT_TRUE(g_bulk_seen.load());
  EXPECT_EQ(settings(), usual);
  // The writer's own settings for the load are put back too.
  for (auto [pragma, value] : {std::pair{"PRAGMA wal_autocheckpoint", 1000}, {"PRAGMA cache_size", -2000}}) {
    auto conn = db->writer();
    auto v = conn->query_row(pragma, [](const sqlite::Row& r) { return r.i64(0); });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, value) << pragma;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fts_state WHERE version = '1'"), 40);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), 120);
  answers_as_written();
  fts_whole();

  // As a bulk pass cut short leaves them; the next pass, however small, puts them back.
  sql("INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', 16)");
  sql("INSERT INTO messages_fts(messages_fts, rank) VALUES('hashsize', 16777216)");
  session("s40", texts(3), 40);
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(settings(), usual);
  answers_as_written();
  fts_whole();
}

TEST_F(SearchTest, EmptyFailedAndMovedSessions) {
  // A row counting no messages: its old rows go, it is stamped, its file is never opened.
  session("zero", {"stale words here"});
  pass();
  sql("UPDATE sessions SET message_count=0, file_path='/nonexistent/zero.jsonl', file_size=9 WHERE "
      "session_id='zero'");
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(version("zero"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages WHERE session_id='zero'"), 0);

  // A transcript that cannot be parsed: stamped failed, old rows kept, not retried until it moves.
  auto path = session("bad", {"kept words"});
  pass();
  stdfs::remove(path);
  sql("UPDATE sessions SET file_size = 77 WHERE session_id='bad'");
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(version("bad"), "failed:1");
  EXPECT_EQ(sessions_of(find("kept")), V{"bad"});
  EXPECT_EQ(count_pending(*db).value(), 0);
  session("bad", {"fresh words"});
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(version("bad"), "1");
  EXPECT_EQ(sessions_of(find("fresh")), V{"bad"});
}

std::atomic<int> g_parses{0};
std::shared_ptr<db::Db> g_db;

TEST_F(SearchTest, RequestsDuringAPassCauseExactlyOneMore) {
  session("s1", {"some words"});
  g_parses = 0;
  g_db = db;
  // During the first pass's parse: three requests, and the session moves, so it stays pending.
  after_parse_hook = +[](const PendingSession&) {
    if (g_parses.fetch_add(1) == 0) {
      auto conn = g_db->writer();
      (void)conn->execute("UPDATE sessions SET file_mtime_ms = file_mtime_ms + 1");
      for (int i = 0; i < 3; ++i) refresh_index(g_db);
    }
  };
  refresh_index(db);
  quilm::testing::wait_until([] { return !REFRESH_RUNNING.load(); }, std::chrono::seconds(60));
  after_parse_hook = nullptr;
  g_db.reset();
  ASSERT_FALSE(REFRESH_RUNNING.load());
  EXPECT_EQ(g_parses.load(), 2);  // the first pass and exactly one more
  EXPECT_EQ(version("s1"), "1");
}

TEST_F(SearchTest, AMovedOrReFramedSessionIsNotWritten) {
  session("s1", {"first words"});
  g_db = db;
  // The scanner rewrites the row while the pass parses: the parse's result is dropped.
  after_parse_hook = +[](const PendingSession&) {
    auto conn = g_db->writer();
    (void)conn->execute("UPDATE sessions SET file_mtime_ms = 99");
  };
  EXPECT_EQ(pass(), 0);
  // A frame accepted while the pass parses: dropped too.
  after_parse_hook = +[](const PendingSession& row) {
    auto conn = g_db->writer();
    (void)conn->execute(
        "INSERT OR IGNORE INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES(?1, ?2, 'ff')",
        row.engine, row.session_id);
  };
  EXPECT_EQ(pass(), 0);
  after_parse_hook = nullptr;
  g_db.reset();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), 0);
  EXPECT_EQ(pass(), 1);
}

// Sessions parsed ahead are written several to one transaction: what happens to one of them (a
// database error, a parse failure, a file that moved meanwhile) is that session's alone.
TEST_F(SearchTest, EachSessionOfOneWriteStandsAlone) {
  for (int s = 0; s < 6; ++s) session("s" + std::to_string(s), {"plain words " + std::to_string(s)});
  session("s2", {"the boom message"});
  auto broken = session("s3", {"unreadable later"});
  pass();
  ASSERT_EQ(count_pending(*db).value(), 0);
  for (int s = 0; s < 6; ++s)
    sql("UPDATE sessions SET file_mtime_ms = 5 WHERE session_id=?1", "s" + std::to_string(s));
  session("s0", {"fresh words zero"});
  session("s2", {"the boom message", "another boom"});
  stdfs::remove(broken);
  sql("CREATE TRIGGER boom BEFORE INSERT ON session_messages WHEN new.text LIKE '%boom%' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  g_db = db;
  after_parse_hook = +[](const PendingSession& row) {
    if (row.session_id == "s4")
      (void)g_db->writer()->execute("UPDATE sessions SET file_mtime_ms = 6 WHERE session_id='s4'");
  };
  ::testing::internal::CaptureStderr();
  const auto n = pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  after_parse_hook = nullptr;
  g_db.reset();
  EXPECT_EQ(n, 3);  // s0, s1, s5
  EXPECT_NE(err.find("[search] indexing claude/s2 failed: boom refused"), std::string::npos) << err;
  EXPECT_NE(err.find("failed (stamped, retried on change)"), std::string::npos) << err;
  EXPECT_EQ(version("s3"), "failed:1");
  EXPECT_EQ(sessions_of(find("unreadable")), V{"s3"});  // its rows stay
  EXPECT_EQ(sessions_of(find("fresh")), V{"s0"});
  EXPECT_EQ(sessions_of(find("another")), V{});  // nothing of s2 was written
  EXPECT_EQ(sessions_of(find("the boom")), V{"s2"});
  EXPECT_EQ(count_pending(*db).value(), 2);  // s2 (failed to write) and s4 (moved)
  sql("DROP TRIGGER boom");
  EXPECT_EQ(pass(), 2);
  EXPECT_EQ(sessions_of(find("another")), V{"s2"});
  EXPECT_EQ(count_pending(*db).value(), 0);
}

// The pass upserts a session's messages many at a time, from a temporary table: over rounds of
// changes (new sessions, texts changed, emptied to white space or gone, sessions of several batches
// growing and shrinking, unchanged sessions passed again) it leaves the rows, ids, stamps and index
// entries that one upsert per message, the statement as written, leaves.
TEST_F(SearchTest, ManyMessagesAtOnceLeaveWhatOneUpsertPerMessageLeaves) {
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "delta", "消息", "ab", "x_y"};
  std::mt19937 rng(5);
  auto text = [&](std::size_t words) {
    std::string t;
    for (std::size_t k = 0; k < words; ++k) t += vocabulary[rng() % vocabulary.size()] + " ";
    return t + std::to_string(rng() % 100);
  };
  // Each round: every session's texts; s5's make several batches.
  using Round = std::vector<std::pair<std::string, std::vector<std::string>>>;
  std::vector<Round> rounds(4);
  std::vector<std::vector<std::string>> now(6);
  for (Round& round : rounds) {
    for (std::size_t s = 0; s < now.size(); ++s) {
      auto& texts = now[s];
      if (texts.empty() || rng() % 3 == 0) {
        texts.clear();
        const std::size_t n = s == 5 ? 600 : 1 + rng() % 8;
        // One message of s5 is larger than a batch: it goes in on its own, between two batches.
        for (std::size_t i = 0; i < n; ++i)
          texts.push_back(text(s != 5 ? 3 : i == 300 ? 200000 : 1 + rng() % 2000));
      } else {
        for (auto& t : texts)
          if (rng() % 4 == 0) t = rng() % 3 == 0 ? " \t " : text(3);
        texts.resize(texts.size() - rng() % std::min<std::size_t>(texts.size(), 3));
      }
      round.emplace_back("s" + std::to_string(s), texts);
    }
  }
  std::int64_t largest = 0;  // bytes of texts of the largest session
  auto run = [&] {
    std::vector<std::vector<std::string>> states;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      for (const auto& [id, texts] : rounds[r]) session(id, texts);
      sql("UPDATE sessions SET file_mtime_ms = ?1", static_cast<std::int64_t>(r + 2));
      EXPECT_EQ(pass(), static_cast<std::int64_t>(rounds[r].size()));
      states.push_back(index_state(vocabulary));
      largest =
          std::max(largest, scalar("SELECT SUM(length(text)) FROM session_messages WHERE session_id = 's5'"));
    }
    return states;
  };
  const auto batched = run();
  EXPECT_GT(largest, 2 << 20);
  auto other = db::Db::open(home_path() / "as-written.db");
  ASSERT_TRUE(other) << other.error();
  db = *other;
  write_as_written = true;
  const auto as_written = run();
  write_as_written = false;
  ASSERT_EQ(batched.size(), as_written.size());
  for (std::size_t r = 0; r < batched.size(); ++r) EXPECT_EQ(batched[r], as_written[r]) << "round " << r;
}

// A bulk pass killed while it writes: what it committed stays, whole, the rest is pending, and
// the next pass completes the index with the same rows, ids and entries as a pass never cut short,
// and puts the usual settings back.
std::atomic<int> g_killed_parses{0};

TEST_F(SearchTest, APassKilledMidWayIsCompletedByTheNext) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "消息"};
  std::mt19937 rng(9);
  std::vector<std::vector<std::string>> texts(30);
  for (auto& t : texts)
    for (std::size_t i = 0, n = 2 + rng() % 40; i < n; ++i)
      t.push_back(words[rng() % words.size()] + " " + words[rng() % words.size()] + std::to_string(i));
  for (std::size_t s = 0; s < texts.size(); ++s) session("s" + std::to_string(s), texts[s]);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connections of the child's own; from its fifteenth parse on, the parse of a session added
    // after the fourteenth waits until ten sessions are committed and kills the process, whatever
    // the writer is doing then. (The pass takes the sessions in the order they were added, and the
    // parses may end in any order: a parse of one of the first ten held here would hold the writer
    // before it commits ten.)
    auto own = db::Db::open(app_home() / "app.db");
    if (!own) ::_exit(2);
    g_bulk_db = (app_home() / "app.db").string();
    bulk_load_bytes = 1;
    after_parse_hook = [](const PendingSession& row) {
      if (g_killed_parses.fetch_add(1) < 14 || std::stoi(row.session_id.substr(1)) < 14) return;
      auto c = sqlite::Connection::open(g_bulk_db);
      quilm::testing::wait_until([&] {
        auto n =
            c->query_row("SELECT COUNT(*) FROM fts_state", [](const sqlite::Row& r) { return r.i64(0); });
        return n && *n >= 10;
      });
      ::raise(SIGKILL);
    };
    (void)index_pending(**own);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const auto pending = count_pending(*db).value();
  EXPECT_GT(pending, 0);
  EXPECT_LE(pending, 20);
  // Each stamped session has all its rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fts_state f WHERE (SELECT COUNT(*) FROM session_messages m WHERE "
                   "m.session_id = f.session_id) != (SELECT message_count FROM sessions s WHERE s.session_id "
                   "= f.session_id)"),
            0);
  (void)index_state(words);  // whole
  EXPECT_EQ(pass(), pending);
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(v, ' ') FROM (SELECT v FROM messages_fts_config WHERE k "
                                "IN ('automerge', 'crisismerge', 'hashsize') ORDER BY k)"),
            "4 16 1048576");
  const auto completed = index_state(words);

  auto other = db::Db::open(home_path() / "uninterrupted.db");
  ASSERT_TRUE(other) << other.error();
  db = *other;
  for (std::size_t s = 0; s < texts.size(); ++s) session("s" + std::to_string(s), texts[s]);
  EXPECT_EQ(pass(), static_cast<std::int64_t>(texts.size()));
  EXPECT_EQ(completed, index_state(words));
}

// totalMessages and pending are counted again only after another connection committed: they
// follow every change, by the pass or by anyone else, and a database opened again counts afresh.
TEST_F(SearchTest, TheCountsFollowEveryCommit) {
  auto counts = [&] {
    auto p = find("zzz");
    return std::pair{p.total_messages, p.pending};
  };
  using C = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(counts(), (C{0, 0}));
  session("s1", {"one", "two", "three"});
  EXPECT_EQ(counts(), (C{0, 1}));
  pass();
  EXPECT_EQ(counts(), (C{3, 0}));
  EXPECT_EQ(counts(), (C{3, 0}));
  sql("DELETE FROM session_messages WHERE seq = 2");
  EXPECT_EQ(counts(), (C{2, 0}));
  {
    // Another process's commit.
    auto other = sqlite::Connection::open((app_home() / "app.db").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        other->exec("INSERT INTO session_messages(engine, session_id, seq, role, text) "
                    "VALUES('claude', 's1', 9, 'user', 'nine'); UPDATE sessions SET file_size = 1"));
  }
  EXPECT_EQ(counts(), (C{3, 1}));
  auto written = query_messages(*db, "zzz", std::nullopt, std::nullopt, QueryPlan::as_written);
  EXPECT_EQ((C{written->total_messages, written->pending}), (C{3, 1}));
  sql("DELETE FROM sessions");
  EXPECT_EQ(counts(), (C{0, 0}));
  session("s2", {"a", "b"});
  pass();
  EXPECT_EQ(counts(), (C{2, 0}));
  db.reset();
  services.db.reset();  // the connections close
  {
    auto other = sqlite::Connection::open((app_home() / "app.db").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("DELETE FROM session_messages WHERE seq = 1; UPDATE sessions SET file_size = 1"));
  }
  ASSERT_NO_FATAL_FAILURE(quilm::testing::open_app_db(db));
  services.db = db;
  EXPECT_EQ(counts(), (C{1, 1}));
}

TEST_F(SearchTest, ASearchAnswersWhileTheWriterHoldsATransaction) {
  session("s1", {"searchable words"});
  pass();
  auto writer = db->writer();
  ASSERT_TRUE(
      writer->exec("BEGIN IMMEDIATE; INSERT INTO session_messages(engine, session_id, seq, role, text) "
                   "VALUES('claude', 's1', 99, 'user', 'uncommitted words');"));
  auto p = query_messages(*db, "words", std::nullopt, std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->total_messages, 1);  // the reader sees the last commit
  ASSERT_TRUE(writer->exec("ROLLBACK"));
}

// Both queries' narrowed plans (the full-text page ranked and paged outside the statement, a query
// of one phrase scored from its instance and token counts, the page's snippets made from its texts
// alone in a table of their own; the substring query narrowed by the trigram index, or walked
// session by session when no word can be looked up there, or scanned in ranges on several
// connections with a byte search in place of LIKE) against the statements as written, over
// a generated corpus and queries of long words and of short and long words mixed: every page of
// every query equal (hits, their order, roles and snippets, hasMore, the counts). The texts use a
// small alphabet so that words recur in many messages and sessions and many scores tie, with ASCII
// case changes (LIKE folds them), non-ASCII letters whose case it does not fold and that the index
// folds, the Kelvin sign (which the index folds to an ASCII letter), "%" and "_", "\"", Chinese and
// a NUL (where the index stops reading a text). Words repeat their trigrams ("abab", "zzzz"), and
// some words' trigrams all occur but never together in one message ("qwerty"). An index entry
// without its message (counted by bm25, joined by nothing) and messages of a session whose row is
// gone are in the corpus too.
TEST_F(SearchTest, TheNarrowedPlansAnswerAsTheStatementsAsWritten) {
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {
      "ab",   "Ab",       "abc", "ABC", "bca", "x_y", "5%", "ÄÖ",     "äö",   "消息",
      "搜索", "消息搜索", "zz",  " ",   " ",   " ",   " ",  "\u212A", "a\"b", std::string("ab\0abc", 6),
      "aaa"};
  auto text = [&] {
    std::string t;
    const int n = 3 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
    return t;
  };
  for (int s = 0; s < 60; ++s) {
    std::vector<std::string> texts;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) texts.push_back(text());
    session("s" + std::to_string(s), texts, 1000 + s % 7);
  }
  session("apart", {"qwer xx", "erty yy", "qwe rty", "QWERT", std::string("qwer erty\0qwerty", 16)}, 1003);
  // Sessions without an update time sort after every dated one in both plans.
  sql("UPDATE sessions SET updated_at = NULL WHERE session_id IN ('s3', 's17', 's40')");
  pass();
  // Newer segments over the first: texts changed in place (a delete and an insert of one rowid),
  // some losing the words they began with, and rows deleted.
  sql("UPDATE session_messages SET text = text || ' abcab aaaa' WHERE id % 5 = 0");
  sql("UPDATE session_messages SET text = substr(text, 4) WHERE id % 7 = 3");
  sql("DELETE FROM session_messages WHERE id % 9 = 0");
  sql("INSERT INTO messages_fts(rowid, text) VALUES(1000000, 'abcabc ABC 消息搜索 zzz cab qwerty')");
  sql("PRAGMA foreign_keys = OFF");
  sql("DELETE FROM sessions WHERE session_id = 's5'");
  sql("PRAGMA foreign_keys = ON");
  ASSERT_GT(scalar("SELECT COUNT(*) FROM session_messages WHERE session_id = 's5'"), 0);
  ASSERT_GT(scalar("SELECT COUNT(*) FROM session_messages WHERE instr(CAST(text AS BLOB), x'00') > 0"), 0);
  const std::vector<std::string> words = {
      "ab",   "b",      "abc",    "ABC",      "bcab", "x_y",       "5%",     "_y",       "äö",       "ÄÖ",
      "äöa",  "消息",   "消息搜", "息搜索",   "zz",   "zzz",       "a\"b",   "cab",      "abab",     "ABCab",
      "zzzz", "abcabc", "äöäö",   "ÄÖäöab",   "kabc", "\u212Aabc", "bab\"b", "消息搜索", "息搜索消", "qwerty",
      "wert", "QWER",   "ertyy",  "bcaabcab", "abcb", "bcbc",      "aaaa",   "aaaaa",    "aaaaaa",   "abcab"};
  // Every word of up to 18 characters goes through the page reader, however short its lists.
  const std::int64_t was = doclists::least_read_pages.exchange(0);
  std::size_t compared = 0, full_text = 0;
  for (int q = 0; q < 160; ++q) {
    std::string query = words[rng() % words.size()];
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) query += " " + words[rng() % words.size()];
    SCOPED_TRACE(query);
    const std::uint32_t limit = 2 + static_cast<std::uint32_t>(rng() % 7);
    for (std::uint32_t offset = 0;; offset += limit) {
      auto narrowed = query_messages(*db, query, limit, offset, QueryPlan::narrowed);
      auto scanning = query_messages(*db, query, limit, offset, QueryPlan::scanning);
      auto through = query_messages(*db, query, limit, offset, QueryPlan::through_fts5);
      auto written = query_messages(*db, query, limit, offset, QueryPlan::as_written);
      ASSERT_TRUE(narrowed && scanning && through && written);
      ASSERT_EQ(narrowed->hits, written->hits) << "offset " << offset;
      ASSERT_EQ(narrowed->has_more, written->has_more) << "offset " << offset;
      ASSERT_EQ(through->hits, written->hits) << "offset " << offset;
      ASSERT_EQ(through->has_more, written->has_more) << "offset " << offset;
      ASSERT_EQ(scanning->hits, written->hits) << "offset " << offset;
      ASSERT_EQ(scanning->has_more, written->has_more) << "offset " << offset;
      ASSERT_EQ(narrowed->total_messages, written->total_messages);
      ASSERT_EQ(narrowed->pending, written->pending);
      compared += narrowed->hits.size();
      const auto w = query_words(query);
      if (std::all_of(w.begin(), w.end(),
                      [](const std::string& x) { return text::count_code_points(x) >= 3; }))
        full_text += narrowed->hits.size();
      if (!narrowed->has_more) break;
    }
  }
  doclists::least_read_pages = was;
  EXPECT_GT(compared, 500u);  // the queries found something to compare
  EXPECT_GT(full_text, 100u);
}

// Gathers what the page reader streams to it.
struct Gathered final : doclists::RowSink {
  doclists::Totals totals;
  std::vector<std::pair<std::int64_t, std::uint32_t>> seen;
  void start(const doclists::Totals& t) override { totals = t; }
  void rows(const std::int64_t* id, const std::uint32_t* count, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) seen.emplace_back(id[i], count[i]);
  }
};

// The full-text plan reads a word's rows off the index's pages: one token's counted off its list, a
// phrase of several (a word of four characters or more) from its tokens' positions, tokens that
// overlap themselves ("aaaa") too. Against what the texts hold (every place, overlapping ones too,
// where the word starts, ASCII case folded) and against FTS5's own matches: over several segments, after rows
// were changed in place, deleted and their session dropped, with doclists and position lists that run over
// many leaves, decoded alone and in stretches on other connections, during an incremental merge and after a
// full one; and every page of the narrowed plan is the statement's.
TEST_F(SearchTest, ThePageReaderFindsWhatTheTextsHold) {
  sql("INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', 0)");
  std::mt19937 rng(7);
  const std::vector<std::string> vocabulary = {"alpha", "Beta", "gamma", "abab", "ab",    "ba",
                                               "the",   "THE",  "x",     "aaa",  "aaaaaa"};
  auto texts = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string t;
      for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k)
        t += vocabulary[rng() % vocabulary.size()] + " ";
      out.push_back(t);
    }
    return out;
  };
  // A position list over several leaves, and a text that holds a word thousands of times.
  std::string longest;
  while (longest.size() < 30000) longest += "abab the ";
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 8; ++k) {
      auto t = texts(60 + static_cast<int>(rng() % 60));
      if (k == 0 && round == 2) t.push_back(longest);
      session("r" + std::to_string(round) + "s" + std::to_string(k), t, round * 10 + k);
    }
    pass();
    // Changes in place (a delete and an insert of one rowid in a newer segment) and deletions.
    if (round >= 1) {
      sql("UPDATE session_messages SET text = text || ' gamma the' WHERE id % 7 = ?1", std::int64_t{round});
      sql("DELETE FROM session_messages WHERE id % 11 = ?1", std::int64_t{round});
    }
  }
  sql("DELETE FROM sessions WHERE session_id = 'r1s3'");

  std::vector<std::unique_ptr<sqlite::Connection>> helpers;
  for (int i = 0; i < 3; ++i) {
    auto c = sqlite::Connection::open((app_home() / "app.db").string(), sqlite::open_flags::read_only);
    ASSERT_TRUE(c);
    helpers.push_back(std::make_unique<sqlite::Connection>(std::move(*c)));
  }
  std::vector<sqlite::Connection*> handles;
  for (auto& c : helpers) handles.push_back(c.get());

  auto expected = [&](const std::string& word) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> out;
    auto conn = db->reader();
    auto rows = conn->prepare("SELECT id, lower(text) FROM session_messages ORDER BY id");
    EXPECT_TRUE(rows);
    const std::string w = text::ascii_lower(word);
    for (;;) {
      auto more = rows->step();
      if (!more || !*more) break;
      const std::string t = rows->row().text(1).value();
      std::uint32_t n = 0;
      for (std::size_t at = t.find(w); at != std::string::npos; at = t.find(w, at + 1)) ++n;
      if (n > 0) out.emplace_back(rows->row().i64(0).value(), n);
    }
    return out;
  };
  auto fts5_rows = [&](const std::string& word) {
    std::vector<std::int64_t> out;
    auto conn = db->reader();
    auto rows = conn->prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(rows);
    EXPECT_TRUE(rows->bind(1, "\"" + word + "\""));
    for (;;) {
      auto more = rows->step();
      if (!more || !*more) break;
      out.push_back(rows->row().i64(0).value());
    }
    return out;
  };
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (const std::string word : {"the",     "aba",  "bab",   "alp",    "BET",    "a b",          "mma",
                                   "mis",     "abab", "ABAB",  "alpha",  "gamma",  "aaaa",         "aaaaa",
                                   "aaaaaaa", "ab t", "a the", "bababa", "misses", "abab the abab"}) {
      SCOPED_TRACE(word);
      const auto want = expected(word);
      std::vector<std::int64_t> want_ids;
      for (auto [id, n] : want) want_ids.push_back(id);
      EXPECT_EQ(fts5_rows(word), want_ids);
      const std::int64_t index_rows = scalar("SELECT count(*) FROM messages_fts_docsize");
      for (const bool split : {false, true}) {
        auto conn = db->reader();
        auto tx = conn->transaction();
        ASSERT_TRUE(tx);
        std::vector<sqlite::Transaction> helper_tx;
        for (auto& c : helpers) helper_tx.push_back(*c->transaction());
        const std::vector<sqlite::Connection*> with = split ? handles : std::vector<sqlite::Connection*>{};
        std::vector<Gathered> sinks(with.size() + 1);
        std::vector<doclists::RowSink*> to;
        for (auto& g : sinks) to.push_back(&g);
        doclists::Workspace work;
        const auto read = doclists::stream_word(*conn, with, word, work, to);
        ASSERT_TRUE(read) << "split " << split;
        std::vector<std::pair<std::int64_t, std::uint32_t>> got;
        for (const auto& g : sinks) {
          EXPECT_EQ(g.totals.rows, index_rows);
          got.insert(got.end(), g.seen.begin(), g.seen.end());
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "split " << split;
        EXPECT_EQ(read->rows, static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(read->totals.rows, index_rows);
      }
    }
    {
      // A word of more than 16 tokens is not read this way.
      auto conn = db->reader();
      doclists::Workspace work;
      Gathered one;
      EXPECT_FALSE(doclists::stream_word(*conn, {}, std::string(19, 'a'), work, {&one}));
      EXPECT_TRUE(doclists::stream_word(*conn, {}, std::string(18, 'a'), work, {&one}));
    }
    for (const char* q : {"the", "THE", "aba", "bab", "abab", "the alpha", "BETA gamma the", "missing",
                          "aaaa", "aaaaa", "gamma", "alpha the"})
      same_pages_as_written(q, 7, 35);
  };
  const std::int64_t was = doclists::least_split_pages.exchange(2);
  const std::int64_t was_read = doclists::least_read_pages.exchange(0);
  ASSERT_GE(scalar("SELECT count(DISTINCT segid) FROM messages_fts_idx"), 3);
  check("many segments");
  // An incremental merge leaves its input segments trimmed and its output partly written.
  sql("INSERT INTO messages_fts(messages_fts, rank) VALUES('merge', 3)");
  check("merging");
  sql("INSERT INTO messages_fts(messages_fts) VALUES('optimize')");
  check("one segment");
  doclists::least_split_pages = was;
  doclists::least_read_pages = was_read;
}

// The scan of short words in ranges of message ids: ids at both ends of the 64-bit range and in
// between are all read, and texts the byte search cannot judge go to LIKE. A text of broken UTF-8
// that LIKE reads as holding "ĸ" (a lead byte E4 whose sequence the next byte cuts short decodes
// to U+0138) matches there, so both plans fail alike when reading it, and a text with a NUL
// matches only before it, as in LIKE.
TEST_F(SearchTest, TheScanReadsEveryIdRangeAndLeavesUndecidableTextsToLike) {
  session("a", {"first words"}, 5);
  session("b", {"second words"}, 4);
  session("c", {"third words"}, 3);
  pass();
  sql("INSERT INTO session_messages(id, engine, session_id, seq, role, text) VALUES"
      "(-9223372036854775807 - 1, 'claude', 'a', 10, 'user', 'low Qz'),"
      "(4611686018427387904, 'claude', 'b', 10, 'user', 'mid qZ'),"
      "(9223372036854775807, 'claude', 'c', 10, 'user', 'high qz')");
  sql("INSERT INTO session_messages(id, engine, session_id, seq, role, text) VALUES(100, 'claude', 'c', 11, "
      "'user', ?1)",
      std::string("before\0 nz after", 16));
  struct Case {
    std::string query;
    std::size_t hits;
  };
  for (const Case& c :
       std::vector<Case>{{"qz", 3}, {"QZ lo", 1}, {"hi", 1}, {"nz", 0}, {"be", 1}, {"zz", 0}}) {
    SCOPED_TRACE(c.query);
    auto scanning = query_messages(*db, c.query, std::nullopt, std::nullopt, QueryPlan::scanning);
    auto written = query_messages(*db, c.query, std::nullopt, std::nullopt, QueryPlan::as_written);
    ASSERT_TRUE(scanning && written) << (scanning ? written.error() : scanning.error());
    EXPECT_EQ(scanning->hits, written->hits);
    EXPECT_EQ(scanning->hits.size(), c.hits);
  }

  // Long texts, where the byte search looks at sixteen places at a time: matches at every offset,
  // in either case, at the very end and cut off by it.
  std::mt19937 rng(5);
  const std::string alphabet = "abAB@`[{ z";
  for (int k = 0; k < 40; ++k) {
    std::string t;
    for (std::size_t n = 1 + rng() % 90; t.size() < n;) t += alphabet[rng() % alphabet.size()];
    sql("INSERT INTO session_messages(id, engine, session_id, seq, role, text) VALUES(?1, 'claude', ?2, ?3, "
        "'user', ?4)",
        std::int64_t{200} + k, std::string(1, "abc"[k % 3]), std::int64_t{20} + k, t);
  }
  for (const char* q : {"a", "B", "ab", "bA", "@", "`", "[", "{", "Z", "z a", "b@ `"}) {
    SCOPED_TRACE(q);
    auto scanning = query_messages(*db, q, std::nullopt, std::nullopt, QueryPlan::scanning);
    auto written = query_messages(*db, q, std::nullopt, std::nullopt, QueryPlan::as_written);
    ASSERT_TRUE(scanning && written);
    EXPECT_EQ(scanning->hits, written->hits);
  }

  // A scan asked again keeps its matches only while nothing is committed: a match added by another
  // connection, or one taken away, shows in the same query asked again and in its next page.
  auto pages_of = [&](std::string_view q) {
    std::vector<MessageSearchPage> pages;
    for (std::uint32_t offset = 0;; offset += 2) {
      auto scanning = query_messages(*db, q, 2, offset, QueryPlan::scanning);
      auto written = query_messages(*db, q, 2, offset, QueryPlan::as_written);
      EXPECT_TRUE(scanning && written);
      if (!scanning || !written) break;
      EXPECT_EQ(scanning->hits, written->hits) << q << " at " << offset;
      EXPECT_EQ(scanning->has_more, written->has_more) << q << " at " << offset;
      pages.push_back(*scanning);
      if (!scanning->has_more) break;
    }
    return pages;
  };
  const std::size_t before = pages_of("qz").size();
  EXPECT_EQ(pages_of("qz").size(), before);
  {
    auto other = sqlite::Connection::open((app_home() / "app.db").string());
    ASSERT_TRUE(other);
    auto added = other->exec(
        "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, "
        "title, "
        "preview, created_at, updated_at, message_count) VALUES('claude', 'd', '/w', '/nowhere', 1, 1, 'd', "
        "'', 1, 9, 1), ('claude', 'e', '/w', '/nowhere2', 1, 1, 'e', '', 1, 8, 1);"
        "INSERT INTO session_messages(id, engine, session_id, seq, role, text) VALUES(300, 'claude', 'd', 1, "
        "'user', 'QZ of d'), (301, 'claude', 'e', 1, 'user', 'qz of e')");
    ASSERT_TRUE(added) << added.error().message;
  }
  auto grown = pages_of("qz");
  ASSERT_FALSE(grown.empty());
  EXPECT_EQ(grown.front().hits.front().session_id, "d");
  EXPECT_GT(grown.size(), before);
  sql("DELETE FROM session_messages WHERE session_id IN ('d', 'e')");
  EXPECT_EQ(pages_of("qz").size(), before);

  sql("INSERT INTO session_messages(id, engine, session_id, seq, role, text) VALUES(101, 'claude', 'a', 0, "
      "'user', CAST(x'7AE4B87A' AS TEXT))");
  auto scanning = query_messages(*db, "\u0138", std::nullopt, std::nullopt, QueryPlan::scanning);
  auto written = query_messages(*db, "\u0138", std::nullopt, std::nullopt, QueryPlan::as_written);
  ASSERT_FALSE(written);
  ASSERT_FALSE(scanning);
  EXPECT_EQ(scanning.error(), written.error());
}

// The full-text plans find each match's session and seq from what the reader keeps of the
// messages: after messages are added, changed and removed, and after another connection's
// commit, every page still equals the statement's.
// What a query keeps while nothing is committed, the sessions' update times (read once for a word
// that matches many sessions) and each phrase's row count (of a query of several words), follows
// every commit, the application's own and another connection's: update times that reorder sessions
// of equal rank, and texts that move a phrase's row count and so the weight of each word.
TEST_F(SearchTest, TheKeptUpdateTimesAndRowCountsFollowEveryCommit) {
  for (int k = 0; k < 70; ++k) {
    std::vector<std::string> texts = {"alpha words", "other text"};
    if (k % 3 == 0) texts.push_back("alpha beta and more words of " + std::to_string(k));
    if (k % 5 == 0) texts.push_back("beta beta alpha");
    session("s" + std::to_string(k), texts, 100 + k);
  }
  pass();
  auto pages = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (const char* q : {"alpha", "alpha beta", "beta alpha words", "words alpha"})
      same_pages_as_written(q, 9, 80);
  };
  pages("first");
  pages("kept");
  auto elsewhere = [&](const std::string& statement) {
    auto other = sqlite::Connection::open((app_home() / "app.db").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(statement));
  };
  elsewhere("UPDATE sessions SET updated_at = 1000 - updated_at");
  pages("update times reversed elsewhere");
  sql("UPDATE sessions SET updated_at = NULL WHERE session_id IN ('s1', 's9', 's30')");
  pages("update times taken away");
  // Many more rows hold "beta": its idf falls below that of "words".
  for (int k = 0; k < 40; ++k) session("b" + std::to_string(k), {"beta " + std::to_string(k)}, 5);
  pass();
  pages("more beta");
  elsewhere("UPDATE session_messages SET text = text || ' words words' WHERE id % 4 = 0");
  pages("more words elsewhere");
}

TEST_F(SearchTest, TheKeptMessagePlacesFollowEveryChange) {
  auto same = [&](std::string_view q) -> std::size_t {
    SCOPED_TRACE(q);
    auto narrowed = query_messages(*db, q, std::nullopt, std::nullopt, QueryPlan::narrowed);
    auto scanning = query_messages(*db, q, std::nullopt, std::nullopt, QueryPlan::scanning);
    auto through = query_messages(*db, q, std::nullopt, std::nullopt, QueryPlan::through_fts5);
    auto written = query_messages(*db, q, std::nullopt, std::nullopt, QueryPlan::as_written);
    EXPECT_TRUE(narrowed && scanning && through && written);
    if (!narrowed || !scanning || !through || !written) return 99;
    EXPECT_EQ(narrowed->hits, written->hits);
    EXPECT_EQ(scanning->hits, written->hits);
    EXPECT_EQ(through->hits, written->hits);
    return narrowed->hits.size();
  };
  // A statement committed by another connection than the application's.
  auto elsewhere = [&](const char* statement) {
    auto other = sqlite::Connection::open((app_home() / "app.db").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(statement));
  };
  // Token counts of one, two and three bytes in the index's record of them: a long text that
  // holds the word once ranks below a short one.
  std::string longer = "beta";
  while (longer.size() < 20000) longer += " lorem ipsum";
  session("a", {"alpha beta", "gamma"}, 3);
  session("b", {"beta beta", "delta"}, 2);
  session("l", {longer, std::string(200, 'x') + " beta"}, 4);
  session("m", {std::string(100, 'y') + " beta"}, 1);
  pass();
  EXPECT_EQ(same("beta"), 4u);
  // A text changed in place keeps its message and id but not its token count: the short text now
  // ranks first, which a stale count would not show.
  session("m", {"beta"}, 1);
  pass();
  // What the index task does after a pass, twice (the second time no query ran since).
  ASSERT_TRUE(prepare_queries(*db));
  ASSERT_TRUE(prepare_queries(*db));
  EXPECT_EQ(same("beta"), 4u);
  elsewhere("UPDATE session_messages SET text = 'beta ' || text WHERE session_id = 'l' AND seq = 0");
  EXPECT_EQ(same("beta"), 4u);
  elsewhere("UPDATE session_messages SET text = 'beta' WHERE session_id = 'l' AND seq = 0");
  EXPECT_EQ(same("beta"), 4u);
  session("a", {"alpha beta", "gamma", "beta gamma", "new words here"}, 3);
  session("c", {"words of c"}, 1);
  pass();
  ASSERT_TRUE(prepare_queries(*db));
  EXPECT_EQ(same("words"), 2u);
  EXPECT_EQ(same("gamma"), 1u);
  // Messages go: the session row and its messages of "b", and a message of "a".
  session("a", {"alpha beta", "", "beta gamma"}, 3);
  sql("DELETE FROM sessions WHERE session_id = 'b'");
  pass();
  EXPECT_EQ(same("beta"), 3u);
  EXPECT_EQ(same("delta"), 0u);
  elsewhere(
      "INSERT INTO session_messages(engine, session_id, seq, role, text) VALUES('claude', 'c', 7, 'user', "
      "'delta from elsewhere')");
  EXPECT_EQ(same("delta"), 1u);
  EXPECT_EQ(same("words"), 1u);
  // A message below every kept id (only ever written by hand) is found too: the count shows it.
  sql("INSERT INTO session_messages(id, engine, session_id, seq, role, text) VALUES(-1, 'claude', 'a', 99, "
      "'user', 'zeta below')");
  EXPECT_EQ(same("zeta"), 1u);
}

}  // namespace
}  // namespace quilm::history::search
