// The session list and archive, per-session bookkeeping, workspaces and deletion, on a real app.db.
#include "history/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/record.h"
#include "core/time.h"
#include "history_fixture.h"
#include "settings/paths.h"

namespace quilm::history {
namespace {

using testing::HistoryTest;
namespace stdfs = std::filesystem;

// Adds nothing to the base fixture; a type of its own gives these tests a separate suite name,
// while db, sql(), scalar() and insert_session() come from HistoryTest.
class HistoryReader : public HistoryTest {};

// Keeps the order of the list, so comparing its result checks the sorting as well as which
// sessions are present.
std::vector<std::string> ids_of(const std::vector<SessionMeta>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.session_id);
  return out;
}

TEST_F(HistoryReader, ListOrdersByUpdateSkipsArchivedAndUndecodableRows) {
  insert_session("claude", "old", "/w", "/w/old.jsonl", std::nullopt);
  insert_session("claude", "new", "/w", "/w/new.jsonl", 5);
  insert_session("claude", "none", "/w", "/w/none.jsonl", std::nullopt);
  // The undecodable row gets the highest stamp, 9, so it would come first if it were not skipped.
  insert_session("claude", "bad", "/w", "/w/bad.jsonl", 9);
  sql("UPDATE sessions SET title=X'00' WHERE session_id='bad'");  // another tool wrote a blob
  ASSERT_TRUE(db->remember_session_model("claude", "new", "m1", 1));

  ::testing::internal::CaptureStderr();
  // Capturing stderr around the call is the only way to see a skipped row: the call itself still
  // succeeds.
  auto list = reader::query_sessions(*db);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].session_id, "new");
  // The model comes from remember_session_model above, so this also checks that remembered values
  // are joined to the row.
  EXPECT_EQ((*list)[0].model, "m1");
  EXPECT_NE(err.find("[history] skipping undecodable row: "), std::string::npos) << err;

  // Archived: out of the list, in the archive as it was when archived, also after the row changes.
  SessionMeta snap = (*list)[0];
  // The remote fields are set only on this copy and never written to the session's row, so they
  // can come back from the archive only through the stored snapshot.
  snap.remote = true;
  snap.remote_path = "/r/new.jsonl";
  ASSERT_TRUE(reader::store_archive(*db, snap));
  sql("UPDATE sessions SET title='renamed by a rescan' WHERE session_id='new'");
  // The two rows without a stamp follow the stamped ones, here in the order they were inserted.
  EXPECT_EQ(ids_of(reader::query_sessions(*db).value()), (std::vector<std::string>{"old", "none"}));
  auto archived = reader::list_archives(*db).value();
  ASSERT_EQ(archived.size(), 1u);
  // Compares the whole record: the old title and the remote fields must survive, although the
  // session's row now carries another title.
  EXPECT_EQ(archived[0], snap);

  // A corrupt snapshot is skipped with its line; restoring brings the session back.
  sql("INSERT INTO session_archives(engine, session_id, workspace_path, snapshot_json, archived_at) "
      "VALUES('claude','x','/w','{}', 99)");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader::list_archives(*db).value().size(), 1u);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[history] skipping corrupt archive snapshot: missing field"),
            std::string::npos);
  // Archiving left the session's row in place, so dropping the archive row is enough to list it
  // again. The count is 3 and not 4 because "bad" still does not decode; the corrupt archive "x"
  // matches no session and hides none.
  ASSERT_TRUE(reader::delete_archive(*db, "claude", "new"));
  EXPECT_EQ(reader::query_sessions(*db).value().size(), 3u);

  SessionMeta blank = snap;
  // A path of blanks only counts as missing, the same as an empty one.
  blank.workspace_path = "   ";
  EXPECT_EQ(reader::store_archive(*db, blank).error(),
            "archive_session: engine, sessionId and workspacePath are required");
}

// A list written as JSON bytes, as text.
Result<std::string> text_of(Result<std::vector<std::uint8_t>> bytes) {
  // Passes the error on unchanged, so a failed query shows its own message in the assertion.
  if (!bytes) return fail(std::move(bytes).error());
  return std::string(bytes->begin(), bytes->end());
}

// The bytes the answer line holds for a list given as records: their value tree as the socket
// writes it.
std::string answer_bytes(const std::vector<SessionMeta>& list) {
  // No indentation and no ASCII-only escaping, so multi-byte characters stay as they are; the
  // replace handler substitutes U+FFFD for bytes that are not UTF-8, where the default handler
  // would throw.
  return json::to_value(list).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The lists written straight from the rows against the records of the same rows written as
// values: the same bytes, the same rows skipped with the same lines, over rows no scan writes (the
// table is made again without its column types and constraints, as another tool could leave it).
TEST_F(HistoryReader, ListTextsEqualTheRecordsAnswers) {
  // Columns without a declared type have no affinity, so SQLite keeps each value as it was
  // written: '12' stays text and 1.5 stays real.
  sql("DROP TABLE sessions");
  // The column order fixes the indexes in the messages checked below: file_size is 4, title is 6,
  // custom_title is 12, and the joined provider_id comes out as 15.
  sql("CREATE TABLE sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, "
      "preview, created_at, updated_at, message_count, pinned, custom_title, PRIMARY KEY(engine, "
      "session_id))");
  const std::string odd = "q\"b\\s/\x01\x1f\x7f\n\r\t\b\f\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xc3\xa9";
  // Each row: its values as SQL expressions, in column order after engine and id.
  struct Row {
    // The values are spliced into the INSERT as SQL and not bound, which lets a row hold casts,
    // blobs and NULLs. Each needs eleven expressions, workspace_path to custom_title.
    std::string id, values;
  } rows[] = {
      {"plain", "'/w','/w/a.jsonl',1,2,'t','p',3,4,5,0,NULL"},
      {"null-title", "'/w','/w/b.jsonl',1,2,NULL,'p',3,4,5,0,NULL"},
      {"odd-texts", "?1,?1,1,2,?1,?1,NULL,NULL,0,1,?1"},
      {"nul-inside", "'/w',CAST(X'2F0061' AS TEXT),1,2,CAST(X'610062' AS TEXT),'',NULL,5,0,0,''"},
      {"bad-utf8-title", "'/w','/w/c',1,2,CAST(X'C328' AS TEXT),'p',1,6,1,0,NULL"},
      {"bad-utf8-path", "CAST(X'2FFF' AS TEXT),'/w/d',1,2,'t','p',1,7,1,0,NULL"},
      {"surrogate", "'/w','/w/e',1,2,CAST(X'EDA080' AS TEXT),'p',1,8,1,0,NULL"},
      {"overlong", "'/w','/w/f',1,2,CAST(X'C0AF' AS TEXT),'p',1,9,1,0,NULL"},
      {"huge",
       "'/w','/w/g',9223372036854775807,-9223372036854775808,'t','p',-1,"
       "9223372036854775807,-9223372036854775808,-9223372036854775808,NULL"},
      {"real-size", "'/w','/w/h',1.5,2,'t','p',1,10,1,0,NULL"},
      {"text-size", "'/w','/w/i','12',2,'t','p',1,11,1,0,NULL"},
      {"text-stamp", "'/w','/w/j',1,2,'t','p','3',12,1,0,NULL"},
      {"real-stamp", "'/w','/w/k',1,2,'t','p',1,13.5,1,0,NULL"},
      {"null-pinned", "'/w','/w/l',1,2,'t','p',1,14,1,NULL,NULL"},
      {"pinned-two", "'/w','/w/m',1,2,'t','p',1,15,1,2,'mine'"},
      {"blob-custom", "'/w','/w/n',1,2,'t','p',1,16,1,0,X'61'"},
      {"int-custom", "'/w','/w/o',1,2,'t','p',1,17,1,0,7"},
      {"blob-preview", "'/w','/w/p',1,2,'t',X'00',1,18,1,0,NULL"},
      {"compound", "'/w',CAST(X'2F772F6462' AS TEXT) || char(31) || 'ses',0,0,'','',NULL,NULL,0,0,NULL"},
  };
  for (const Row& r : rows) {
    const std::string insert = "INSERT INTO sessions VALUES('claude','" + r.id + "'," + r.values + ")";
    // SQLite refuses a bound value when the statement has no parameter for it, so the argument is
    // passed only where ?1 occurs. A repeated ?1 is one parameter, so a single argument fills all
    // its places.
    if (r.values.find("?1") != std::string::npos)
      sql(insert, odd);
    else
      sql(insert);
  }
  // Here the mismatch is in column 0: the engine is a blob instead of text.
  sql("INSERT INTO sessions VALUES(X'636C61', 'blob-engine', '/w','/w/q',1,2,'t','p',1,19,1,0,NULL)");
  // The remembered values of the joins, odd and not.
  sql("INSERT INTO session_models VALUES('claude','plain',?1,1),('claude','huge','m',1)", odd);
  // The efforts include an odd value for "odd-texts", so escaping is also exercised on a joined
  // column.
  sql("INSERT INTO session_efforts VALUES('claude','plain','high',1),('claude','odd-texts',?1,1)", odd);
  // The byte FE never occurs in UTF-8, so "pinned-two" fails on its joined provider although its
  // own columns are readable.
  sql("INSERT INTO session_providers VALUES('claude','plain','p-1',1),('claude','pinned-two',"
      "CAST(X'FE' AS TEXT),1)");
  // Generated rows over an alphabet of what needs escaping, multi-byte characters and bytes that
  // are not UTF-8.
  const std::string_view alphabet[] = {
      "a",    "\"",   "\\", "\x01", "\x1f", "\n", "\xe2\x80\xa8", "\xc3\xa9", "\xf0\x9f\x98\x80",
      "\xff", "\xc3", "/",  " ",    "\x7f", "0"};
  // A fixed seed repeats the same sequence of draws on each run, so a failure can be reproduced.
  std::uint32_t seed = 12345;
  // The comma operator first advances the state, which wraps modulo 2^32 by the rules for unsigned
  // arithmetic, then returns bits 8 to 23, a number from 0 to 65535. The lowest bits of such a
  // generator repeat after short periods and are dropped.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  // The stamps 1000 + i are all different, so these rows have one possible order. The sizes are
  // shifted by 40 bits to give large integers that still fit 64 bits, and the file times may be
  // negative.
  for (int i = 0; i < 300; ++i) {
    std::string title, path;
    // The first draw fixes the number of pieces, 0 to 11, and each further draw picks one. A lone
    // \xc3 can thus be followed by anything, which makes broken sequences at random places.
    for (unsigned k = next() % 12; k > 0; --k) title += alphabet[next() % std::size(alphabet)];
    // The path fills both workspace_path and file_path, while the title also serves as preview and
    // custom title.
    for (unsigned k = next() % 6; k > 0; --k) path += alphabet[next() % std::size(alphabet)];
    // SQLite keeps bound text as given, UTF-8 or not.
    sql("INSERT INTO sessions VALUES('codex',?1,?2,?2,?3,?4,?5,?5,NULL,?6,?4,?7,?5)",
        "gen-" + std::to_string(i), path, std::int64_t{next()} << 40, std::int64_t{next()} - 30000, title,
        std::int64_t{1000 + i}, std::int64_t{next() % 3});
  }
  // The snapshot '{}' cannot be decoded, yet the session must leave the list: the archive row
  // alone decides that, not its contents.
  sql("INSERT INTO session_archives VALUES('claude','plain','/w','{}',5)");
  ::testing::internal::CaptureStderr();
  auto records = reader::query_sessions(*db);
  const std::string records_lines = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  auto text = text_of(reader::query_sessions_json(*db));
  const std::string text_lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(records) << records.error();
  ASSERT_TRUE(text) << text.error();
  // Equal answers would also come from two empty lists, so the checks further down make sure that
  // many rows were listed and that the expected ones were skipped.
  EXPECT_EQ(*text, answer_bytes(*records));
  // Compares the whole log, so the same rows must be reported with the same wording and in the
  // same order.
  EXPECT_EQ(text_lines, records_lines);
  // What the table holds: most rows listed, every hostile one skipped with its line.
  EXPECT_GT(records->size(), 100u);
  // The title bytes C3 28 start a two-byte character without a valid second byte. The message
  // names both the column and its index.
  EXPECT_NE(text_lines.find("invalid UTF-8 in column title (index 6)"), std::string::npos) << text_lines;
  EXPECT_NE(text_lines.find("invalid column type Null at index 6"), std::string::npos) << text_lines;
  // A size of 1.5 is refused and not rounded to an integer.
  EXPECT_NE(text_lines.find("invalid column type Real at index 4"), std::string::npos) << text_lines;
  EXPECT_NE(text_lines.find("invalid UTF-8 in column provider_id (index 15)"), std::string::npos)
      << text_lines;
  // Both ends of the 64-bit range must appear digit for digit; a detour through a double would
  // lose the low digits, since it is exact only up to 2^53.
  EXPECT_NE(text->find(R"("fileSize":9223372036854775807,"fileMtimeMs":-9223372036854775808)"),
            std::string::npos);
  // The title is the three bytes 61 00 62. Handling it as a C string would cut it after "a"; here
  // the NUL must come out as an escape.
  EXPECT_NE(text->find(R"("title":"a\u0000b")"), std::string::npos);
  EXPECT_EQ(text->find("\"sessionId\":\"plain\""), std::string::npos);  // archived

  // The archive: snapshots with and without the remote fields, escapes the writer does not use,
  // and corrupt and unreadable ones.
  sql("DELETE FROM session_archives");
  // Any decoded record would do as a carrier; the fields that matter are overwritten below.
  SessionMeta snap = (*records)[0];
  snap.title = odd;
  snap.remote = true;
  snap.remote_path = "/r/" + odd;
  ASSERT_TRUE(reader::store_archive(*db, snap));
  // The second snapshot needs another session id, because the archive is keyed by engine and
  // session.
  snap.session_id = "local";
  snap.remote = false;
  snap.remote_path.reset();
  // An empty custom title is present, unlike a missing one, and both ways of writing must agree on
  // the difference.
  snap.custom_title = "";
  ASSERT_TRUE(reader::store_archive(*db, snap));
  const std::string_view snapshots[] = {
      R"({"engine":"e","sessionId":"esc","workspacePath":"\u002f\u2028\ud83d\ude00","filePath":"","fileSize":0,)"
      R"("fileMtimeMs":1000,"title":"\/","preview":"","createdAt":null,"updatedAt":1,"messageCount":0,)"
      R"("pinned":true,"customTitle":null,"model":null,"effort":null,"provider":null,"remotePath":null})",
      R"({"engine":"e","sessionId":"dup","sessionId":"dup"})",
      R"(["e","arr","/w","",0,0,"","",null,null,0,false,null,null,null,null,true,"/r"])",
      "{}",
  };
  // Serves as the row's session_id and as archived_at, 100 to 103. The row key therefore differs
  // from the sessionId inside the snapshot, which is the one the answer shows.
  int stamp = 100;
  for (std::string_view s : snapshots)
    sql("INSERT INTO session_archives VALUES('e',?1,'/w',?2,?3)", std::to_string(stamp), s, stamp), ++stamp;
  // The byte FF makes the column itself unreadable, so this row is reported as unreadable and not
  // as a corrupt snapshot.
  sql("INSERT INTO session_archives VALUES('e','bad','/w',CAST(X'7BFF7D' AS TEXT),1)");
  ::testing::internal::CaptureStderr();
  auto archived = reader::list_archives(*db);
  const std::string archived_lines = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  auto archived_text = text_of(reader::list_archives_json(*db));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), archived_lines);
  ASSERT_TRUE(archived) << archived.error();
  ASSERT_TRUE(archived_text) << archived_text.error();
  // The snapshots were stored in several spellings, so equal bytes mean that the direct writer
  // brings them all to the one form the records give.
  EXPECT_EQ(*archived_text, answer_bytes(*archived));
  EXPECT_EQ(archived->size(), 4u) << archived_lines;  // the two stored, "esc" and "arr"
  EXPECT_NE(archived_text->find(R"("remote":true,"remotePath":"/r/)"), std::string::npos);
  // A repeated field is an error here, not a case of the last value winning.
  EXPECT_NE(archived_lines.find("duplicate field `sessionId`"), std::string::npos) << archived_lines;
  EXPECT_NE(archived_lines.find("skipping unreadable archive row: "), std::string::npos) << archived_lines;
}

// The list written from the unsorted rows keeps the statement's order among equal stamps (those
// come in the order SQLite's sorter gives, here over records that outgrow its memory and are merged
// back from several runs), with rowids out of step with the ids, archived rows left out and a
// stamp that only COALESCE makes 0; and a stamp that is not an integer, or a row that does not
// decode, gives the same bytes and lines as well.
TEST_F(HistoryReader, ListTextsKeepTheStatementsOrderAmongEqualStamps) {
  // Inserts one row for each i from ?1 to ?2 inclusive. Since 5003 is prime, the ids stay distinct
  // for i below 5003 but jump about: 1 gives s02916, 2 gives s00829. The stamps run only from -3
  // to 5, so hundreds of rows share each one, and every thirteenth is NULL. The preview repeats
  // 'p' 200 to 1699 times, which supplies the bulk. file_size equals i, so the later statements
  // can pick rows by it.
  const std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, "
      "preview, created_at, updated_at, message_count) "
      "SELECT CASE i % 3 WHEN 0 THEN 'codex' ELSE 'claude' END, printf('s%05d', (i * 7919) % 5003), '/w', "
      "'/w/' || i, i, i, 't' || i, printf('%.*c', 200 + i % 1500, 'p'), NULL, "
      "CASE i % 13 WHEN 0 THEN NULL ELSE (i * 37) % 9 - 3 END, i FROM n";
  sql(rows, std::int64_t{0}, std::int64_t{3999});
  // Takes out 600 of the 4000 rows and leaves gaps among the early ones, before 401 more are added
  // at the end.
  sql("DELETE FROM sessions WHERE file_size % 5 = 0 AND file_size < 3000");
  sql(rows, std::int64_t{4000}, std::int64_t{4400});
  // Archives 223 of the 3801 rows, spread over the whole range, which leaves 3578 to be listed.
  sql("INSERT INTO session_archives SELECT engine, session_id, '/w', '{}', 1 FROM sessions WHERE file_size % "
      "17 = 3");
  // Gives only some sessions a model, so the join yields both values and NULLs.
  sql("INSERT INTO session_models SELECT engine, session_id, 'm' || file_size, 1 FROM sessions "
      "WHERE file_size % 7 = 1");
  // Guards the setup: with less text the sort could stay in memory and the merge of several runs
  // would not be tested.
  ASSERT_GT(scalar("SELECT sum(length(preview)) FROM sessions"), 3 << 20);  // beyond the sorter's memory

  // Runs both queries on the current table and compares bytes and log. The ASSERT macros return
  // only from this lambda, so a failure in one round does not stop the next.
  auto same_as_records = [&](std::string_view what) {
    ::testing::internal::CaptureStderr();
    auto records = reader::query_sessions(*db);
    const std::string records_lines = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    auto text = text_of(reader::query_sessions_json(*db));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), records_lines) << what;
    ASSERT_TRUE(records) << records.error();
    ASSERT_TRUE(text) << text.error();
    EXPECT_GT(records->size(), 3000u);
    // A plain comparison instead of EXPECT_EQ, which would print both texts of several megabytes
    // on a mismatch.
    EXPECT_TRUE(*text == answer_bytes(*records)) << what;
  };
  same_as_records("integer stamps");
  // Row 4001 is neither archived nor deleted, and its stamp was already 4001 % 9 - 3 = 2. The
  // later update to 2 therefore restores the first state before the next case.
  sql("UPDATE sessions SET updated_at = 2.5 WHERE file_size = 4001");
  same_as_records("a real stamp");
  sql("UPDATE sessions SET updated_at = 2 WHERE file_size = 4001");
  // Neither row is archived or deleted, so both reach the decoder: 17 lies among the early rows,
  // 4002 in the batch added last.
  sql("UPDATE sessions SET title = CAST(X'C328' AS TEXT) WHERE file_size IN (4002, 17)");
  same_as_records("undecodable rows");
}

TEST_F(HistoryReader, PinRenameAndRemember) {
  insert_session("codex", "s", "/w", "/w/s.jsonl");
  ASSERT_TRUE(reader::store_pinned(*db, "codex", "s", true));
  // The title is stored trimmed.
  ASSERT_TRUE(reader::store_custom_title(*db, "codex", "s", "  mine  "));
  auto m = reader::load_session_meta(*db, "codex", "s").value();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->pinned);
  EXPECT_EQ(m->custom_title, "mine");
  // A title of whitespace only clears the custom title instead of storing an empty one.
  ASSERT_TRUE(reader::store_custom_title(*db, "codex", "s", " \t "));
  EXPECT_FALSE(reader::load_session_meta(*db, "codex", "s").value()->custom_title);
  EXPECT_TRUE(reader::store_pinned(*db, "codex", "unknown", true));  // no row: no error

  // The value false means that nothing was written; a blank model is not an error.
  EXPECT_EQ(reader::remember_model(*db, "codex", "s", "  ", util::unique_now_ms()).value(), false);
  EXPECT_TRUE(reader::remember_model(*db, "codex", "s", " m ", util::unique_now_ms()).value());
  // Unlike a custom title, a model is kept with its surrounding spaces; trimming serves only to
  // detect a blank one.
  EXPECT_EQ(reader::load_session_meta(*db, "codex", "s").value()->model, " m ");
  // Two calls within the same millisecond must still differ, since the stamp decides which
  // remembered value wins.
  std::int64_t first = util::unique_now_ms(), second = util::unique_now_ms();
  EXPECT_LT(first, second);
  ASSERT_TRUE(reader::remember_effort(*db, "codex", "s", "high", second));
  // The call succeeds although it changes nothing: an older write arriving late is ignored, not
  // refused.
  ASSERT_TRUE(reader::remember_effort(*db, "codex", "s", "low", first));  // older stamp loses
  EXPECT_EQ(reader::load_session_meta(*db, "codex", "s").value()->effort, "high");

  // Pins the limits from both sides: 64 characters for an engine, 256 for a session id and 128 for
  // a provider, where 120 letters plus the 8 of "-._Z0129" just fit. The provider is not trimmed,
  // so a leading space makes it invalid.
  struct Case {
    std::string engine, id, provider;
    std::string error;  // empty: stored
  } cases[] = {
      {"", "", "", ""},  // empty provider: nothing to write, even with an empty engine
      {std::string(64, 'e'), "s", "p", ""},
      {std::string(65, 'e'), "s", "p", "invalid engine"},
      {"codex", std::string(256, 's'), "p", ""},
      {"codex", std::string(257, 's'), "p", "invalid session id"},
      {"codex", "s", "a b", "invalid provider id"},
      {"codex", "s", " p", "invalid provider id"},
      {"codex", "s", std::string(120, 'a') + "-._Z0129", ""},
      {"codex", "s", std::string(129, 'a'), "invalid provider id"},
  };
  for (const Case& c : cases) {
    auto r = reader::remember_provider(*db, c.engine, c.id, c.provider, util::unique_now_ms());
    if (c.error.empty())
      EXPECT_TRUE(r) << c.provider << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.engine.size() << "/" << c.id.size() << "/" << c.provider;
  }
  // Only the 128-character case stored a provider for codex/s; the refused ones before and after
  // it left no trace.
  EXPECT_EQ(reader::load_session_meta(*db, "codex", "s").value()->provider,
            std::string(120, 'a') + "-._Z0129");

  EXPECT_EQ(reader::session_file_path(*db, "codex", "s").value(), "/w/s.jsonl");
  EXPECT_EQ(reader::session_file_path(*db, "codex", "nope").error(), "session not found: codex/nope");
}

TEST_F(HistoryReader, NativeSessionPathShapes) {
  // The path must be absolute, free of "..", and contain the folder that belongs to the engine: a
  // sessions folder for codex, agent/sessions for pi. The compressed ending is accepted for dsh
  // but not for claude.
  struct Case {
    const char* engine;
    const char* path;
    bool ok;
  } cases[] = {
      {"claude", "/home/u/.claude/projects/-w/s.jsonl", true},
      {"claude", "/home/u/.claude/projects/../s.jsonl", false},
      {"claude", "home/u/.claude/projects/s.jsonl", false},
      {"claude", "/home/u/.claude/projects/s.jsonl.zstd", false},
      {"dsh", "/home/u/.dsh/sessions/a/b/session.v2.jsonl.zstd", true},
      {"codex", "/home/u/.codex/rollouts/x.jsonl", false},
      {"codex", "/home/u/.codex/sessions/2025/x.jsonl", true},
      {"pi", "/home/u/.pi/sessions/x.jsonl", false},
      {"pi", "/home/u/.pi/agent/sessions/w/x.jsonl", true},
      {"hermes", "/x/projects/y.jsonl", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reader::is_native_session_path(c.engine, c.path), c.ok) << c.engine << " " << c.path;
  std::string nul = "/a/projects/x\0y.jsonl";
  // Initialising from the literal stops at the NUL and keeps only 13 characters. The explicit
  // length takes all 21: 13 before the NUL, the NUL itself and 7 after it.
  nul.assign("/a/projects/x\0y.jsonl", 21);
  EXPECT_FALSE(reader::is_native_session_path("claude", nul));
}

TEST_F(HistoryReader, WorkspacesRegisterListAndOrder) {
  auto a = home_path() / "a";
  auto b = home_path() / "b";
  stdfs::create_directories(a);
  stdfs::create_directories(b);
  // Surrounding blanks are trimmed from the path, and without a given name the last folder becomes
  // the name.
  auto first =
      reader::upsert_workspace(*db, "  " + a.string() + "  ", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, a.string());
  EXPECT_EQ(first->name, "a");
  // Registering the same folder again answers the stored row, so its id names that row.
  Json meta{{"branch", "main"}};
  auto again = reader::upsert_workspace(*db, a.string(), meta, std::nullopt, std::nullopt).value();
  EXPECT_EQ(again.id, first->id);
  EXPECT_EQ(again.meta, meta);
  auto third = reader::upsert_workspace(*db, a.string(), std::nullopt, std::nullopt, std::nullopt).value();
  EXPECT_EQ(third.meta, meta);  // a registration without meta keeps the stored one
  // This pin is read back from list[1] below, after the order has been stored.
  EXPECT_TRUE(reader::store_workspace_pinned(*db, again.id, true));

  EXPECT_EQ(reader::upsert_workspace(*db, " ", std::nullopt, std::nullopt, std::nullopt).error(),
            "empty path");
  EXPECT_EQ(reader::upsert_workspace(*db, "/no/such/dir", std::nullopt, std::nullopt, std::nullopt).error(),
            "not a directory: /no/such/dir");
  // An empty object does not count as meta; it is refused instead of being treated like an absent
  // one.
  EXPECT_EQ(reader::upsert_workspace(*db, "/r", Json::object(), std::nullopt, std::nullopt).error(),
            "meta must be a non-empty object when provided");
  // With ssh meta the path is accepted without being a folder on this machine, unlike /no/such/dir
  // above.
  auto remote = reader::upsert_workspace(*db, "/remote/only", Json{{"ssh", "h"}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(remote) << remote.error();

  auto wb = reader::upsert_workspace(*db, b.string(), std::nullopt, std::nullopt, std::nullopt).value();
  // These go through the check alone, which creates no row. A blank parent counts as missing, "
  // nope " is looked up trimmed, and an empty parent without a kind still counts as given.
  struct Check {
    std::optional<Json> meta;
    std::optional<std::string> kind, parent;
    std::string error;
  } checks[] = {
      {Json{{"wsl", "d"}}, {}, {}, "wsl meta requires plugin_add_workspace (host:workspace:remote grant)"},
      {{}, "tree", {}, "unknown workspace kind: tree"},
      {{}, "worktree", "   ", "kind=\"worktree\" requires parent_id"},
      {{}, "worktree", " nope ", "unknown parent workspace: nope"},
      {{}, {}, "", "parent_id requires kind=\"worktree\""},
      {{}, "worktree", wb.id, ""},
  };
  for (const Check& c : checks) {
    auto r = reader::check_new_workspace(*db, c.meta, c.kind, c.parent);
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
  auto child_dir = home_path() / "b-tree";
  stdfs::create_directories(child_dir);
  auto child = reader::upsert_workspace(*db, child_dir.string(), std::nullopt, "worktree", wb.id).value();
  // A worktree child cannot be pinned on its own and gets the same message as an id that does not
  // exist.
  EXPECT_EQ(reader::store_workspace_pinned(*db, child.id, true).error(),
            "workspace not found or is a worktree child");
  EXPECT_EQ(reader::store_workspace_pinned(*db, "missing", true).error(),
            "workspace not found or is a worktree child");

  // Together with the stamp 1 given to "bad" below, this fixes the order of the workspaces that
  // store_workspace_order does not name: 5, then 1, then the one without a stamp.
  sql("UPDATE workspaces SET last_opened_at=5 WHERE id=?1", remote->id);
  sql("UPDATE workspaces SET last_opened_at=NULL WHERE id=?1", child.id);
  // An id without a row is passed over and does not make the call fail.
  ASSERT_TRUE(reader::store_workspace_order(*db, {wb.id, first->id, "unknown"}));
  // Meta that does not parse costs only the meta: the workspace stays listed. The blob name in the
  // next row makes that whole row undecodable.
  sql("INSERT INTO workspaces(id, path, name, last_opened_at, meta) VALUES('bad', '/bad', 'bad', 1, 'not "
      "json')");
  sql("INSERT INTO workspaces(id, path, name, last_opened_at) VALUES('blob', '/blob', X'01', 1)");
  ::testing::internal::CaptureStderr();
  auto list = reader::query_workspaces(*db).value();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[history] skipping undecodable row: "),
            std::string::npos);
  std::vector<std::string> order;
  for (const auto& w : list) order.push_back(w.id);
  // The stored order comes first, the rest follow by last opening, newest first. "blob" is missing
  // because it was skipped.
  EXPECT_EQ(order, (std::vector<std::string>{wb.id, first->id, remote->id, "bad", child.id}));
  EXPECT_FALSE(list[3].meta);
  // The pinned workspace stays second: the pin does not lift it above the stored order.
  EXPECT_TRUE(list[1].pinned);

  // Groups live in the settings and not in app.db, so "g1" must be saved there before a workspace
  // can be put into it.
  settings::AppSettings s = settings::AppSettings::default_record();
  s.workspaceGroups.push_back({"g1", "G", std::nullopt, std::nullopt});
  ASSERT_TRUE(settings::save_settings(s));
  EXPECT_EQ(reader::set_workspace_group(*db, wb.id, "g2").error(), "unknown group: g2");
  // Only the group is checked; a workspace id without a row changes nothing and is no error.
  EXPECT_TRUE(reader::set_workspace_group(*db, "no-row", "g1"));
  ASSERT_TRUE(reader::set_workspace_group(*db, wb.id, "g1"));
  EXPECT_EQ(scalar<std::string>("SELECT group_id FROM workspaces WHERE id=?1", wb.id), "g1");
  // No group means NULL in the column, not an empty string, so the next line reads it as an
  // optional.
  ASSERT_TRUE(reader::set_workspace_group(*db, wb.id, std::nullopt));
  EXPECT_FALSE(scalar<std::optional<std::string>>("SELECT group_id FROM workspaces WHERE id=?1", wb.id));
}

TEST_F(HistoryReader, RemovingAWorkspaceTakesItsSessionRowsOnly) {
  insert_session("claude", "s1", "/w", "/w/s1.jsonl");
  insert_session("claude", "other", "/v", "/v/o.jsonl");
  sql("INSERT INTO workspaces(id, path, name) VALUES('w', '/w', 'w')");
  sql("INSERT INTO workspaces(id, path, name, kind, parent_id) VALUES('c', '/w-tree', 'c', 'worktree', 'w')");
  // This frame lies under another path but belongs to session s1, whose row goes, so it must go
  // too.
  sql("INSERT INTO accepted_internal_frames(engine, session_id, frame_hash, workspace_path) "
      "VALUES('claude','s1','h','/elsewhere')");
  // The reverse case: the session is unknown, but the frame's path is that of the removed
  // workspace.
  sql("INSERT INTO accepted_internal_frames(engine, session_id, frame_hash, workspace_path) "
      "VALUES('x','y','h','/w')");
  // Matches neither by session nor by path and is the one frame left.
  sql("INSERT INTO accepted_internal_frames(engine, session_id, frame_hash, workspace_path) "
      "VALUES('claude','other','h','/v')");
  sql("INSERT INTO session_archives(engine, session_id, workspace_path, snapshot_json, archived_at) "
      "VALUES('claude','s1','/w','{}',1)");
  ASSERT_TRUE(db->remember_session_model("claude", "s1", "m", 1));
  ASSERT_TRUE(reader::delete_workspace_rows(*db, "w"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accepted_internal_frames"), 1);
  // A worktree child outlives its parent's row, and so do the archive and the remembered model of
  // s1 checked below.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE id='c'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_archives"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_models"), 1);
  EXPECT_TRUE(reader::delete_workspace_rows(*db, "no-such-id"));
}

class HistoryDeletion : public HistoryTest {};

TEST_F(HistoryDeletion, RegisteredEnginesOnly) {
  insert_session("claude", "c1", "/w", (home_path() / "c1.jsonl").string());
  write(home_path() / "c1.jsonl", "{}");
  // The refusal must come before anything is touched, so both the file and the row are checked
  // afterwards.
  EXPECT_EQ(reader::delete_session_files(*db, "claude", "c1").error(),
            "delete_session: unknown engine claude");
  EXPECT_TRUE(stdfs::exists(home_path() / "c1.jsonl"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);

  // hermes keeps no transcript of its own: with no row the application's rows go.
  ASSERT_TRUE(db->remember_session_model("hermes", "h1", "m", 1));
  sql("INSERT INTO session_archives(engine, session_id, workspace_path, snapshot_json, archived_at) "
      "VALUES('hermes','h1','/w','{}',1)");
  ASSERT_TRUE(reader::delete_session_files(*db, "hermes", "h1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_models"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_archives"), 0);
  insert_session("hermes", "h2", "/w", "/w/h2");
  // The same engine that succeeded without a row is refused once a row exists, and that row stays.
  EXPECT_EQ(reader::delete_session_files(*db, "hermes", "h2").error(),
            "delete_session: unknown engine hermes");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE engine='hermes'"), 1);
}

TEST_F(HistoryDeletion, ApiHistoryFilesAndRefusals) {
  stdfs::path api = paths::app_home() / "api_history";
  // A file is removed only if it lies in the api_history folder and has an accepted name. The
  // sibling folder shares the leading characters of the path, so comparing paths as plain strings
  // would wrongly let it through.
  struct Case {
    const char* name;
    stdfs::path file;
    bool removed;
  } cases[] = {
      {"plain", api / "abc.json", true},
      {"space in name", api / "a b.json", false},
      {"not json", api / "abc.txt", false},
      {"sibling folder with the same prefix", paths::app_home() / "api_history_old" / "x.json", false},
      {"the folder itself", api, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "s" + std::to_string(n++);
    // The suffix is appended to the full name, so abc.json has the backup abc.json.quilm-backup.
    stdfs::path backup = c.file.string() + ".quilm-backup";
    // The last case names the folder itself, where writing a file is impossible.
    if (c.file != api) {
      write(c.file, "[]");
      write(backup, "[]");
    }
    insert_session("api", id, "/w", c.file.string());
    ::testing::internal::CaptureStderr();
    auto r = reader::delete_session_files(*db, "api", id);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(stdfs::exists(c.file), !c.removed) << c.name;
    if (c.file != api) {
      EXPECT_EQ(stdfs::exists(backup), !c.removed) << c.name;
    }
    // A refusal is reported on stderr only: the call still succeeds and the session's row goes,
    // while file and backup stay.
    if (!c.removed) {
      EXPECT_EQ(err, "[history] refusing disk delete outside api_history or unexpected name: " +
                         c.file.string() + "\n")
          << c.name;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id=?1", id), 0) << c.name;
  }
  EXPECT_TRUE(stdfs::is_directory(api));

  // The transcript already gone by hand: its backup still goes.
  write(api / "gone.json.quilm-backup", "[]");
  insert_session("api", "gone", "/w", (api / "gone.json").string());
  ASSERT_TRUE(reader::delete_session_files(*db, "api", "gone"));
  EXPECT_FALSE(stdfs::exists(api / "gone.json.quilm-backup"));
}

TEST_F(HistoryDeletion, BackupThatCannotBeRemovedFailsAfterTheTranscript) {
  stdfs::path api = paths::app_home() / "api_history";
  write(api / "b.json", "[]");
  stdfs::create_directories(api / "b.json.quilm-backup" / "inner");  // a non-empty folder: unlink fails
  insert_session("api", "b", "/w", (api / "b.json").string());
  auto r = reader::delete_session_files(*db, "api", "b");
  ASSERT_FALSE(r);
  // Only the start is compared, because the system's own error text follows the path.
  EXPECT_TRUE(r.error().starts_with("remove session backup " + (api / "b.json.quilm-backup").string() + ": "))
      << r.error();
  EXPECT_FALSE(stdfs::exists(api / "b.json"));
  // The row outlives a failed removal, so the session can be deleted again later; the transcript
  // that is already gone does not stand in the way then.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(HistoryDeletion, EngineLayouts) {
  // Other engines are served through the same removal with their layouts.
  stdfs::path dsh = home_path() / ".dsh" / "sessions";
  // For dsh the whole session folder goes, not just the log, so the backup and the link beside it
  // must disappear too.
  write(dsh / "a" / "s1" / "session.v3.jsonl.zstd", "x");
  write(dsh / "a" / "s1" / "session.jsonl.zstd.quilm-backup", "x");
  stdfs::path outside = home_path() / "keep-me";
  write(outside / "precious.txt", "x");
  // Removing the folder must remove the link itself and not follow it, or the file outside would
  // be lost.
  stdfs::create_directory_symlink(outside, dsh / "a" / "s1" / "link");
  write(dsh / "session.jsonl.zstd", "x");  // a log directly in the root: its folder is the root

  stdfs::path grok = home_path() / ".grok" / "sessions" / "%2Fw" / "g1";
  write(grok / "chat_history.jsonl", "{}");
  // The session folder lies three levels above wire.jsonl. The k2 tree has the same shape but lies
  // outside the kimi home.
  stdfs::path kimi = home_path() / ".kimi" / "sessions" / "k1";
  write(kimi / "agents" / "main" / "wire.jsonl", "{}");
  stdfs::path kimi_bad = home_path() / "elsewhere" / "k2";
  write(kimi_bad / "agents" / "main" / "wire.jsonl", "{}");
  // One session is spread over three folders: the names in message/ses_1 lead to part/msg_1, so
  // the messages must be read before they are removed.
  stdfs::path oc = home_path() / "oc" / "storage";
  write(oc / "session" / "p" / "ses_1.json", "{}");
  write(oc / "message" / "ses_1" / "msg_1.json", "{}");
  write(oc / "part" / "msg_1" / "prt_1.json", "{}");
  write(oc / "session" / "p" / "other.json", "{}");

  // The last case stores a database path and a session id joined by the byte 1F; the refusal
  // prints that byte as "#". The literal is split before "abc" because these letters are hex
  // digits and would be taken into the escape.
  struct Case {
    const char* engine;
    const char* id;
    stdfs::path file;
    std::vector<stdfs::path> gone, kept;
    // Compared with the whole of stderr, so an empty string means that nothing may be printed.
    std::string refusal;
  } cases[] = {
      {"dsh",
       "d1",
       dsh / "a" / "s1" / "session.v3.jsonl.zstd",
       {dsh / "a" / "s1"},
       {outside / "precious.txt"},
       ""},
      {"dsh",
       "d2",
       dsh / "session.jsonl.zstd",
       {},
       {dsh / "session.jsonl.zstd"},
       "[history] refusing disk delete outside dsh home or unexpected layout: " + dsh.string() + "\n"},
      {"grok", "g1", grok / "chat_history.jsonl", {grok}, {grok.parent_path()}, ""},
      {"kimi", "k1", kimi / "agents" / "main" / "wire.jsonl", {kimi}, {}, ""},
      {"kimi",
       "k2",
       kimi_bad / "agents" / "main" / "wire.jsonl",
       {},
       {kimi_bad},
       "[history] refusing disk delete outside kimi home or unexpected layout: " + kimi_bad.string() + "\n"},
      {"opencode",
       "ses_1",
       oc / "session" / "p" / "ses_1.json",
       {oc / "session" / "p" / "ses_1.json", oc / "message" / "ses_1", oc / "part" / "msg_1"},
       {},
       ""},
      {"opencode",
       "o2",
       oc / "session" / "p" / "other.json",
       {},
       {oc / "session" / "p" / "other.json"},
       "[history] refusing opencode disk delete outside storage/session layout: " +
           (oc / "session" / "p" / "other.json").string() + "\n"},
      {"opencode",
       "abc",
       stdfs::path((home_path() / "opencode.db").string() + "\x1f" + "abc"),
       {},
       {},
       "[history] refusing opencode db delete outside opencode.db layout: " +
           (home_path() / "opencode.db").string() + "#abc\n"},
  };
  for (const Case& c : cases) {
    insert_session(c.engine, c.id, "/w", c.file.string());
    ::testing::internal::CaptureStderr();
    auto r = reader::delete_native_session(*db, c.engine, c.id);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.engine << " " << c.id << ": " << r.error();
    // Uses symlink_status so that a dangling link would still count as existing.
    for (const auto& p : c.gone) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p))) << c.id << " " << p;
    for (const auto& p : c.kept) EXPECT_TRUE(stdfs::exists(p)) << c.id << " " << p;
    EXPECT_EQ(err, c.refusal) << c.id;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id=?1", c.id), 0) << c.id;
  }
}

TEST_F(HistoryDeletion, OpenCodeDatabaseRows) {
  stdfs::path dbp = home_path() / "oc" / "opencode.db";
  stdfs::create_directories(dbp.parent_path());
  {
    // The inner block closes this connection before the deletion opens the same file.
    auto c = sqlite::Connection::open(dbp.string()).value();
    ASSERT_TRUE(
        c.exec("CREATE TABLE session(id TEXT PRIMARY KEY); INSERT INTO session VALUES('ses_a'),('ses_b');"));
  }
  write(dbp.parent_path() / "opencode.db.ses_a.json.quilm-backup", "{}");
  // The transcript path of such a session names the database file and, after the byte 1F, the
  // session inside it.
  insert_session("opencode", "ses_a", "/w", dbp.string() + "\x1f" + "ses_a");
  ASSERT_TRUE(reader::delete_native_session(*db, "opencode", "ses_a"));
  // Opened read-only, which cannot create a file, so this also shows that the database itself was
  // kept.
  auto c = sqlite::Connection::open(dbp.string(), sqlite::open_flags::read_only).value();
  EXPECT_EQ(c.query_row("SELECT group_concat(id) FROM session",
                        [](const sqlite::Row& r) { return r.get<std::string>(0); })
                .value(),
            "ses_b");
  EXPECT_FALSE(stdfs::exists(dbp.parent_path() / "opencode.db.ses_a.json.quilm-backup"));

  // The database gone meanwhile: only the application's rows go.
  insert_session("opencode", "ses_c", "/w",
                 (home_path() / "gone" / "opencode.db").string() + "\x1f" + "ses_c");
  ASSERT_TRUE(reader::delete_native_session(*db, "opencode", "ses_c"));
  // The missing database must not be created by the attempt to open it.
  EXPECT_FALSE(stdfs::exists(home_path() / "gone"));
}

TEST_F(HistoryDeletion, RemoteScript) {
  // A path containing ".." yields no script at all, only an error.
  EXPECT_EQ(reader::remote_delete_script("claude", "/h/.claude/projects/../x.jsonl").error(),
            "远程会话路径不合法: /h/.claude/projects/../x.jsonl");
  // A quote inside the path closes the quoted text, adds an escaped quote and opens it again. The
  // backup suffix stands after the closing quote, and the shell joins the two. Each rm ends the
  // script with its own status on failure, while -f keeps a missing file from being one.
  EXPECT_EQ(reader::remote_delete_script("claude", "/h/.claude/projects/a'b.jsonl").value(),
            "rm -f -- '/h/.claude/projects/a'\\''b.jsonl' || exit $?\n"
            "rm -f -- '/h/.claude/projects/a'\\''b.jsonl'.quilm-backup || exit $?");
  std::string dsh = reader::remote_delete_script("dsh", "/h/.dsh/sessions/a/b/session.jsonl.zstd").value();
  EXPECT_NE(dsh.find("\ndir=$(dirname -- '/h/.dsh/sessions/a/b/session.jsonl.zstd') || exit $?\n"),
            std::string::npos);
  // Unlike the local removal, the remote script takes the folder only if it is empty: rmdir fails
  // on anything else, and that failure is ignored.
  EXPECT_TRUE(dsh.ends_with("\nrmdir -- \"$dir\" 2>/dev/null || true"));
}

}  // namespace
}  // namespace quilm::history
