/*
 * Runs the SQLite wrapper against real database files in a temporary directory that each test gets
 * for itself. A Connection prepares statements, values are bound by position, and rows are read
 * through callbacks or by stepping. Failures come back as values carrying the library's message,
 * so the tests check the result of a call before using it. Statements are bound and run repeatedly
 * with no explicit reset in between. Transaction and savepoint guards undo their work when they go
 * out of scope without a commit or release.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using namespace quilm::sqlite;

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quilm-sqlite-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Calling this twice with the same name gives two independent connections to one file, which the
  // busy timeout test relies on to make two writers compete.
  Connection open_db(const std::string& name = "t.db") {
    auto c = Connection::open((dir_ / name).string());
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, OpenReportsTheLibraryError) {
  // SQLite can create a database file but not its parent directory, so the absent directory makes
  // the open fail.
  auto c = Connection::open((dir_ / "missing-dir" / "x.db").string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "unable to open database file");
  EXPECT_FALSE(c.error().no_rows());

  // read-only open of a file that does not exist must not create it
  auto ro = Connection::open((dir_ / "ro.db").string(), open_flags::read_only);
  ASSERT_FALSE(ro);
  EXPECT_FALSE(fs::exists(dir_ / "ro.db"));
}

TEST_F(SqliteTest, UriFilenameCarriesItsParameters) {
  {
    // The inner scope closes the writing connection before the file is opened again through its
    // URI.
    Connection c = open_db("u.db");
    ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
  }
  std::string uri = "file:" + (dir_ / "u.db").string() + "?mode=ro";
  // The flags ask for write access, but mode=ro in the URI narrows it. The open and the count
  // succeed, and only the insert is refused.
  auto c = Connection::open(uri, open_flags::read_write | open_flags::uri);
  ASSERT_TRUE(c) << c.error().message;
  auto n = c->query_row("SELECT count(*) FROM t", [](const Row& r) { return r.i64(0); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto w = c->execute("INSERT INTO t VALUES(2)");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "attempt to write a readonly database");
}

TEST_F(SqliteTest, EveryTypeBindsAndReadsBack) {
  Connection c = open_db();
  // Column x has no declared type, so SQLite applies no conversion and each value keeps the
  // storage class it was bound with.
  ASSERT_TRUE(c.exec("CREATE TABLE v(id INTEGER PRIMARY KEY, x)"));
  const std::vector<std::uint8_t> bytes = {0, 1, 0xff, 0, 'a'};
  // The explicit length 3 keeps the embedded NUL and the "b" after it; without it the string would
  // end at "a".
  const std::string with_nul("a\0b", 3);
  struct Case {
    const char* label;
    Value in;
    Type type;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, Type::null},
      {"i64 max", std::numeric_limits<std::int64_t>::max(), Type::integer},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), Type::integer},
      {"double", 2.5, Type::real},
      {"text", std::string("héllo 世界"), Type::text},
      {"empty text is not null", std::string(), Type::text},
      {"text with NUL", with_nul, Type::text},
      {"blob", bytes, Type::blob},
      {"empty blob is not null", std::vector<std::uint8_t>{}, Type::blob},
      {"hostile text", std::string("x'); DROP TABLE v; --"), Type::text},
  };
  auto ins = c.prepare("INSERT INTO v(x) VALUES(?1)");
  ASSERT_TRUE(ins);
  auto sel = c.prepare("SELECT x FROM v WHERE id=?1");
  ASSERT_TRUE(sel);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // Both statements are prepared once and bound again for every case, so this also checks that
    // nothing of the previous value is left behind.
    ASSERT_TRUE(ins->bind(1, k.in));
    ASSERT_TRUE(ins->run());
    ASSERT_TRUE(sel->bind(1, c.last_insert_rowid()));
    auto v = sel->one([&](const Row& r) -> Result<Value> {
      // The storage class is checked apart from the value, so an empty text or blob that was
      // stored as NULL is caught here.
      EXPECT_EQ(r.type(0), k.type);
      return r.value(0);
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, k.in);
  }

  // The typed helpers of the other C++ types.
  ASSERT_TRUE(c.execute("INSERT INTO v(x) VALUES(?1)", true));
  ASSERT_TRUE(c.execute("INSERT INTO v(x) VALUES(?1)", std::optional<std::string>()));
  ASSERT_TRUE(c.execute("INSERT INTO v(x) VALUES(?1)", std::optional<int>(7)));
  ASSERT_TRUE(c.execute("INSERT INTO v(x) VALUES(?1)", Blob{bytes}));
  // Newest first: index 0 is the blob, 1 the optional holding 7, 2 the empty optional stored as
  // NULL, and 3 the bool stored as integer 1.
  auto last = c.prepare("SELECT x FROM v ORDER BY id DESC LIMIT 4");
  ASSERT_TRUE(last);
  auto rows = last->map([](const Row& r) { return r.get<Value>(0); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], Value(bytes));
  EXPECT_EQ((*rows)[1], Value(std::int64_t{7}));
  EXPECT_EQ((*rows)[2], Value(nullptr));
  EXPECT_EQ((*rows)[3], Value(std::int64_t{1}));
  ASSERT_TRUE(c.exec("SELECT 1"));
  EXPECT_TRUE(c.query_row("SELECT count(*) FROM v", [](const Row& r) { return r.i64(0); }));
}

// A view is read where it lies while the statement runs; the stored row keeps its own copy, so the
// buffer may change once the insert has run. The empty view is text, not NULL.
TEST_F(SqliteTest, TextViewsBindWithoutACopyAndStoreWhatTheyShowed) {
  Connection c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE v(id INTEGER PRIMARY KEY, x)"));
  auto ins = c.prepare("INSERT INTO v(x) VALUES(?1)");
  ASSERT_TRUE(ins);
  std::string buffer;
  for (const std::string& text : {std::string("plain"), std::string("a\0b", 3), std::string()}) {
    buffer = text;
    ASSERT_TRUE(ins->bind_view(1, buffer));
    ASSERT_TRUE(ins->run());
    // Overwriting with the same length changes the bytes the view pointed at: "plain" becomes
    // "zzzzz". Had the row kept the view instead of a copy, the query below would return the z's.
    buffer.assign(buffer.size(), 'z');
    auto v = c.query_row(
        "SELECT x FROM v WHERE id = ?1",
        [](const Row& r) -> Result<Value> {
          EXPECT_EQ(r.type(0), Type::text);
          return r.value(0);
        },
        c.last_insert_rowid());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value(text));
  }
}

// A blob is read in place row after row through one reader; a missing row and a range past the end
// fail, and a move to a missing row closes the reader.
TEST_F(SqliteTest, ABlobReaderReadsRowsInPlaceAndRefusesWhatIsNotThere) {
  Connection c = open_db();
  ASSERT_TRUE(
      c.exec("CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB);"
             "INSERT INTO b VALUES(1, x'00010203'), (2, x'ff'), (3, x'');"));
  EXPECT_FALSE(c.read_blob("b", "v", 9));
  EXPECT_FALSE(c.read_blob("missing", "v", 1));
  auto r = c.read_blob("b", "v", 1);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 4u);
  unsigned char got[4] = {};
  // The arguments are destination, byte count and offset, so this copies the bytes at offsets 2
  // and 3.
  ASSERT_TRUE(r->read(got, 2, 2));
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[1], 3);
  // Two bytes from offset 3 would end at 5, past the 4 bytes of the blob. The next call asks for 5
  // bytes, more than the blob or the local buffer holds.
  EXPECT_FALSE(r->read(got, 2, 3));
  EXPECT_FALSE(r->read(got, 5, 0));
  ASSERT_TRUE(r->reopen(3));
  EXPECT_EQ(r->size(), 0u);
  // Reading nothing from an empty blob succeeds, which sets an open reader on an empty row apart
  // from the closed reader at the end.
  EXPECT_TRUE(r->read(got, 0, 0));
  ASSERT_TRUE(r->reopen(2));
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE(r->read(got, 1, 0));
  EXPECT_EQ(got[0], 0xff);
  EXPECT_FALSE(r->reopen(9));
  // Row 1 exists, yet the reader was closed by the failed move to row 9 and cannot be moved back.
  // Even a read of zero bytes now fails.
  EXPECT_FALSE(r->reopen(1));
  EXPECT_EQ(r->size(), 0u);
  EXPECT_FALSE(r->read(got, 0, 0));
}

TEST_F(SqliteTest, GettersRefuseTheWrongStorageClass) {
  Connection c = open_db();
  // One literal row offers an integer, a text, a NULL, a double and a text made of the byte ff,
  // which is not valid UTF-8.
  auto st = c.prepare("SELECT 42 AS n, 'txt' AS s, NULL AS z, 1.5 AS f, CAST(x'ff' AS TEXT) AS bad");
  ASSERT_TRUE(st);
  auto more = st->step();
  // The first test rules out an error and the second confirms that there is a row; the row may be
  // read only after both.
  ASSERT_TRUE(more && *more);
  Row r = st->row();
  auto as_text = r.text(0);
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error().message, "invalid column type Integer at index 0, name n (expected Text)");
  EXPECT_FALSE(r.i64(1));
  EXPECT_FALSE(r.i64(2));   // NULL is not an integer...
  auto opt = r.opt_i64(2);  // ...but it is an absent one
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
  EXPECT_EQ(*r.f64(0), 42.0);           // integers widen to doubles
  EXPECT_FALSE(r.i64(3));               // doubles never narrow
  EXPECT_FALSE(r.get<std::string>(4));  // text that is not UTF-8
  // The row has five columns, so index 9 must give an error.
  EXPECT_FALSE(r.text(9));
  EXPECT_EQ(*r.get<std::optional<std::string>>(1), std::optional<std::string>("txt"));
  EXPECT_EQ(*r.get<int>(0), 42);
}

TEST_F(SqliteTest, SavepointsCommitAloneAndNestInsideATransaction) {
  Connection c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
  auto rows = [&] {
    return *c.query_row("SELECT COUNT(*) FROM t", [](const Row& r) { return r.get<int64_t>(0); });
  };
  {
    auto sp = c.savepoint("one");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(sp->release());
  }
  EXPECT_TRUE(c.autocommit()) << "alone, a released savepoint is a committed transaction";
  {
    auto sp = c.savepoint("two");
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
  }  // dropped: rolled back
  EXPECT_EQ(rows(), 1);
  // The table holds only the value 1 here. Inside this transaction 3 is rolled back and 4 is
  // released, so the commit leaves 1 and 4, the two rows counted below.
  auto tx = c.transaction(Transaction::Kind::immediate);
  ASSERT_TRUE(tx);
  {
    auto inner = c.savepoint("inner");
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(inner->rollback());
  }
  {
    auto inner = c.savepoint("inner");
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (4)"));
    ASSERT_TRUE(inner->release());
  }
  EXPECT_FALSE(c.autocommit()) << "the outer transaction stays open";
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(rows(), 2);
  // SQL has no way to bind a savepoint name as a parameter, so a name with a quote in it has to be
  // refused.
  EXPECT_FALSE(c.savepoint("x\"; DROP TABLE t; --")) << "names are identifiers only";
}

TEST_F(SqliteTest, StatementsRunAgainAfterReset) {
  Connection c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)"));
  auto ins = c.prepare("INSERT INTO t(k, v) VALUES(?1, ?2)");
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->parameter_count(), 2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ins->bind_all(std::string("k") + char('0' + i), i));
    ASSERT_TRUE(ins->run());
  }
  // A constraint failure is an error with the library's text and code; the statement stays usable.
  ASSERT_TRUE(ins->bind_all("k1", 9));
  // "k1" is already stored with 1, and the failed insert leaves that row as it was. With "k9"
  // added next, the table ends up with four rows: k0, k1, k2 and k9.
  auto dup = ins->run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");
  ASSERT_TRUE(ins->bind_all("k9", 9));
  ASSERT_TRUE(ins->run());

  auto sel = c.prepare("SELECT k, v FROM t WHERE v >= ?1 ORDER BY v");
  ASSERT_TRUE(sel);
  // Binds a new lower limit and runs the same statement again. The row callback passes on the
  // first getter error, which ends the map.
  auto pairs = [&](int from) {
    EXPECT_TRUE(sel->bind(1, from));
    return sel->map([](const Row& r) -> Result<std::pair<std::string, std::int64_t>> {
      auto k = r.text(0);
      if (!k) return std::unexpected(k.error());
      auto v = r.i64(1);
      if (!v) return std::unexpected(v.error());
      return std::pair{*k, *v};
    });
  };
  auto all = pairs(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  auto some = pairs(2);
  ASSERT_TRUE(some);
  // With the limit 2 only k2 (2) and k9 (9) remain, in the order of v.
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].first, "k2");
  EXPECT_EQ((*some)[1].second, 9);

  // A row mapping error ends the map with that error.
  auto bad = sel->map([](const Row& r) { return r.text(1); });
  // The limit 2 is still bound, so there are rows to map, and the first one fails because column 1
  // holds an integer and not text.
  ASSERT_FALSE(bad);

  auto none = c.query_row(
      "SELECT v FROM t WHERE k=?1", [](const Row& r) { return r.i64(0); }, "nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_rows());
  EXPECT_EQ(none.error().message, "Query returned no rows");
  // optional() turns only the "no rows" error into an empty value; the unknown column below stays
  // an error.
  auto opt = optional(std::move(none));
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
  auto err = optional(c.query_row("SELECT nope FROM t", [](const Row& r) { return r.i64(0); }));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "no such column: nope");
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
  Connection c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t(x)"));
  EXPECT_TRUE(c.prepare("SELECT 1; -- trailing comment\n  "));
  auto two = c.prepare("SELECT 1; DROP TABLE t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "multiple statements in one prepare");
  auto syntax = c.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "near \"SELEC\": syntax error");
  // Text with no statement in it is refused too, not returned as a statement that does nothing.
  EXPECT_FALSE(c.prepare("   "));
  // The count can only work if the DROP TABLE in the refused text was never run.
  EXPECT_TRUE(c.query_row("SELECT count(*) FROM t", [](const Row& r) { return r.i64(0); }));
}

TEST_F(SqliteTest, TransactionGuardRollsBackUnlessCommitted) {
  Connection c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t(x)"));
  auto count = [&] { return *c.query_row("SELECT count(*) FROM t", [](const Row& r) { return r.i64(0); }); };
  {
    auto tx = c.transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(1)"));
    EXPECT_FALSE(c.autocommit());
  }  // dropped: rolled back
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(count(), 0);
  {
    auto tx = c.transaction(Transaction::Kind::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(tx->commit());  // a second commit is a misuse, not a crash
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = c.transaction(Transaction::Kind::exclusive);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(count(), 1);
  // Nested BEGIN is SQLite's error, reported as such.
  auto tx = c.transaction();
  ASSERT_TRUE(tx);
  // The failed BEGIN leaves the outer transaction open. tx was declared after c, so it is
  // destroyed first and rolls back while the connection still exists.
  auto nested = c.transaction();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
}

TEST_F(SqliteTest, BusyTimeoutWaitsForTheOtherWriter) {
  Connection a = open_db();
  ASSERT_TRUE(a.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
  Connection b = open_db();

  // An immediate transaction takes the write lock at BEGIN. A deferred one would hold nothing
  // before its first write, and the insert through b would go through.
  auto held = a.transaction(Transaction::Kind::immediate);
  ASSERT_TRUE(held);
  // A zero timeout makes b report the lock at once instead of waiting for it.
  ASSERT_TRUE(b.set_busy_timeout(std::chrono::milliseconds(0)));
  auto busy = b.execute("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().busy());
  EXPECT_EQ(busy.error().message, "database is locked");

  // With a timeout the second writer waits until the first one commits, then succeeds.
  ASSERT_TRUE(b.set_busy_timeout(std::chrono::seconds(30)));
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // Starts as an error, so the check after the join passes only if the writer has stored a
  // success.
  Result<std::int64_t> waited = std::unexpected(Error{});
  std::thread writer([&] {
    {
      std::lock_guard lk(mu);
      started = true;
    }
    cv.notify_one();
    // Written without the mutex, because the main thread reads it only after join().
    waited = b.execute("INSERT INTO t VALUES(2)");
  });
  {
    std::unique_lock lk(mu);
    // The flag under the mutex covers a notification sent before this wait begins as well as a
    // spurious wake-up.
    cv.wait(lk, [&] { return started; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the lock (not asserted)
  // If the writer has not reached the lock yet, its insert finds the lock free and still succeeds,
  // so the sleep above cannot change the outcome.
  ASSERT_TRUE(held->commit());
  writer.join();
  ASSERT_TRUE(waited) << waited.error().message;
  // execute() returns the number of rows changed, here the single inserted row.
  EXPECT_EQ(*waited, 1);
}

}  // namespace
