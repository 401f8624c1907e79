// The one-time imports of the former version's workspaces and workspace groups.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "settings/db.h"
#include "settings/db_query.h"
#include "settings/legacy_import.h"
#include "settings/paths.h"
#include "support/temp_dir.h"

namespace quilm::db {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// Runs the one-time imports of workspaces and workspace groups against a real database file in a
// temporary folder. A test writes the legacy JSON files, calls an import with the open database,
// then reads the workspaces table, the settings file and a marker row in meta to see what changed.
// The marker links the calls: a successful import sets it and later calls then change nothing, a
// failed one leaves it unset, and some tests delete it to get another run. The group tests build
// on the workspace fixture and add three source paths and a mutex, so the database is opened
// before those are filled in.
std::string fixture(const std::string& rel) {
  // Without the variable the path is relative to the working directory, so the tests must then be
  // started from the folder that holds tests/data.
  const char* root = std::getenv("QUILM_TEST_DATA");
  // A file that cannot be opened gives an empty string, not an error, so a wrong data folder shows
  // up later in a test's own checks.
  std::ifstream in(stdfs::path(root ? root : "tests/data") / "settings" / rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const stdfs::path& p, std::string_view text) {
  // std::ofstream does not create folders, so missing parents are made first. An existing file is
  // truncated, which lets a test rewrite a source between two imports.
  stdfs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the next import reads the file.
  std::ofstream(p) << text;
}

// Index 14 is the version digit: 8 digits, a dash, 4 digits and a dash come before it. Dashes are
// required at 8, 13, 18 and 23, and lowercase hex digits everywhere else.
bool is_uuid_v4(const std::string& s) {
  // The length is tested first, so s[14] is in range for a short or empty string.
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The casts matter because isxdigit and isupper are undefined for a negative char.
    if (dash ? s[i] != '-'
             : !std::isxdigit(static_cast<unsigned char>(s[i])) ||
                   std::isupper(static_cast<unsigned char>(s[i])))
      return false;
  }
  return true;
}

class LegacyImportTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs with an unset handle.
  void SetUp() override {
    auto opened = Db::open(dir / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  // Accepts several statements in one string. The ASSERT returns from this helper alone: a failing
  // statement marks the test as failed, but the calling test goes on.
  void sql(std::string_view s) {
    auto w = db->writer();
    auto r = w->exec(s);
    ASSERT_TRUE(r) << r.error().message;
  }
  // nullopt means meta has no row for the key, which is how the tests tell an import that did not
  // finish from one that did.
  std::optional<std::string> marker(std::string_view key) {
    auto w = db->writer();
    return *sqlite::optional(
        query_row_string_with_param(*w, "SELECT value FROM meta WHERE key=?1", std::string(key)));
  }
  // The field order must match both the SELECT in rows() and the brace lists of expected rows.
  struct Row {
    std::string path, id, name;
    std::optional<std::int64_t> sort_order;
    std::optional<std::string> group, kind, parent;
  };
  std::vector<Row> rows() {
    auto w = db->writer();
    // "sort_order IS NULL" is 0 or 1, so numbered rows come before unnumbered ones. With /y at 7
    // and /x and /z at NULL the result is /y, /x, /z, as the path breaks ties.
    auto st = w->prepare(
        "SELECT path, id, name, sort_order, group_id, kind, parent_id FROM workspaces "
        "ORDER BY sort_order IS NULL, sort_order, path");
    EXPECT_TRUE(st);
    auto out = st->map([](const sqlite::Row& r) -> sqlite::Result<Row> {
      return Row{*r.text(0),     *r.text(1),     *r.text(2),    *r.opt_i64(3),
                 *r.opt_text(4), *r.opt_text(5), *r.opt_text(6)};
    });
    EXPECT_TRUE(out);
    // EXPECT_TRUE does not stop the helper, so a failed query must still return something: an
    // empty list.
    return out ? *out : std::vector<Row>{};
  }
  // Drops the order and keys by path, so group checks do not depend on how the rows are numbered.
  std::map<std::string, std::optional<std::string>> groups_by_path() {
    std::map<std::string, std::optional<std::string>> out;
    for (auto& r : rows()) out[r.path] = r.group;
    return out;
  }

  // Members are destroyed in reverse order, so the database handle goes before the folder that
  // holds its file.
  TempDir dir;
  DbHandle db;
};

// ---- workspaces ----

TEST_F(LegacyImportTest, WorkspacesAreImportedInSidebarOrder) {
  const std::string d = dir.path().string();
  // Of the worktree folders named below, just wt1 and wt3 exist on disk. This separates a child
  // whose folder is gone from one that is refused because of its parent.
  stdfs::create_directories(dir / "wt1");
  stdfs::create_directories(dir / "wt3");
  std::string text = fixture("legacy_workspaces/workspaces.json");
  // The search starts from the beginning each time and ends because the inserted path does not
  // contain the placeholder; 5 is the placeholder's length.
  for (size_t p; (p = text.find("@DIR@")) != std::string::npos;) text.replace(p, 5, d);
  const auto legacy = dir / "legacy" / "workspaces.json";
  write(legacy, text);
  // Rows that exist before the import. old2 keeps its id, name and group but moves from 9 to 5,
  // while old goes from 0 to 10 and other from NULL to 11, behind the imported entries.
  sql("INSERT INTO workspaces(id, path, name, sort_order, group_id) VALUES"
      "('old2', '/src/existing', 'Existing', 9, 'keep'), ('old', '/src/old-path', 'Old', 0, NULL);"
      "INSERT INTO workspaces(id, path, name, last_opened_at) VALUES('other', '/src/other', 'Other', 5);");

  ::testing::internal::CaptureStderr();
  auto r = import_legacy_workspaces_from(*db, legacy);
  // Capturing ends before the first assertion, so a failed check cannot leave stderr redirected
  // for later tests.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(marker(kLegacyWorkspacesMarker), "1");
  // wt3 has a folder, but its parent c1 is itself a worktree child and so does not count as a
  // parent. wt4 has neither a folder nor a known parent, and the parent is the reason reported.
  EXPECT_EQ(log,
            fmt::format("[db] legacy import: worktree child {0}/gone skipped (directory gone)\n"
                        "[db] legacy import: worktree child {0}/wt3 skipped (parent c1 not imported)\n"
                        "[db] legacy import: worktree child {0}/wt4 skipped (parent nobody not imported)\n",
                        d));

  // There is no slash after "/src/", so the folder name used in place of a missing name is
  // everything from index 5 on, which substr(5) gives.
  const std::string hostile = "/src/it's \"quoted\"'); DROP TABLE workspaces; --";
  // Generated ids differ on each run, so this placeholder tells the loop to check the form of the
  // id instead of its value.
  const std::string fresh = "<uuid>";
  using O = std::optional<std::string>;
  // The position in this list is also the sort_order, 0 to 11 without gaps. Two entries share the
  // id dup: the first keeps it and the second gets a new one.
  const std::vector<Row> want = {
      {"/src/ungrouped", fresh, "ungrouped", 0, {}, {}, {}},
      {"/src/taken-id", fresh, "taken-id", 1, {}, {}, {}},  // its id names another folder already
      {"/src/parent", "p1", "Parent", 2, O("a"), {}, {}},
      {"/src/empty-id", fresh, "empty-id", 3, O("g"), {}, {}},
      {"/src/grouped", "g5", "Grouped", 4, O("g"), {}, {}},
      {"/src/existing", "old2", "Existing", 5, O("keep"), {}, {}},  // id, name and group stay
      {"/src/dup-1", "dup", "dup-1", 6, O("z"), {}, {}},
      {"/src/dup-2", fresh, "dup-2", 7, O("z"), {}, {}},
      {hostile, "q", hostile.substr(5), 8, O("z"), {}, {}},
      {d + "/wt1", "c1", "wt one", 9, {}, O("worktree"), O("p1")},
      {"/src/old-path", "old", "Old", 10, {}, {}, {}},
      {"/src/other", "other", "Other", 11, {}, {}, {}},
  };
  auto got = rows();
  // Must be an ASSERT, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].path, want[i].path);
    if (want[i].id == fresh)
      EXPECT_TRUE(is_uuid_v4(got[i].id)) << got[i].id;
    else
      EXPECT_EQ(got[i].id, want[i].id);
    ids.insert(got[i].id);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].sort_order, want[i].sort_order);
    EXPECT_EQ(got[i].group, want[i].group);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].parent, want[i].parent);
  }
  // A set drops repeats, so 12 entries prove that generated ids clash neither with each other nor
  // with the kept ones.
  EXPECT_EQ(ids.size(), want.size());

  // Imported once: a second run (and a second open of the file) leaves everything as it is.
  write(legacy, R"([{"path": "/src/late"}])");
  // If the import ran again, /src/late would make 13 rows instead of 12.
  ASSERT_TRUE(import_legacy_workspaces_from(*db, legacy));
  // The handle is dropped before the file is opened again, so the next import has to find the
  // marker in the stored database.
  db.reset();
  db = *Db::open(dir / "app.db");
  ASSERT_TRUE(import_legacy_workspaces_from(*db, legacy));
  EXPECT_EQ(rows().size(), want.size());
}

TEST_F(LegacyImportTest, UngroupedEntriesComeFirst) {
  // The grouped entry is first in the file and carries sortOrder 5, yet it ends at 1 behind /n at
  // 0. Lack of a group beats file order, and the old numbers are replaced, not copied.
  const auto legacy = dir / "workspaces.json";
  write(legacy, R"([{"id": "a", "path": "/g", "settings": {"groupId": "g", "sortOrder": 5}},
                    {"id": "b", "path": "/n"}])");
  ASSERT_TRUE(import_legacy_workspaces_from(*db, legacy));
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/n");
  EXPECT_EQ(got[0].sort_order, 0);
  EXPECT_EQ(got[1].path, "/g");
  EXPECT_EQ(got[1].sort_order, 1);
}

TEST_F(LegacyImportTest, MissingOrEmptyFiles) {
  sql("INSERT INTO workspaces(id, path, name, sort_order, last_opened_at) VALUES"
      "('x', '/x', 'x', NULL, 1), ('y', '/y', 'y', 7, NULL), ('z', '/z', 'z', NULL, 9);");
  // No file: the marker is written, nothing changes.
  ASSERT_TRUE(import_legacy_workspaces_from(*db, dir / "none.json"));
  EXPECT_EQ(marker(kLegacyWorkspacesMarker), "1");
  // The 7 is untouched; renumbering would have made it 0.
  EXPECT_EQ(rows()[0].sort_order, 7);

  // An empty array (on a fresh marker): the existing rows are numbered in sidebar order.
  sql("DELETE FROM meta");
  write(dir / "empty.json", "[]");
  ASSERT_TRUE(import_legacy_workspaces_from(*db, dir / "empty.json"));
  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  // /y leads because it has a number. The other two follow by last_opened_at, newest first: /z
  // with 9, then /x with 1.
  EXPECT_EQ(got[0].path + got[1].path + got[2].path, "/y/z/x");
  EXPECT_EQ(got[2].sort_order, 2);
}

TEST_F(LegacyImportTest, FailedImportRunsAgainAtTheNextStart) {
  const auto legacy = dir / "workspaces.json";
  struct Case {
    const char* body;
    const char* error_start;
  };
  // The first body is cut off; the second is valid JSON but an object where an array is expected.
  // Both are reported as parse errors.
  for (const Case& k : {Case{"[{\"path\": \"/a\",", "parse "}, Case{R"({"path": "/a"})", "parse "}}) {
    write(legacy, k.body);
    auto r = import_legacy_workspaces_from(*db, legacy);
    ASSERT_FALSE(r);
    // Compares the start only, because the rest of the message is the parser's own text.
    EXPECT_TRUE(r.error().starts_with(std::string(k.error_start) + legacy.string() + ": ")) << r.error();
    EXPECT_EQ(marker(kLegacyWorkspacesMarker), std::nullopt);
  }
  // A database error part-way rolls back every row and leaves the marker unset.
  write(legacy, R"([{"id": "a", "path": "/a"}, {"id": "b", "path": "/b"}])");
  // The trigger lets /a in and refuses /b. RAISE(ABORT) undoes just the failing statement, so the
  // empty table below shows that the import itself rolls back the earlier insert.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON workspaces WHEN new.path = '/b' BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;");
  auto r = import_legacy_workspaces_from(*db, legacy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(marker(kLegacyWorkspacesMarker), std::nullopt);

  sql("DROP TRIGGER refuse");
  // The same file is imported in full once the cause is gone, because the failed run left neither
  // rows nor a marker behind.
  ASSERT_TRUE(import_legacy_workspaces_from(*db, legacy));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(marker(kLegacyWorkspacesMarker), "1");

  auto unreadable = dir / "unreadable";
  stdfs::create_directories(unreadable);
  // The marker from the successful run is removed so that this call gets as far as looking at the
  // path.
  sql("DELETE FROM meta");
  EXPECT_TRUE(import_legacy_workspaces_from(*db, unreadable));  // not a regular file: nothing to import
}

TEST_F(LegacyImportTest, DefaultPathIsTheFormerVersionsDataFolder) {
  // Both variables point into the temporary folder, and the path reset follows them, so the
  // default location is worked out from this test's values and not from the user's real folders.
  env::set("HOME", dir.path().string());
  env::set("XDG_CONFIG_HOME", (dir / "config").string());
  paths::reset_for_tests();
  write(paths::legacy_workspaces_json_path(), R"([{"id": "a", "path": "/from-default"}])");
  ASSERT_TRUE(import_legacy_workspaces(*db));
  EXPECT_EQ(rows().at(0).path, "/from-default");
  // The overlay is cleared before the paths are reset; the other way round, a path could be worked
  // out again from the folder about to be deleted.
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

// ---- groups ----

class LegacyGroupsTest : public LegacyImportTest {
 protected:
  void SetUp() override {
    LegacyImportTest::SetUp();
    // The order is current settings, legacy settings, legacy workspaces. All three are paths, so a
    // swapped pair would still compile.
    src = {dir / "home" / "settings.json", dir / "old" / "settings.json", dir / "old" / "workspaces.json"};
    // The "old" folder is not created here; write() makes it when needed, so by default a test has
    // no legacy files.
    stdfs::create_directories(dir / "home");  // the application home exists before any import
  }
  // Parses the file anew on each call, so it shows what is on disk now. The file must exist.
  Json settings() { return Json::parse(*fs::read_file(src.settings_json)); }
  LegacyGroupSources src;
  std::mutex settings_lock;
};

TEST_F(LegacyGroupsTest, MergesGroupsAndAssignsWorkspaces) {
  write(src.settings_json, fixture("legacy_groups/settings.json"));
  write(src.legacy_settings_json, fixture("legacy_groups/legacy_settings.json"));
  write(src.legacy_workspaces_json, fixture("legacy_groups/workspaces.json"));
  // Each row stands for one line of the expected map below. Just wf starts with a group, to show
  // that it is kept.
  sql("INSERT INTO workspaces(id, path, name, group_id) VALUES"
      "('w1', '/w1', 'w1', NULL), ('w2', '/w2', 'w2', NULL), ('wa', '/a', 'a', NULL), ('wb', '/b', 'b', "
      "NULL),"
      "('wc', '/c', 'c', NULL), ('wd', '/d', 'd', NULL), ('we', '/e', 'e', NULL), ('wf', '/f', 'f', 'keep'),"
      "('wg', '/g', 'g', NULL);");

  int writes = 0;
  // Counts the calls but still writes the file, so the test can check both the number of writes
  // and the result.
  auto writer = [&](const stdfs::path& p, std::string_view body) {
    ++writes;
    return fs::write_file_atomic(p, body);
  };
  auto r = import_legacy_groups(*db, src, settings_lock, writer);
  ASSERT_TRUE(r) << r.error();
  // Adding the groups and removing the assignments key go out in one write, so no half-changed
  // settings file appears in between.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(marker(kLegacyGroupsMarker), "1");

  Json s = settings();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // The assignments key is gone; the last key took its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "workspaceGroups", "zLast", "futureKey"}));
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["futureKey"], Json::parse(R"({"kept": true})"));
  const Json& g = s["workspaceGroups"];
  ASSERT_EQ(g.size(), 3u);
  // The dumps also check key order and the explicit null. The current group has sortOrder 3, and
  // the two added groups continue with 4 and 5.
  EXPECT_EQ(g[0].dump(), R"({"id":"c1","name":"Work","sortOrder":3,"copiesFolder":null})");
  EXPECT_EQ(g[1].dump(), R"({"id":"L2","name":"Home","sortOrder":4,"copiesFolder":"/copies"})");
  // Checked before get<std::string>, which throws on a value of another type.
  ASSERT_TRUE(g[2]["id"].is_string());
  EXPECT_TRUE(is_uuid_v4(g[2]["id"].get<std::string>()));
  EXPECT_EQ(g[2]["name"], " No id ");  // stored as written
  EXPECT_EQ(g[2]["sortOrder"], 5);
  EXPECT_TRUE(g[2]["copiesFolder"].is_null());
  // Pins the layout as well as the content: two-space indentation and nothing after the closing
  // brace.
  EXPECT_EQ(*fs::read_file(src.settings_json), s.dump(2));

  using O = std::optional<std::string>;
  EXPECT_EQ(groups_by_path(), (std::map<std::string, O>{
                                  {"/w1", O("c1")},   // by assignment
                                  {"/w2", O()},       // assigned to a group that does not exist
                                  {"/a", O("c1")},    // legacy Work is the current Work
                                  {"/b", O("L2")},    // path trimmed
                                  {"/c", O("L2")},    // second "Home" folded into the first
                                  {"/d", O()},        // blank-named group ignored
                                  {"/e", O("c1")},    // a current group's own id
                                  {"/f", O("keep")},  // an existing group stays
                                  {"/g", O()},        // group id that is not text
                              }));

  // Once only: later changes to the files are not imported again.
  write(src.legacy_settings_json, R"({"workspaceGroups": [{"id": "N", "name": "New"}]})");
  ASSERT_TRUE(import_legacy_groups(*db, src, settings_lock, writer));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(settings()["workspaceGroups"].size(), 3u);
}

// The group ids and paths of the former version's files reach SQL only as bound values.
TEST_F(LegacyGroupsTest, HostileIdsAndPathsAreData) {
  const std::string evil = "x'); UPDATE workspaces SET group_id='pwned'; --\"";
  // dump() escapes the double quote inside the text, so the files stay valid JSON and the value
  // reaches the import unchanged.
  const Json quoted = Json(evil);
  write(src.legacy_settings_json,
        fmt::format(R"({{"workspaceGroups": [{{"id": {0}, "name": {0}}}]}})", quoted.dump()));
  write(src.legacy_workspaces_json,
        fmt::format(R"([{{"path": {0}, "settings": {{"groupId": {0}}}}}])", quoted.dump()));
  {
    auto w = db->writer();
    ASSERT_TRUE(w->execute(
        "INSERT INTO workspaces(id, path, name) VALUES('e', ?1, 'e'), ('o', '/other', 'o')", evil));
  }
  ASSERT_TRUE(import_legacy_groups(*db, src, settings_lock));
  using O = std::optional<std::string>;
  // /other without a group shows that the UPDATE inside the text did not run, while the matching
  // row holds the whole text as its group id.
  EXPECT_EQ(groups_by_path(), (std::map<std::string, O>{{evil, O(evil)}, {"/other", O()}}));
  EXPECT_EQ(settings()["workspaceGroups"][0]["id"], evil);
}

TEST_F(LegacyGroupsTest, MissingCurrentFileStartsFromAnEmptyObject) {
  write(src.legacy_settings_json, R"({"workspaceGroups": [{"id": "L", "name": "Only"}]})");
  ASSERT_TRUE(import_legacy_groups(*db, src, settings_lock));
  // With no group to continue from, numbering starts at 0.
  EXPECT_EQ(settings().dump(),
            R"({"workspaceGroups":[{"id":"L","name":"Only","sortOrder":0,"copiesFolder":null}]})");
}

TEST_F(LegacyGroupsTest, NothingToChangeWritesNothing) {
  // The current group lacks sortOrder and copiesFolder. It is not filled in, as that alone would
  // already need a write.
  write(src.settings_json, R"({"workspaceGroups": [{"id": "c", "name": "Same"}], "a": 1})");
  write(src.legacy_settings_json, R"({"workspaceGroups": [{"id": "old", "name": "Same"}]})");
  write(src.legacy_workspaces_json, R"([{"path": "/p", "settings": {"groupId": "old"}}])");
  sql("INSERT INTO workspaces(id, path, name) VALUES('p', '/p', 'p')");
  int writes = 0;
  ASSERT_TRUE(import_legacy_groups(*db, src, settings_lock, [&](const stdfs::path&, std::string_view) {
    ++writes;
    return Result<void>();
  }));
  EXPECT_EQ(writes, 0);
  // The database is still updated without a file write: legacy id old is named Same, the current
  // Same has id c, so /p gets c.
  EXPECT_EQ(groups_by_path().at("/p"), "c");
}

TEST_F(LegacyGroupsTest, FailuresLeaveTheMarkerUnset) {
  struct Case {
    const char* body;
    std::string want;
  };
  const std::string path = src.settings_json.string();
  for (const Case& k :
       {Case{"[1, 2]", path + ": not a JSON object"}, Case{"{\"a\": ", "parse " + path + ": "}}) {
    write(src.settings_json, k.body);
    auto r = import_legacy_groups(*db, src, settings_lock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(k.want)) << r.error();
    EXPECT_EQ(marker(kLegacyGroupsMarker), std::nullopt);
  }
  // A settings file that exists but cannot be read is not taken for an empty one (that would
  // replace it by a file holding only the groups).
  stdfs::remove(src.settings_json);
  // A folder in place of the file exists but cannot be read as one, which brings about the read
  // error.
  stdfs::create_directories(src.settings_json);
  // There is a group to add, so treating the unreadable file as empty would lead to a write.
  write(src.legacy_settings_json, R"({"workspaceGroups": [{"id": "L", "name": "Only"}]})");
  auto unreadable = import_legacy_groups(*db, src, settings_lock);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("read " + path + ": ")) << unreadable.error();
  EXPECT_EQ(marker(kLegacyGroupsMarker), std::nullopt);
  stdfs::remove(src.settings_json);
  stdfs::remove(src.legacy_settings_json);

  // A failed write of the settings file, then a good start.
  write(src.settings_json, R"({"workspaceGroupAssignments": {}})");
  auto r = import_legacy_groups(*db, src, settings_lock, [](const stdfs::path&, std::string_view) {
    return Result<void>(fail("disk full"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_EQ(marker(kLegacyGroupsMarker), std::nullopt);
  ASSERT_TRUE(import_legacy_groups(*db, src, settings_lock));
  EXPECT_EQ(settings().dump(), "{}");
  EXPECT_EQ(marker(kLegacyGroupsMarker), "1");
}

TEST_F(LegacyGroupsTest, NeverWaitsForTheSettingsLockWhileHoldingTheDatabase) {
  write(src.legacy_settings_json, R"({"workspaceGroups": [{"id": "L", "name": "Only"}]})");
  // Starts as a failure, so the final check cannot pass unless the thread has stored a result.
  Result<void> r = fail("not run");
  std::thread importer;
  {
    std::lock_guard held(settings_lock);  // a settings save in progress
    // The thread object lives outside the block because join() must wait until the lock is
    // released; joining in here would deadlock.
    importer = std::thread([&] { r = import_legacy_groups(*db, src, settings_lock); });
    // Whether or not the import already waits for the settings lock, the database stays usable.
    auto w = db->writer();
    // If the import held the database while waiting for settings_lock, this thread would wait for
    // the database while holding that lock, and neither could go on.
    EXPECT_TRUE(w->execute("INSERT INTO meta(key, value) VALUES('probe', '1')"));
  }
  // Joining before r is read also makes the other thread's write to it visible here.
  importer.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(marker(kLegacyGroupsMarker), "1");
}

}  // namespace
}  // namespace quilm::db
