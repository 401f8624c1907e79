// The application database file as other programs see it: the sqlite3 shell reads what we made.
#include "settings/db.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/time.h"
#include "db_test_support.h"
#include "settings/db_query.h"
#include "support/temp_dir.h"

namespace quilm::db {
namespace {

using quilm::testing::run_sqlite3;
using quilm::testing::Sqlite3Shell;
using quilm::testing::TempDir;

std::string fixture_text(const std::string& name) {
  const char* root = std::getenv("QUILM_TEST_DATA");
  std::ifstream in(std::filesystem::path(root ? root : "tests/data") / "settings" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DbFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quilm::testing::sqlite3_available())
      GTEST_SKIP() << "the sqlite3 shell is not installed (scripts/setup installs it)";
  }
  // The shell's answer to `sql`, failing the test when the shell reports an error.
  std::string cli(std::string_view sql) {
    auto o = run_sqlite3(db_path, sql);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return o.out;
  }
  DbHandle open() {
    auto db = Db::open(db_path);
    EXPECT_TRUE(db) << db.error();
    return db ? *db : nullptr;
  }

  TempDir dir;
  std::filesystem::path db_path = dir / "app.db";
};

constexpr std::string_view kWorkspaceColumns =
    "id,path,name,last_opened_at,sort_order,pinned,group_id,meta,kind,parent_id\n";
constexpr std::string_view kColumnsSql =
    "SELECT group_concat(name, ',') FROM pragma_table_info('workspaces');\n"
    "SELECT group_concat(name, ',') FROM pragma_table_info('sessions');\n"
    "SELECT group_concat(name, ',') FROM pragma_table_info('web_devices');\n"
    "SELECT group_concat(name, ',') FROM pragma_table_info('accepted_internal_frames');\n";
constexpr std::string_view kColumnsWanted =
    "id,path,name,last_opened_at,sort_order,pinned,group_id,meta,kind,parent_id\n"
    "engine,session_id,workspace_path,file_path,file_size,file_mtime_ms,title,preview,created_at,updated_at,"
    "message_count,pinned,custom_title,accepted_frames_signature\n"
    "id,user_agent,created_at,last_seen_at,approved_at,name\n"
    "engine,session_id,frame_hash,workspace_path\n";

TEST_F(DbFileTest, NewFileHoldsTheWholeSchemaInWalMode) {
  ASSERT_FALSE(std::filesystem::exists(db_path));
  auto db = open();
  ASSERT_TRUE(db);

  EXPECT_EQ(cli("PRAGMA journal_mode;\n"), "wal\n");
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'messages_fts_%' "
                "AND name <> 'sqlite_sequence' ORDER BY rowid;\n"),
            "workspaces\nsessions\nsession_archives\nmeta\ngranted_roots\nweb_devices\nplugin_kv\n"
            "accepted_internal_frames\nsession_models\nsession_efforts\nsession_providers\nsession_messages\n"
            "messages_fts\nfts_state\nplan_reviews\nmemory_entries\npending_memory_writes\nmcp_workspace_"
            "approvals\n"
            "agent_memory\n");
  EXPECT_EQ(
      cli("SELECT name FROM sqlite_master WHERE type IN ('index','trigger') AND name NOT LIKE 'sqlite_%' "
          "ORDER BY name;\n"),
      "idx_agent_memory_kind\nidx_agent_memory_scope_status\nidx_memory_scope\nidx_pending_memory_scope\n"
      "idx_plan_reviews_session\nidx_session_archives_workspace\n"
      "idx_sessions_workspace\nsession_messages_ad\nsession_messages_ai\nsession_messages_au\n");
  EXPECT_EQ(cli(kColumnsSql), kColumnsWanted);
  EXPECT_EQ(cli("PRAGMA integrity_check;\n"), "ok\n");

  // The settings of each connection.
  {
    auto w = db->writer();
    EXPECT_EQ(*query_row_i64(*w, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(*query_row_i64(*w, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*query_row_i64(*w, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(*query_row_i64(*w, "PRAGMA query_only"), 0);
  }
  {
    auto r = db->reader();
    EXPECT_EQ(*query_row_i64(*r, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(*query_row_i64(*r, "PRAGMA query_only"), 1);
    auto write = r->execute("INSERT INTO meta(key, value) VALUES('x', 'y')");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "attempt to write a readonly database");
  }

  // A second open of the same file changes nothing.
  std::string before = cli(".schema\n");
  db.reset();
  ASSERT_TRUE(open());
  EXPECT_EQ(cli(".schema\n"), before);
}

// A big pass through the log (the first message index writes hundreds of megabytes) must not leave
// the -wal file at that size once the log has been checkpointed and starts over.
TEST_F(DbFileTest, TheLogShrinksBackAfterABigWriteIsCheckpointed) {
  auto db = open();
  ASSERT_TRUE(db);
  const auto wal = std::filesystem::path(db_path.string() + "-wal");
  {
    auto w = db->writer();
    ASSERT_TRUE(w->exec("CREATE TABLE bulk(b BLOB)"));
    ASSERT_TRUE(
        w->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 96) "
                "INSERT INTO bulk SELECT randomblob(1048576) FROM n"));
  }
  ASSERT_GT(std::filesystem::file_size(wal), 96u << 20);
  auto counts = db->wal_checkpoint();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->first, counts->second);  // every frame copied into the database
  // Later small writes start the log over; SQLite cuts the file back at such a commit.
  for (const char* sql : {"DELETE FROM bulk", "INSERT INTO bulk VALUES (1)"}) {
    auto w = db->writer();
    ASSERT_TRUE(w->exec(sql));
  }
  EXPECT_LE(std::filesystem::file_size(wal), 64u << 20);
  EXPECT_EQ(cli("SELECT count(*) FROM bulk;\n"), "1\n");
}

// The file a new open builds under a temporary name and renames into place is the one SQLite builds
// in place (an empty file at the path takes that way): same schema text, same file settings.
TEST_F(DbFileTest, ANewFileIsBuiltAsTheInPlaceOpenBuildsIt) {
  const std::string kShape =
      ".schema\nPRAGMA journal_mode;\nPRAGMA page_size;\nPRAGMA auto_vacuum;\nPRAGMA encoding;\n"
      "PRAGMA user_version;\nPRAGMA application_id;\nPRAGMA integrity_check;\n";
  ASSERT_TRUE(open());
  const std::string built = cli(kShape);
  struct stat st {};
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto in_place = dir / "in-place.db";
  { std::ofstream(in_place).flush(); }
  ASSERT_TRUE(Db::open(in_place));
  auto o = run_sqlite3(in_place, kShape);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(built, o.out);
  // Nothing of the temporary name is left beside it.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".app.db.")) << e.path();
}

// A process killed while it opens a new database, at moments spread over the whole open, leaves
// either no database or a complete one that opens and holds the whole schema; only files of the
// temporary name (which the next start removes) may be left besides.
TEST_F(DbFileTest, AKillDuringTheFirstOpenLeavesNoDatabaseOrAWholeOne) {
  ASSERT_TRUE(open());
  const std::string whole = cli(".schema\n");
  // Opens a new database in a child, which says so on a pipe; the child is killed once it has
  // said so or `wait` has passed (no limit: until it says so), and the time it took is returned.
  auto open_in_child = [](const std::filesystem::path& path, std::optional<std::chrono::microseconds> wait) {
    int done[2];
    EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      (void)Db::open(path);
      (void)!::write(done[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(done[1]);
    pollfd p{done[0], POLLIN, 0};
    (void)::poll(&p, 1, wait ? int(wait->count() / 1000) : 60000);
    const auto took = std::chrono::steady_clock::now() - t0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(done[0]);
    return std::chrono::duration_cast<std::chrono::microseconds>(took);
  };
  TempDir probe;
  const auto whole_open = open_in_child(probe / "app.db", std::nullopt);
  int none = 0, complete = 0;
  constexpr int kRounds = 30;
  for (int round = 0; round <= kRounds; ++round) {
    TempDir home;
    const auto path = home / "app.db";
    // The last round lets the open finish.
    (void)open_in_child(path, round == kRounds ? std::nullopt : std::optional(whole_open * round / kRounds));
    for (auto& e : std::filesystem::directory_iterator(home.path())) {
      const auto name = e.path().filename().string();
      EXPECT_TRUE(name.starts_with("app.db") || name.starts_with(".app.db.")) << name;
    }
    if (!std::filesystem::exists(path)) {
      ++none;
      continue;
    }
    ++complete;
    auto o = run_sqlite3(path, ".schema\n");
    EXPECT_EQ(o.out, whole) << "round " << round;
    auto again = Db::open(path);
    ASSERT_TRUE(again) << again.error();
  }
  EXPECT_GT(complete, 0);
  RecordProperty("killed_before_the_database_existed", none);
}

TEST_F(DbFileTest, TrigramIndexFollowsMessagesAndCascades) {
  auto db = open();
  ASSERT_TRUE(db);
  {
    auto w = db->writer();
    ASSERT_TRUE(
        w->execute("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, "
                   "file_mtime_ms) VALUES(?1, ?2, ?3, ?4, 1, 1)",
                   "claude", "s1", "/ws", "/h/s1.jsonl"));
    for (auto [seq, text] : std::vector<std::pair<int, std::string>>{{0, "我们今天讨论中文子串搜索的问题"},
                                                                     {1, "Hello World, trigram search"}})
      ASSERT_TRUE(
          w->execute("INSERT INTO session_messages(engine, session_id, seq, role, text) "
                     "VALUES('claude', 's1', ?1, 'user', ?2)",
                     seq, text));
    ASSERT_TRUE(w->execute("INSERT INTO fts_state VALUES('claude', 's1', 1, 1, 'v1', 1)"));
    ASSERT_TRUE(
        w->execute("INSERT INTO plan_reviews(plan_id, engine, session_id, workspace_path, revision, content, "
                   "content_hash, review_kind, status, created_at, updated_at) "
                   "VALUES('p', 'claude', 's1', '/ws', 1, 'c', 'h', 'k', 'pending', 1, 1)"));
  }
  const std::string match =
      "SELECT m.seq FROM messages_fts f JOIN session_messages m ON m.id = f.rowid "
      "WHERE messages_fts MATCH '\"{}\"';\n";
  auto search = [&](std::string_view needle) { return cli(fmt::format(fmt::runtime(match), needle)); };
  EXPECT_EQ(search("中文子串"), "0\n");  // a substring inside a run of Chinese characters
  EXPECT_EQ(search("llo wor"), "1\n");   // and inside English words, case-insensitively
  EXPECT_EQ(search("不存在的"), "");

  {
    auto w = db->writer();
    ASSERT_TRUE(w->execute("UPDATE session_messages SET text='换成别的内容了' WHERE seq=0"));
  }
  EXPECT_EQ(search("中文子串"), "");
  EXPECT_EQ(search("别的内容"), "0\n");

  {
    auto w = db->writer();
    ASSERT_TRUE(w->execute("DELETE FROM sessions WHERE engine='claude' AND session_id='s1'"));
  }
  EXPECT_EQ(cli("SELECT count(*) FROM session_messages; SELECT count(*) FROM fts_state; "
                "SELECT count(*) FROM plan_reviews;\n"),
            "0\n0\n1\n");
  EXPECT_EQ(search("别的内容"), "");
  EXPECT_EQ(search("trigram"), "");
  EXPECT_EQ(
      cli("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check'); PRAGMA integrity_check;\n"),
      "ok\n");
}

TEST_F(DbFileTest, OlderFileIsUpgradedInPlace) {
  auto made = run_sqlite3(db_path, fixture_text("app_db_v0.sql"));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(cli("SELECT group_concat(name, ',') FROM pragma_table_info('workspaces');\n"),
            "id,path,name,last_opened_at\n");

  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(cli("PRAGMA journal_mode;\n"), "wal\n");
  EXPECT_EQ(cli(kColumnsSql), kColumnsWanted);
  EXPECT_EQ(cli("SELECT id, pinned, sort_order IS NULL, group_id IS NULL FROM workspaces ORDER BY id;\n"),
            "w1|0|1|1\nw2|0|1|1\n");
  EXPECT_EQ(cli("SELECT accepted_frames_signature = '' FROM sessions; SELECT workspace_path = '' FROM "
                "accepted_internal_frames; SELECT name IS NULL FROM web_devices;\n"),
            "1\n1\n1\n");
  // The old usage table is parked with its rows; its index is gone.
  EXPECT_EQ(
      cli("SELECT count(*) FROM usage_ledger_legacy; "
          "SELECT count(*) FROM sqlite_master WHERE name IN ('usage_ledger', 'idx_usage_ledger_ts');\n"),
      "2\n0\n");
  EXPECT_EQ(cli("PRAGMA integrity_check;\n"), "ok\n");

  // Stamps stored by a clock far ahead still lose to the next one taken.
  EXPECT_EQ(util::unique_now_ms(), 4000000000000001);

  std::string before = cli(".schema\n");
  db.reset();
  ASSERT_TRUE(open());
  EXPECT_EQ(cli(".schema\n"), before);
}

TEST_F(DbFileTest, BothUsageTablesAreLeftAlone) {
  ASSERT_EQ(run_sqlite3(db_path,
                        "CREATE TABLE usage_ledger(x); INSERT INTO usage_ledger VALUES(1);"
                        "CREATE TABLE usage_ledger_legacy(y);\n")
                .exit_code,
            0);
  ASSERT_TRUE(open());
  EXPECT_EQ(cli("SELECT count(*) FROM usage_ledger; SELECT count(*) FROM usage_ledger_legacy;\n"), "1\n0\n");
}

TEST_F(DbFileTest, WriterWaitsForAnotherProcessHoldingTheWriteLock) {
  auto db = open();
  ASSERT_TRUE(db);
  {
    auto w = db->writer();
    ASSERT_TRUE(w->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT)"));
  }
  Sqlite3Shell holder(db_path);
  ASSERT_TRUE(holder.started());
  holder.send("BEGIN IMMEDIATE;\nINSERT INTO t(who) VALUES('cli');\n");

  // Wait until the shell really holds the lock: a connection that does not wait sees "busy".
  auto probe = sqlite::Connection::open(db_path.string());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->set_busy_timeout(std::chrono::milliseconds(0)));
  for (int i = 0;; ++i) {
    auto tx = probe->transaction(sqlite::Transaction::Kind::immediate);
    if (!tx) {
      ASSERT_TRUE(tx.error().busy()) << tx.error().message;
      break;
    }
    ASSERT_TRUE(tx->rollback());
    ASSERT_LT(i, 3000) << "the sqlite3 shell never took the write lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  Result<std::int64_t> wrote = fail("not run");
  std::thread writer([&] {
    auto w = db->writer();
    {
      std::lock_guard lk(mu);
      writing = true;
    }
    cv.notify_one();
    wrote = w->execute("INSERT INTO t(who) VALUES('app')");
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return writing; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the writer start waiting (not asserted)
  holder.send("COMMIT;\n");
  auto done = holder.finish();
  writer.join();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  ASSERT_TRUE(wrote) << wrote.error();
  // The app's row follows the shell's: it was written after the shell's transaction committed.
  EXPECT_EQ(cli("SELECT who FROM t ORDER BY id;\n"), "cli\napp\n");
}

TEST(DbOpen, ReportsTheLibraryError) {
  TempDir dir;
  auto db = Db::open(dir / "no-such-folder" / "app.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "unable to open database file");

  // A file that is not a database at all.
  { std::ofstream(dir / "junk.db") << std::string(4096, 'x'); }
  auto junk = Db::open(dir / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "file is not a database");
}

}  // namespace
}  // namespace quilm::db
