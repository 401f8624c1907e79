// OpenCode sessions as one editable document: rendering from the database (row conversion, order,
// ownership), and saving an edited document back (contents only, checked, in one transaction).

#include <gtest/gtest.h>

#include <thread>

#include "../support/child.h"
#include "../support/files.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "engine/registry.h"
#include "history/edit/native.h"
#include "history/edit/opencode/document.h"
#include "history_fixture.h"

namespace quilm::history::edit::opencode {
namespace {

namespace stdfs = std::filesystem;

// Flattens a result to one string, so a single comparison checks both that a call was refused and
// why; success reads as "ok".
std::string err_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

// Fixture for a session stored in SQLite: one session row, three messages and two parts,
// registered with the history under the address of the database. Tests reach the rows directly
// through conn, or go through the service calls in read() and save().
class OpenCodeDocument : public testing::HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    services.runs = engine::RunRegistry::create();
    db_path = home_path() / ".local" / "share" / "opencode" / "opencode.db";
    stdfs::create_directories(db_path.parent_path());
    auto c = sqlite::Connection::open(db_path.string());
    ASSERT_TRUE(c);
    // In WAL mode a commit can sit in the -wal file beside the database, which is why db_bytes()
    // reads both files. Deleting a message cascades to its parts when foreign keys are enforced.
    ASSERT_TRUE(c->exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE session(id TEXT PRIMARY KEY, project_id TEXT, title TEXT, time_created INTEGER, score "
        "REAL, "
        "blob BLOB);"
        "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES session(id) ON DELETE "
        "CASCADE, "
        "time_created INTEGER, data TEXT);"
        "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT REFERENCES message(id) ON DELETE CASCADE, "
        "session_id TEXT, time_created INTEGER, data TEXT);"));
    // The real 2.0 and the two-byte blob are here to show that column types survive rendering: 2.0
    // must not turn into 2, and x'00ff' must come back as bytes 0 and 255.
    ASSERT_TRUE(c->execute("INSERT INTO session VALUES('ses_1','p','Title',1,2.0,x'00ff')"));
    conn = std::move(*c);
    // Rows go in out of order, and msg_a and msg_b share time 5, so the order in the rendered
    // document has to come from sorting. The data of msg_b repeats its own ids, which is accepted
    // as long as they match the row.
    message("msg_b", 5, R"({"role":"user","id":"msg_b","sessionID":"ses_1"})");
    message("msg_a", 5, R"({"role":"assistant"})");
    message("msg_0", std::nullopt, R"({"role":"user"})");
    part("prt_2", "msg_a", 2, R"({"type":"text","text":"hello","messageID":"msg_a"})");
    part("prt_1", "msg_a", 1, R"({"type":"text","text":"first"})");
    // The address is the database path and the session id joined by the byte 0x1f.
    insert_session("opencode", "ses_1", "/w", db_path.string() + "\x1f" + "ses_1");
  }
  // An empty time is stored as NULL. A failed ASSERT here leaves this helper, not the test that
  // called it.
  void message(const char* id, std::optional<std::int64_t> t, const char* data) {
    ASSERT_TRUE(conn.execute("INSERT INTO message VALUES(?1,'ses_1',?2,?3)", id, t, data));
  }
  void part(const char* id, const char* m, std::int64_t t, const char* data) {
    ASSERT_TRUE(conn.execute("INSERT INTO part VALUES(?1,?2,'ses_1',?3,?4)", id, m, t, data));
  }
  // Renders through the fixture's own connection, so it also sees changes that are not committed
  // yet.
  Result<Json> render() { return render_document(conn, "ses_1"); }
  // Goes through the service instead of conn, so it still works after a test has dropped that
  // connection.
  Result<SessionFileDocument> read() { return read_session_file(services, "opencode", "ses_1"); }
  // The version must come from the read that the edit started from; a different one is answered
  // with SESSION_EDIT_CONFLICT.
  Result<SessionFileDocument> save(const Json& doc, const std::string& version) {
    return write_session_file(services, "opencode", "ses_1", json::dump_pretty(doc), version);
  }
  // Main file and WAL together, since a write that has not been checkpointed would not show in the
  // main file alone.
  std::string db_bytes() {
    return quilm::testing::slurp(db_path) + quilm::testing::slurp(db_path.string() + "-wal");
  }
  stdfs::path backup() const { return db_path.parent_path() / "opencode.db.ses_1.json.quilm-backup"; }

  stdfs::path db_path;
  // Tests close this by assigning an empty Connection to it.
  sqlite::Connection conn;
};

TEST_F(OpenCodeDocument, RenderingRowsInOrder) {
  auto doc = render();
  ASSERT_TRUE(doc) << doc.error();
  // Comparing the dumped string also fixes the column order and the spelling of numbers. The blob
  // is wrapped in an object with its own key, so it can't be mistaken for text.
  EXPECT_EQ(
      json::dump((*doc)["session"]),
      R"({"id":"ses_1","project_id":"p","title":"Title","time_created":1,"score":2.0,"blob":{"$sqliteBlob":[0,255]}})");
  std::vector<std::string> ids;
  for (const Json& e : (*doc)["messages"]) ids.push_back(e["message"]["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"msg_0", "msg_a", "msg_b"}));  // no time first, then ties by id
  EXPECT_EQ((*doc)["messages"][1]["parts"][0]["id"], "prt_1");
  // A message without parts still gets an empty array.
  EXPECT_EQ((*doc)["messages"][0]["parts"], Json::array());
  // The data column appears as a parsed object, not as a string holding JSON.
  EXPECT_EQ((*doc)["messages"][1]["message"]["data"], Json::parse(R"({"role":"assistant"})"));

  auto text = document_text(*doc);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->first.starts_with("{\n  \"format\": \"opencode-sqlite\",\n  \"sessionId\": \"ses_1\","));
  // The version is the SHA-256 of the exact text, so a difference of one byte in the rendering
  // gives another version.
  EXPECT_EQ(text->second, ids::sha256_hex(text->first));
  auto again = read();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text, text->first);
  EXPECT_EQ(again->version, text->second);
  EXPECT_EQ(again->name, "ses_1.json");
  // The path shown is the database file alone, without the separator and session id of the stored
  // address.
  EXPECT_EQ(again->path, db_path.string());
}

TEST_F(OpenCodeDocument, RenderingRefusals) {
  // Here want is the start of the expected error; an empty string means that rendering must
  // succeed.
  struct Case {
    const char* sql;
    const char* want;
  };
  // SQLite reads 9e999 as infinity, which JSON has no number for. The data cases differ in kind:
  // NULL is no text, '[1]' parses but is no object, and '{' does not parse at all.
  const Case cases[] = {
      {"UPDATE session SET score=9e999", "OpenCode non-finite SQLite value cannot be edited losslessly"},
      {"UPDATE message SET data=NULL WHERE id='msg_0'",
       "OpenCode message/part data must be native JSON text"},
      {"UPDATE message SET data='[1]' WHERE id='msg_0'", "OpenCode data must be an object"},
      {"UPDATE message SET data='{' WHERE id='msg_0'", "OpenCode native data JSON is corrupt: "},
      {"UPDATE part SET message_id=NULL WHERE id='prt_1'", ""},  // the part leaves the message: fewer parts
      {"UPDATE message SET data='{\"messageID\":\"x\"}' WHERE id='msg_0'",
       "OpenCode data messageID does not match native row ownership"},
      {"UPDATE message SET data='{\"sessionID\":\"ses_2\"}' WHERE id='msg_0'",
       "OpenCode data sessionID does not match native row ownership"},
      {"UPDATE message SET id='bad id' WHERE id='msg_0'", "Invalid OpenCode id identity"},
  };
  for (const Case& c : cases) {
    // Each case alters the rows inside a savepoint, and render() sees the change because it uses
    // the same connection.
    ASSERT_TRUE(conn.exec("SAVEPOINT t"));
    ASSERT_TRUE(conn.exec(c.sql)) << c.sql;
    auto r = render();
    if (std::string_view(c.want).empty())
      EXPECT_TRUE(r) << c.sql;
    else
      EXPECT_TRUE(err_of(r).starts_with(c.want)) << c.sql << " -> " << err_of(r);
    // ROLLBACK TO undoes the change but leaves the savepoint open, so RELEASE has to follow before
    // the next case starts.
    ASSERT_TRUE(conn.exec("ROLLBACK TO t; RELEASE t"));
  }
  // In turn: no underscore after the prefix, a wrong prefix, a trailing space, and a dot after a
  // good prefix.
  for (const char* id : {"ses.1", "x_1", "ses_1 ", "ses_a.b"})
    EXPECT_EQ(err_of(check_session_id(id)), "Invalid OpenCode session identity") << id;
  // The two session ids agree, which leaves the path as the reason for the refusal.
  EXPECT_EQ(err_of(check_database_address("/o/other.db", "ses_1", "ses_1")),
            "OpenCode database address does not match this session");
  // SQLite's default open creates a missing file, so its absence is checked both before and after
  // the attempt.
  EXPECT_FALSE(stdfs::exists(db_path.parent_path() / "missing.db"));
  EXPECT_TRUE(err_of(open_database(db_path.parent_path() / "missing.db", true))
                  .starts_with("OpenCode database is unavailable: "));
  EXPECT_FALSE(stdfs::exists(db_path.parent_path() / "missing.db"));  // never created
}

TEST_F(OpenCodeDocument, SavingEdits) {
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  conn = sqlite::Connection();  // OpenCode's own connection is closed for the byte comparison
  // Taken after conn is closed, because closing the last connection to a WAL database can move
  // pages into the main file and change the bytes without any edit.
  const std::string before = db_bytes();

  // An unchanged text, or one with members reordered, changes nothing and makes no backup.
  auto same = write_session_file(services, "opencode", "ses_1", doc->text, doc->version);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->version, doc->version);
  Json reordered = Json::parse(doc->text);
  Json msg = reordered["messages"][1]["message"];
  Json flipped = Json::object();
  // Json keeps members in insertion order, so adding them from last to first gives equal content
  // with different text. Whether something changed must therefore be judged by content, not by
  // comparing strings.
  for (auto it = msg.rbegin(); it != msg.rend(); ++it) flipped[std::string(it.key())] = it.value();
  reordered["messages"][1]["message"] = flipped;
  auto re = save(reordered, doc->version);
  ASSERT_TRUE(re) << re.error();
  EXPECT_EQ(re->version, doc->version);
  EXPECT_FALSE(stdfs::exists(backup()));
  EXPECT_EQ(db_bytes(), before);

  // Refusals, each before anything is written.
  auto edit = [&](auto change) {
    // Each call starts from a fresh copy of the document, so one refused change does not leak into
    // the next.
    Json d = Json::parse(doc->text);
    change(d);
    return err_of(save(d, doc->version));
  };
  // The text is unchanged here, yet the stale version is still refused: the version check also
  // covers a save with nothing to write.
  EXPECT_EQ(err_of(save(Json::parse(doc->text), "stale")), "SESSION_EDIT_CONFLICT");
  // The data of msg_a holds no id, so this adds one that contradicts the row.
  EXPECT_EQ(edit([](Json& d) { d["messages"][1]["message"]["data"]["id"] = "msg_x"; }),
            "OpenCode id identity/ownership cannot be changed");
  EXPECT_EQ(edit([](Json& d) { d["messages"][1]["message"]["time_created"] = 9; }),
            "OpenCode native SQLite time_created is read-only; edit native data/title instead");
  // Moves prt_1 whole from msg_a to msg_b. Its id is still in the document, so looking for unknown
  // ids would not catch this; the parent has to be compared as well.
  EXPECT_EQ(edit([](Json& d) {
              Json p = d["messages"][1]["parts"][0];
              d["messages"][2]["parts"].push_back(p);
              d["messages"][1]["parts"].erase(0);
            }),
            "Cannot insert, rename or reparent OpenCode SQLite parts");
  // Seen by id, a rename is msg_a missing and an unknown msg_new added. The removal alone would be
  // allowed, the addition is not.
  EXPECT_EQ(edit([](Json& d) { d["messages"][1]["message"]["id"] = "msg_new"; }),
            "Cannot insert or rename OpenCode SQLite messages");
  // Null is a valid title, as the real edit below shows; a number is not.
  EXPECT_EQ(edit([](Json& d) { d["session"]["title"] = 5; }), "OpenCode session title must be text or null");
  // A missing column is an error and is not read as null.
  EXPECT_EQ(edit([](Json& d) { d["session"].erase("title"); }),
            "OpenCode native SQLite columns cannot be added or removed");
  // This is the format name of sessions kept as a file tree, but it does not fit a session that
  // lives in a database.
  EXPECT_EQ(edit([](Json& d) { d["format"] = "opencode-tree"; }),
            "OpenCode document format or session identity changed");
  EXPECT_EQ(edit([](Json& d) { d["messages"].push_back(d["messages"][0]); }),
            "Duplicate OpenCode native record msg_0");
  EXPECT_FALSE(stdfs::exists(backup()));
  EXPECT_EQ(db_bytes(), before);

  // A real edit: a part's text, the title to null, a removed message that takes its parts.
  Json d = Json::parse(doc->text);
  d["messages"][1]["parts"][1]["data"]["text"] = "edited";
  d["session"]["title"] = nullptr;
  // Erased last, because removing index 0 shifts the messages that the lines above address by
  // index.
  d["messages"].erase(0);
  auto saved = save(d, doc->version);
  ASSERT_TRUE(saved) << saved.error();
  // The backup is the document's text as it was before the save, not a copy of the database.
  EXPECT_EQ(quilm::testing::slurp(backup()), doc->text);
  auto c = sqlite::Connection::open(db_path.string(), sqlite::open_flags::read_only);
  ASSERT_TRUE(c);
  auto text = c->query_row("SELECT json_extract(data,'$.text') FROM part WHERE id='prt_2'",
                           [](const sqlite::Row& r) { return r.get<std::string>(0); });
  EXPECT_EQ(*text, "edited");
  auto null_title = c->query_row("SELECT title IS NULL FROM session",
                                 [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  EXPECT_EQ(*null_title, 1);
  auto left = c->query_row("SELECT COUNT(*) FROM message",
                           [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  EXPECT_EQ(*left, 2);
  auto reread = read();
  ASSERT_TRUE(reread);
  // The version returned by a save equals that of a fresh read, so a caller can go on editing
  // without reading again.
  EXPECT_EQ(reread->version, saved->version);
}

// Another process writing the database: a save waits for its write lock (5 s), then fails with
// SQLite's own text and writes nothing; a change that process commits meanwhile is never
// overwritten (the save sees the document moved and refuses); a lock let go in time lets it commit.
TEST_F(OpenCodeDocument, ASaveWhileAnotherProcessWritesTheDatabase) {
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  // Drops the fixture's connection, so that it takes no part in the locking below.
  conn = sqlite::Connection();
  Json d = Json::parse(doc->text);
  d["messages"][1]["parts"][1]["data"]["text"] = "edited";
  // Joins the part's text and the session title into one string such as "hello/Title", so one
  // comparison shows both what the save wrote and what the other process wrote.
  auto part_text = [&] {
    auto c = sqlite::Connection::open(db_path.string(), sqlite::open_flags::read_only).value();
    return *c.query_row(
        "SELECT json_extract(data,'$.text') || '/' || (SELECT title FROM session) FROM part "
        "WHERE id='prt_2'",
        [](const sqlite::Row& r) { return r.get<std::string>(0); });
  };
  {
    quilm::testing::PipedChild holder({"/usr/bin/sqlite3", db_path.string()}, {});
    // BEGIN IMMEDIATE takes the write lock at once, and the SELECT prints its word after that.
    // Reading the line therefore proves that the lock is held before the save begins.
    holder.send("BEGIN IMMEDIATE; UPDATE session SET title='held'; SELECT 'locked';");
    ASSERT_EQ(holder.read_line(), "locked");
    // The save can run on this thread because the lock is not released until it has given up, so
    // this line takes the whole wait.
    EXPECT_EQ(err_of(save(d, doc->version)), "database is locked");
    EXPECT_FALSE(stdfs::exists(backup()));
    holder.send("ROLLBACK;");
    EXPECT_EQ(holder.finish(), 0) << holder.stderr_text();
  }
  EXPECT_EQ(part_text(), "hello/Title");

  quilm::testing::PipedChild writer({"/usr/bin/sqlite3", db_path.string()}, {});
  writer.send("BEGIN IMMEDIATE; UPDATE session SET title='theirs'; SELECT 'locked';");
  ASSERT_EQ(writer.read_line(), "locked");
  std::string outcome;
  // Runs on its own thread so that this one can commit meanwhile. The outcome does not depend on
  // timing: whether the save starts before or after the commit, it finds the title changed. The
  // string is read after join(), so the two threads don't race on it.
  std::thread saving([&] { outcome = err_of(save(d, doc->version)); });
  writer.send("COMMIT;");
  saving.join();
  EXPECT_EQ(writer.finish(), 0) << writer.stderr_text();
  EXPECT_EQ(outcome, "SESSION_EDIT_CONFLICT");
  EXPECT_EQ(part_text(), "hello/theirs");
  EXPECT_FALSE(stdfs::exists(backup()));

  // A lock let go within the wait: the save commits.
  auto fresh = read();
  ASSERT_TRUE(fresh) << fresh.error();
  Json e = Json::parse(fresh->text);
  e["messages"][1]["parts"][1]["data"]["text"] = "edited";
  quilm::testing::PipedChild brief({"/usr/bin/sqlite3", db_path.string()}, {});
  // This transaction takes the lock but changes nothing, so the version just read stays valid
  // after the rollback.
  brief.send("BEGIN IMMEDIATE; SELECT 'locked';");
  ASSERT_EQ(brief.read_line(), "locked");
  std::thread waiting([&] { outcome = err_of(save(e, fresh->version)); });
  brief.send("ROLLBACK;");
  waiting.join();
  EXPECT_EQ(brief.finish(), 0) << brief.stderr_text();
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(part_text(), "edited/theirs");
}

TEST_F(OpenCodeDocument, IntegersBeyondSixtyFourBitsAreNotRewritten) {
  // The value of n has 30 digits, far more than 64 bits can hold. Parsing it into a double and
  // writing it back would lose digits.
  ASSERT_TRUE(conn.exec(
      "UPDATE part SET data='{\"type\":\"text\",\"text\":\"t\",\"n\":123456789012345678901234567890} ' WHERE "
      "id='prt_1'"));
  // Reading such a row still works; the refusal comes when the row would have to be rewritten.
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  Json d = Json::parse(doc->text);
  d["messages"][1]["parts"][0]["data"]["text"] = "changed";
  EXPECT_EQ(err_of(save(d, doc->version)),
            "OpenCode part prt_1 holds an integer beyond 64 bits and cannot be rewritten losslessly");
  // Reads the stored column as raw text, since parsing it could itself alter the number.
  auto raw = conn.query_row("SELECT data FROM part WHERE id='prt_1'",
                            [](const sqlite::Row& r) { return r.get<std::string>(0); });
  EXPECT_NE(raw->find("123456789012345678901234567890"), std::string::npos);
  // The other rows stay editable.
  Json other = Json::parse(doc->text);
  // Changes prt_2 and leaves prt_1 as it was, so the row with the big number needs no rewrite. The
  // version is still good because the refused save wrote nothing.
  other["messages"][1]["parts"][1]["data"]["text"] = "fine";
  EXPECT_TRUE(save(other, doc->version));

  struct Case {
    const char* text;
    bool big;
  };
  // The limits are 2^64-1 upwards and -2^63 downwards, each tested with its neighbour one step
  // beyond. 1e400 is not written as an integer, digits inside quotes are a string, and the last
  // case shows that nested values are searched too.
  const Case cases[] = {{"18446744073709551615", false},
                        {"18446744073709551616", true},
                        {"-9223372036854775808", false},
                        {"-9223372036854775809", true},
                        {"1e400", false},
                        {"\"123456789012345678901\"", false},
                        {"[1.5, 99999999999999999999999]", true}};
  for (const Case& c : cases) EXPECT_EQ(has_oversized_integer(c.text), c.big) << c.text;
}

}  // namespace
}  // namespace quilm::history::edit::opencode

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

namespace quilm::history::edit::opencode {
namespace {

// Fixture for a session stored as a tree of JSON files, one for each record:
// session/prj/ses_t.json, message/ses_t/<id>.json and part/<message id>/<id>.json. It uses the
// same read and write calls as the database fixture; the stored address decides which layout is
// used.
class OpenCodeTree : public testing::HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    services.runs = engine::RunRegistry::create();
    root = home_path() / "oc" / "storage";
    session_file = root / "session" / "prj" / "ses_t.json";
    write(session_file, R"({"id":"ses_t","projectID":"prj","title":"T"})");
    msg("msg_2", R"({"id":"msg_2","sessionID":"ses_t","role":"assistant"})");  // no time: last
    // Among database rows a message without a time sorts first; here it sorts last.
    msg("msg_1", R"({"id":"msg_1","sessionID":"ses_t","role":"user","time":{"created":5}})");
    // The start times run against the ids: prt_b starts at 1 and prt_a at 9, so sorting by time
    // would give the opposite order to sorting by id.
    part("msg_2", "prt_b",
         R"({"id":"prt_b","sessionID":"ses_t","messageID":"msg_2","text":"b","time":{"start":1}})");
    part("msg_2", "prt_a",
         R"({"id":"prt_a","sessionID":"ses_t","messageID":"msg_2","text":"a","time":{"start":9}})");
    part("msg_1", "prt_c", R"({"id":"prt_c","sessionID":"ses_t","messageID":"msg_1","text":"c"})");
    // The address is the path of the session file itself, with no separator or session id added.
    insert_session("opencode", "ses_t", "/w", session_file.string());
  }
  void msg(const std::string& id, const char* body) {
    write(root / "message" / "ses_t" / (id + ".json"), body);
  }
  // Parts are filed under their message's id, not under the session's.
  void part(const std::string& m, const std::string& id, const char* body) {
    write(root / "part" / m / (id + ".json"), body);
  }
  Result<SessionFileDocument> read() { return read_session_file(services, "opencode", "ses_t"); }
  Result<SessionFileDocument> save(const Json& d, const std::string& v) {
    return write_session_file(services, "opencode", "ses_t", json::dump_pretty(d), v);
  }
  stdfs::path root, session_file;
};

TEST_F(OpenCodeTree, Rendering) {
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  Json d = Json::parse(doc->text);
  EXPECT_EQ(d["format"], "opencode-tree");
  EXPECT_EQ(d["messages"][0]["message"]["id"], "msg_1");
  EXPECT_EQ(d["messages"][1]["parts"][0]["id"], "prt_a");  // parts by id, whatever their times
  // Directory listings come in no fixed order, so an equal version on a second read depends on the
  // records being sorted.
  auto again = read();
  EXPECT_EQ(again->version, doc->version);

  // A linked message file, a folder named like a file, an unsafe project folder.
  stdfs::create_symlink(root / "message" / "ses_t" / "msg_1.json", root / "message" / "ses_t" / "msg_3.json");
  // The link points to a valid message in the same folder and is refused all the same.
  EXPECT_EQ(err_of(read()), "OpenCode native path crosses a link or invalid directory");
  // Each bad entry is removed before the next is made, so that each error has a single cause.
  stdfs::remove(root / "message" / "ses_t" / "msg_3.json");
  stdfs::create_directories(root / "message" / "ses_t" / "msg_4.json");
  EXPECT_EQ(err_of(read()), "OpenCode native path has an unexpected file type");
  stdfs::remove(root / "message" / "ses_t" / "msg_4.json");
  // A name ending in .JSON does not make the read fail, although its body carries no id.
  write(root / "message" / "ses_t" / "msg_5.JSON", "{}");
  EXPECT_TRUE(read());
  auto spaced = root / "session" / "p q" / "ses_t.json";
  write(spaced, R"({"id":"ses_t"})");
  // Called directly, because read() would use the registered path under prj. The session id is
  // right, so the space in the folder name is what gets refused.
  EXPECT_EQ(err_of(read_storage_tree(spaced, "ses_t")), "Invalid OpenCode project directory");
}

TEST_F(OpenCodeTree, Saving) {
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  auto same = write_session_file(services, "opencode", "ses_t", doc->text, doc->version);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(stdfs::exists(root / "session" / "prj" / ".ses_t.quilm-session.json.quilm-backup"));

  // Another process rewrote a file between the read and the save.
  write(root / "part" / "msg_1" / "prt_c.json",
        R"({"id":"prt_c","sessionID":"ses_t","messageID":"msg_1","text":"x"})");
  Json d = Json::parse(doc->text);
  d["messages"][0]["parts"][0]["text"] = "edited";
  // The edit aims at the very file that changed on disk, so saving it would have lost the other
  // process's text.
  EXPECT_EQ(err_of(save(d, doc->version)), "SESSION_EDIT_CONFLICT");
  EXPECT_EQ(err_of(save(d, "stale")), "SESSION_EDIT_CONFLICT");

  // Reads again to pick up the new version; this text, with "x" in prt_c, is also what the backup
  // must hold later.
  doc = read();
  d = Json::parse(doc->text);
  d["messages"][0]["parts"][0]["text"] = "edited";
  d["messages"][1]["parts"].erase(0);  // prt_a goes
  d["session"]["title"] = "New";
  auto saved = save(d, doc->version);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(stdfs::exists(root / "part" / "msg_2" / "prt_a.json"));
  EXPECT_NE(quilm::testing::slurp(root / "part" / "msg_1" / "prt_c.json").find("edited"), std::string::npos);
  // A rewritten file gets a hidden backup of its own in its folder, besides the backup of the
  // whole document next to the session file.
  EXPECT_TRUE(stdfs::exists(root / "part" / "msg_1" / ".prt_c.json.quilm-backup"));
  EXPECT_EQ(quilm::testing::slurp(root / "session" / "prj" / ".ses_t.quilm-session.json.quilm-backup"),
            doc->text);
  // Names with this prefix must not outlast a finished save, wherever in the tree they might be.
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quilm-opencode-delete-")) << e.path();
  EXPECT_EQ(read()->version, saved->version);
  // The backups now lie among the native files, yet a read and an unchanged save still work.
  EXPECT_EQ(err_of(save(Json::parse(saved->text), saved->version)), "ok");
  Json bad = Json::parse(saved->text);
  bad["messages"][0]["message"]["sessionID"] = "ses_x";
  EXPECT_EQ(err_of(save(bad, saved->version)), "OpenCode sessionID identity/ownership cannot be changed");
}

// Five files change; the third cannot be replaced (a process holds it open): the first two are
// reverted and the last two never touched.
TEST_F(OpenCodeTree, AFailedChangeRevertsTheEarlierOnes) {
  part("msg_1", "prt_d", R"({"id":"prt_d","sessionID":"ses_t","messageID":"msg_1","text":"d"})");
  part("msg_1", "prt_e", R"({"id":"prt_e","sessionID":"ses_t","messageID":"msg_1","text":"e"})");
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  Json d = Json::parse(doc->text);
  for (Json& e : d["messages"])
    for (Json& p : e["parts"]) p["text"] = "changed";
  d["session"]["title"] = "changed";
  // Changes in path order: part/msg_1/prt_c, prt_d, prt_e, part/msg_2/prt_a, prt_b, session/... -> the
  // third is prt_e.
  std::map<stdfs::path, std::string> before;
  // Keeps the bytes of the files as they are before the save, to compare with at the end.
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file()) before[e.path()] = quilm::testing::slurp(e.path());
  const stdfs::path third = root / "part" / "msg_1" / "prt_e.json";
  int ready[2];
  // The child writes to this pipe after its open() call, so the blocking read below holds the save
  // back until then.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    (void)::open(third.c_str(), O_RDONLY);
    (void)!::write(ready[1], "r", 1);
    // Keeps the descriptor open until the child is killed, and keeps the child from running on
    // into the rest of the test.
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The result is kept and checked later, so that the child is killed and reaped before an
  // expectation can fail.
  auto r = save(d, doc->version);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(err_of(r).starts_with("native source is open in another process")) << err_of(r);
  // Covers the files changed and then restored as well as those not reached. Files that were not
  // in the snapshot, such as backups, are not compared.
  for (const auto& [path, bytes] : before) EXPECT_EQ(quilm::testing::slurp(path), bytes) << path;
}

}  // namespace
}  // namespace quilm::history::edit::opencode
