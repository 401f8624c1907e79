// usage-stats.db: opening and rebuilding, the event conflict rule, the full-rescan reset.
#include "usage/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "core/sqlite.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::usage_stats {
namespace {

using quilm::testing::TempDir;

// The tests open real database files in temporary folders and check what UsageDb leaves in them,
// partly through its own methods and partly with SQL on its connection. This builder supplies a
// fixed event, so a test varies just the key, time and project, or edits a field afterwards.
// Stored rows pass through upsert_event or upsert_events, whose answers tell whether anything
// changed. Several tests open one path twice, because opening is also where the schema version is
// checked and the time index widened.
UsageEvent event(std::string key, int64_t ts, std::optional<std::string> project = "/p") {
  UsageEvent e;
  e.key = std::move(key);
  e.ts_ms = ts;
  e.engine = "claude";
  e.model = "m";
  e.project = std::move(project);
  e.session_id = "s";
  e.usage = {10, 20, 3, 4, 0};
  return e;
}

// Returns the first column of the first row, so it also serves for single values such as ts_ms.
// The query must succeed and yield a row, since the result is dereferenced unchecked.
int64_t count(UsageDb& db, const char* sql) {
  return *db.connection().query_row(sql, [](const sqlite::Row& r) { return r.get<int64_t>(0); });
}

TEST(UsageDb, OpenCreatesTheFolderChainAndTheSchema) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "usage-stats.db";
  auto db = UsageDb::open(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::exists(path));
  // Four tables and one index; sqlite_master lists both kinds by name.
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE name IN"
                  " ('meta','files','events','codex_lineage','events_ts')"),
            5);
  EXPECT_EQ(*db->connection().query_row("PRAGMA journal_mode",
                                        [](const sqlite::Row& r) { return r.get<std::string>(0); }),
            "wal");
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**db->meta_value("schema_version"), 1);
}

TEST(UsageDb, AnotherSchemaVersionOrNoneRebuildsEmpty) {
  // A version other than the current one and a missing version row both count as a foreign schema.
  for (const char* breakage : {"UPDATE meta SET value = '2' WHERE key = 'schema_version'",
                               "DELETE FROM meta WHERE key = 'schema_version'"}) {
    TempDir dir;
    auto path = dir.path() / "usage-stats.db";
    {
      auto db = UsageDb::open(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->upsert_event(event("k", 5)));
      ASSERT_TRUE(db->connection().exec(breakage));
    }
    auto db = UsageDb::open(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM events"), 0) << breakage;
    ASSERT_TRUE(db->upsert_event(event("k", 5)));
    // Opened while db is still open. If the rebuild had not recorded the current version, this
    // open would empty the table again and the count would be 0.
    auto again = UsageDb::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM events"), 1) << "a current schema is kept";
  }
}

TEST(UsageDb, OpenFailuresNameTheirStep) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto r = UsageDb::open(dir.path() / "file" / "usage-stats.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("create " + (dir.path() / "file").string() + ": ", 0), 0u) << r.error();
  std::ofstream(dir.path() / "garbage.db") << std::string(4096, 'x');
  // SQLite reads the file only when the first statement needs it, so content that is no database
  // shows up at the configure step and not while opening.
  auto g = UsageDb::open(dir.path() / "garbage.db");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().rfind("configure usage-stats db: ", 0), 0u) << g.error();
}

TEST(UsageDb, AnOpenerWaitsWhileAnotherConnectionHoldsTheFile) {
  // The last connection to close copies the log into the database under an exclusive lock; an
  // opener meanwhile waits for it (here a writer in rollback mode holds the file) and then finds
  // the stored rows, rather than failing to configure the connection.
  TempDir dir;
  auto path = dir.path() / "usage-stats.db";
  {
    auto db = UsageDb::open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->upsert_event(event("k", 1000)));
  }
  auto holder = sqlite::Connection::open(path.string());
  ASSERT_TRUE(holder);
  // In WAL mode an exclusive transaction still lets others read; in rollback mode it shuts them
  // out as well. The change of mode needs the file to itself, which is why the first connection
  // was closed above.
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode = DELETE"));
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  // The opener runs on a thread of its own; the lock goes only once that thread is seen asleep
  // between two tries at it (SQLite's wait for a lock sleeps, and nothing else in the open does).
  std::atomic<pid_t> opener_tid{0};
  // Written by the opener thread and read only after join, so it needs no lock.
  std::optional<Result<UsageDb>> opened;
  std::thread opener([&] {
    opener_tid = ::gettid();
    opened = UsageDb::open(path);
  });
  // The first field of this proc file is the number of the system call the thread is blocked in.
  // While the thread runs, the file holds a word instead, the extraction fails and the answer is
  // false.
  auto waiting = [&] {
    const pid_t tid = opener_tid.load();
    if (tid == 0) return false;
    std::ifstream f(fmt::format("/proc/self/task/{}/syscall", tid));
    long call = -1;
    return f >> call && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
  };
  // EXPECT lets the test go on after a timeout, so the lock is still released and the thread
  // joined; destroying a joinable std::thread ends the program.
  EXPECT_TRUE(quilm::testing::wait_until(waiting, std::chrono::seconds(10)))
      << "the opener waits for the lock";
  ASSERT_TRUE(holder->exec("COMMIT"));
  opener.join();
  ASSERT_TRUE(opened);
  auto& db = *opened;
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM events"), 1);
}

TEST(UsageDb, MetaValuesAreDecimalIntegersOrNone) {
  TempDir dir;
  auto db = *UsageDb::open(dir.path() / "u.db");
  // An absent key is a success holding no value, not an error.
  EXPECT_EQ(*db.meta_value("last_scan_at"), std::nullopt);
  ASSERT_TRUE(db.set_meta("last_scan_at", "42"));
  EXPECT_EQ(*db.meta_value("last_scan_at"), 42);
  // The whole text has to be a number: trailing letters, a leading space and an exponent are
  // refused, and so are twenty nines, which exceed int64.
  for (const char* bad : {"", "4x", " 42", "1e3", "99999999999999999999"}) {
    ASSERT_TRUE(db.set_meta("last_scan_at", bad));
    EXPECT_EQ(*db.meta_value("last_scan_at"), std::nullopt) << bad;
  }
}

TEST(UsageDb, TheConflictRuleKeepsTheEarliestTimeAndKnownProject) {
  TempDir dir;
  auto db = *UsageDb::open(dir.path() / "u.db");
  // The answer is true when a row was added or altered.
  EXPECT_TRUE(*db.upsert_event(event("k", 1000)));
  EXPECT_FALSE(*db.upsert_event(event("k", 1000))) << "an identical re-read changes nothing";
  EXPECT_FALSE(*db.upsert_event(event("k", 2000))) << "a later time alone changes nothing";
  EXPECT_TRUE(*db.upsert_event(event("k", 500)));
  EXPECT_EQ(count(db, "SELECT ts_ms FROM events"), 500);
  EXPECT_FALSE(*db.upsert_event(event("k", 500, std::nullopt))) << "a null project is no difference";
  // Differs in three ways at once: 900 is later than the stored 500, the project is null and the
  // output is new. Only the output is taken, so the row ends as 500, "/p", 99.
  auto changed = event("k", 900, std::nullopt);
  changed.usage.output = 99;
  EXPECT_TRUE(*db.upsert_event(changed));
  auto row = *db.connection().query_row(
      "SELECT ts_ms, project, output FROM events WHERE key = 'k'",
      [](const sqlite::Row& r) -> sqlite::Result<std::tuple<int64_t, std::string, int64_t>> {
        return std::tuple(*r.get<int64_t>(0), *r.get<std::string>(1), *r.get<int64_t>(2));
      });
  using Row3 = std::tuple<int64_t, std::string, int64_t>;
  EXPECT_EQ(row, Row3(500, "/p", 99));

  auto unknown = event("u", 10, std::nullopt);
  unknown.session_id.reset();
  EXPECT_TRUE(*db.upsert_event(unknown));
  EXPECT_TRUE(*db.upsert_event(event("u", 10))) << "a project and session fill the gaps";
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE key = 'u' AND project = '/p' AND session_id = 's'"),
            1);
}

TEST(UsageDb, SeveralEventsAtOnceMeetTheConflictRuleAsOneByOne) {
  // More rows than one statement takes, with keys repeated inside a statement and across two, each
  // repeat differing from what came before it in its own way (time, model, project, tokens).
  std::vector<UsageEvent> batch;
  // The 75 events share 40 keys, so 40 to 74 repeat keys 0 to 34. Event 41 has time 959 against
  // 999 for event 1 and moves k1 earlier. Event 44 has 1000 - 44 + 5000 = 5956 against 996 and
  // leaves k4 as it is.
  for (int i = 0; i < 75; ++i) {
    auto e = event("k" + std::to_string(i % 40), 1000 - i,
                   i % 3 ? std::optional<std::string>("/p") : std::nullopt);
    if (i % 5 == 0) e.model = "other";
    if (i % 7 == 0) e.usage.output = i;
    if (i % 11 == 0) e.ts_ms += 5000;
    batch.push_back(std::move(e));
  }
  TempDir dir;
  auto one = *UsageDb::open(dir.path() / "one.db");
  auto many = *UsageDb::open(dir.path() / "many.db");
  // Both databases start with k3 at time 10, earlier than its batch times 997 and 957, so the
  // batch also meets a row it did not add.
  ASSERT_TRUE(one.upsert_event(event("k3", 10)));
  ASSERT_TRUE(many.upsert_event(event("k3", 10)));
  auto rows = [](UsageDb& db) {
    // Joining a null with || makes the whole string null; quote() turns a null project into the
    // text NULL and keeps the row comparable.
    auto st = *db.connection().prepare(
        "SELECT key || ts_ms || model || quote(project) || output FROM events ORDER BY key");
    return *st.map([](const sqlite::Row& r) { return r.get<std::string>(0); });
  };
  // Twice: the second time every row exists before the batch.
  for (int round = 0; round < 2; ++round) {
    int64_t changed = 0;
    for (const auto& e : batch) changed += *one.upsert_event(e) ? 1 : 0;
    auto n = many.upsert_events(batch);
    ASSERT_TRUE(n) << n.error().message;
    // The batch counts changes event by event, so a key that is added and then altered counts
    // twice.
    EXPECT_EQ(*n, changed) << round;
    EXPECT_EQ(rows(one), rows(many)) << round;
  }
  EXPECT_EQ(rows(many).size(), 40u);
  EXPECT_EQ(*many.upsert_events({}), 0);
}

TEST(UsageDb, TheTimeIndexCanBeSetAsideAndBuiltAgain) {
  TempDir dir;
  auto db = *UsageDb::open(dir.path() / "u.db");
  EXPECT_TRUE(*db.has_time_index());
  EXPECT_FALSE(*db.has_events());
  ASSERT_TRUE(db.drop_time_index());
  ASSERT_TRUE(db.drop_time_index()) << "setting it aside twice is no error";
  EXPECT_FALSE(*db.has_time_index());
  ASSERT_TRUE(db.upsert_event(event("k", 1)));
  EXPECT_TRUE(*db.has_events());
  // Opening does not put a missing index back; it returns only through create_time_index.
  auto again = UsageDb::open(dir.path() / "u.db");
  ASSERT_TRUE(again) << "a database without it opens as it is";
  EXPECT_FALSE(*again->has_time_index());
  ASSERT_TRUE(db.create_time_index());
  ASSERT_TRUE(db.create_time_index());
  // This connection sees an index made by the other one, so the answer comes from the database and
  // not from a remembered flag.
  EXPECT_TRUE(*again->has_time_index());
}

// A database written before the time index covered the query's columns keeps its rows: the next
// opener rebuilds the index in the covering form, unless another connection is writing, which it
// does not wait for (a later opener does it).
TEST(UsageDb, AnEarlierNarrowTimeIndexIsWidenedWithTheRowsKept) {
  TempDir dir;
  const auto path = dir.path() / "u.db";
  auto columns = [](UsageDb& db) { return count(db, "SELECT count(*) FROM pragma_index_info('events_ts')"); };
  {
    auto db = *UsageDb::open(path);
    EXPECT_EQ(columns(db), 10);
    ASSERT_TRUE(db.upsert_event(event("k", 5)));
    ASSERT_TRUE(db.connection().exec("DROP INDEX events_ts; CREATE INDEX events_ts ON events(ts_ms)"));
    EXPECT_EQ(columns(db), 1);
  }
  {
    auto writer = *UsageDb::open(path);
    ASSERT_EQ(columns(writer), 10) << "widened at the open";
    ASSERT_TRUE(writer.connection().exec("DROP INDEX events_ts; CREATE INDEX events_ts ON events(ts_ms)"));
    // Takes the write lock but leaves WAL readers free, so the next open can read the rows yet
    // cannot rebuild the index.
    ASSERT_TRUE(writer.connection().exec("BEGIN IMMEDIATE"));
    auto reader = UsageDb::open(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(columns(*reader), 1) << "left while another connection writes";
    EXPECT_EQ(count(*reader, "SELECT count(*) FROM events"), 1);
    ASSERT_TRUE(writer.connection().exec("COMMIT"));
  }
  auto db = *UsageDb::open(path);
  EXPECT_EQ(columns(db), 10);
  EXPECT_EQ(count(db, "SELECT count(*) FROM events WHERE key = 'k' AND ts_ms = 5"), 1);
  auto again = *UsageDb::open(path);
  EXPECT_EQ(columns(again), 10);
  // Widening leaves the version alone; a different version would make the next open discard the
  // rows.
  EXPECT_EQ(**again.meta_value("schema_version"), 1);
}

TEST(UsageDb, FullRescanResetKeepsEventsAndTheVersionOnly) {
  TempDir dir;
  auto db = *UsageDb::open(dir.path() / "u.db");
  ASSERT_TRUE(db.upsert_event(event("k", 1)));
  ASSERT_TRUE(db.upsert_file(FileRow{"/f", "claude", 1, 2, 3, 1, "h", std::nullopt}));
  ASSERT_TRUE(db.upsert_lineage("a", "b"));
  ASSERT_TRUE(db.set_meta("last_scan_at", "7"));
  // A key with a suffix has to go as well, so the reset cannot clear just the plain name.
  ASSERT_TRUE(db.set_meta("last_scan_at:claude", "7"));
  EXPECT_EQ(**db.first_event_ts(), 1);
  ASSERT_TRUE(db.reset_for_full_rescan());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events"), 1);
  // Counts are never negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM files") + count(db, "SELECT COUNT(*) FROM codex_lineage"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meta"), 1);
  // The version row has to survive: without it the next open would rebuild the database empty and
  // lose the events kept here.
  EXPECT_EQ(**db.meta_value("schema_version"), 1);
  ASSERT_TRUE(db.connection().exec("DELETE FROM events"));
  // With no events the call still succeeds and holds no value.
  EXPECT_EQ(*db.first_event_ts(), std::nullopt);
}

}  // namespace
}  // namespace quilm::usage_stats
