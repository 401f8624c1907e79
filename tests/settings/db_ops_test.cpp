// The shared operations on app.db.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "db_test_support.h"
#include "settings/db.h"
#include "settings/db_query.h"
#include "settings/git_info.h"
#include "support/temp_dir.h"

namespace quilm::db {
namespace {

using quilm::testing::TempDir;

// Checks the shared operations on app.db, with a new database file in a temporary folder for each
// test. A test calls an operation and then looks at the result through the matching read operation
// or through SQL on the writer. That direct SQL also plants rows the operations would not produce,
// such as blobs, broken JSON or an old grant time. Writer handles sit in small blocks or helpers
// so that they are gone before the next operation on the database. The workspace lookup test also
// runs git on a real repository and skips that part when git is missing.
class DbOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(dir / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  // A table name cannot be bound as a parameter, so it is formatted into the SQL; callers pass
  // fixed names from the tests.
  std::int64_t count(std::string_view table) {
    auto w = db->writer();
    return *query_row_i64(*w, fmt::format("SELECT count(*) FROM {}", table));
  }
  TempDir dir;
  DbHandle db;
};

TEST_F(DbOpsTest, WebDevicesLifecycle) {
  ASSERT_TRUE(db->insert_web_device("d1", "Firefox", 100));
  ASSERT_TRUE(db->insert_web_device("d1", "", 200));  // same device seen again, no user agent
  auto d1 = db->get_web_device("d1");
  ASSERT_TRUE(d1 && *d1);
  // An empty user agent keeps the stored one, and created_at stays at the first sighting;
  // last_seen_at moves from 100 to 200.
  EXPECT_EQ((*d1)->user_agent, "Firefox");
  EXPECT_EQ((*d1)->created_at, 100);
  EXPECT_EQ((*d1)->last_seen_at, 200);
  ASSERT_TRUE(db->insert_web_device("d1", "Chrome", 300));
  d1 = db->get_web_device("d1");
  EXPECT_EQ((*d1)->user_agent, "Chrome");
  EXPECT_EQ((*d1)->created_at, 100);

  ASSERT_TRUE(db->insert_web_device("d2", "a", 500));
  ASSERT_TRUE(db->insert_web_device("d3", "b", 400));
  ASSERT_TRUE(db->insert_web_device("d4", "c", 50));
  EXPECT_TRUE(*db->approve_web_device("d4", 1000));
  EXPECT_TRUE(*db->approve_web_device("d1", 900));
  // An unknown id is not an error: the call succeeds and answers false.
  EXPECT_FALSE(*db->approve_web_device("nope", 1));
  // Approved first (newest approval first), then the others by last seen, newest first.
  auto list = db->list_web_devices();
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& d : *list) order.push_back(d.id);
  // d4 leads with approval 1000 although it was seen longest ago, at 50; d1 follows with 900.
  // Neither of the others is approved, so d2, seen at 500, comes before d3, seen at 400.
  EXPECT_EQ(order, (std::vector<std::string>{"d4", "d1", "d2", "d3"}));

  EXPECT_TRUE(*db->rename_web_device("d2", "  Kitchen tablet \t"));
  EXPECT_EQ((*db->get_web_device("d2"))->name, "Kitchen tablet");
  EXPECT_TRUE(*db->rename_web_device("d2", "   "));  // blank removes the label
  EXPECT_EQ((*db->get_web_device("d2"))->name, std::nullopt);
  // The name is already empty here, so true means that the device exists, not that its value
  // changed.
  EXPECT_TRUE(*db->rename_web_device("d2", std::nullopt));
  EXPECT_FALSE(*db->rename_web_device("nope", "x"));

  EXPECT_TRUE(*db->delete_web_device("d3"));
  EXPECT_FALSE(*db->delete_web_device("d3"));
  EXPECT_EQ(*db->get_web_device("d3"), std::nullopt);

  Json j = *(*db->get_web_device("d4"));
  // Fixes the key order and shows that a missing name is written as null instead of being left
  // out.
  EXPECT_EQ(j.dump(),
            R"({"id":"d4","userAgent":"c","createdAt":50,"lastSeenAt":50,"approvedAt":1000,"name":null})");
}

TEST_F(DbOpsTest, GrantedRootsKeepTheFirstGrant) {
  ASSERT_TRUE(db->insert_granted_root("/data/a"));
  std::int64_t first;
  {
    auto w = db->writer();
    // Needs no WHERE because the table holds a single row at this point.
    first = *query_row_i64(*w, "SELECT granted_at FROM granted_roots");
    // Move it back so a second grant would visibly change it.
    ASSERT_TRUE(w->execute("UPDATE granted_roots SET granted_at = 5"));
  }
  // A time in seconds would be around 1.7 billion, a thousand times too small to pass.
  EXPECT_GT(first, 1'600'000'000'000);  // milliseconds since the epoch, not seconds
  ASSERT_TRUE(db->insert_granted_root("/data/a"));
  ASSERT_TRUE(db->insert_granted_root("/data/b"));
  EXPECT_EQ(*db->list_granted_roots(), (std::vector<std::string>{"/data/a", "/data/b"}));
  {
    auto w = db->writer();
    // Still 5, so the second grant of the same path was accepted without touching the stored time.
    EXPECT_EQ(*query_row_i64(*w, "SELECT granted_at FROM granted_roots WHERE path='/data/a'"), 5);
  }
  ASSERT_TRUE(db->delete_granted_root("/data/a"));
  EXPECT_EQ(*db->list_granted_roots(), (std::vector<std::string>{"/data/b"}));
}

TEST_F(DbOpsTest, ListsSkipRowsThatAreNotText) {
  {
    // TEXT columns turn numbers into text; blobs and text that is not UTF-8 stay unreadable.
    auto w = db->writer();
    // Planted with SQL because the insert operations take text. The valid row beside each bad one
    // shows that the list goes on past what it cannot read.
    ASSERT_TRUE(
        w->exec("INSERT INTO granted_roots VALUES('/ok', 1); INSERT INTO granted_roots VALUES(x'2f62', 2);"
                "INSERT INTO granted_roots VALUES(CAST(x'2fff' AS TEXT), 3);"
                "INSERT INTO workspaces(id, path, name) VALUES('a', '/w', 'w'), ('b', x'2f', 'n');"));
  }
  EXPECT_EQ(*db->list_granted_roots(), (std::vector<std::string>{"/ok"}));
  EXPECT_EQ(*db->list_workspace_paths(), (std::vector<std::string>{"/w"}));
}

TEST_F(DbOpsTest, PluginStoreRoundTripsJson) {
  // b before a would reveal sorted keys, and 1.0 would reveal a float turned into an integer.
  Json v = Json::parse(R"({"b":1,"a":[1.0,"x",null,{"z":true}],"k":"中文"})");
  ASSERT_TRUE(db->plugin_kv_set("p1", "cfg", v));
  auto got = db->plugin_kv_get("p1", "cfg");
  // Two layers: the outer one tells whether the call worked, the inner one whether the key exists.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->dump(), v.dump());  // key order and float kept
  {
    auto w = db->writer();
    // The stored text is compact, and non-ASCII characters stay as they are instead of becoming
    // escapes.
    EXPECT_EQ(*query_row_string(*w, "SELECT value FROM plugin_kv"),
              R"({"b":1,"a":[1.0,"x",null,{"z":true}],"k":"中文"})");
  }
  ASSERT_TRUE(db->plugin_kv_set("p1", "cfg", Json(2)));
  EXPECT_EQ(**db->plugin_kv_get("p1", "cfg"), Json(2));
  EXPECT_EQ(*db->plugin_kv_get("p1", "missing"), std::nullopt);

  ASSERT_TRUE(db->plugin_kv_set("p1", "other", Json("x")));
  // The same key under another plugin, so that delete_all("p1") is seen to be limited to one
  // plugin.
  ASSERT_TRUE(db->plugin_kv_set("p2", "cfg", Json("y")));
  ASSERT_TRUE(db->plugin_kv_delete("p1", "other"));
  EXPECT_EQ(*db->plugin_kv_get("p1", "other"), std::nullopt);
  ASSERT_TRUE(db->plugin_kv_delete_all("p1"));
  EXPECT_EQ(*db->plugin_kv_get("p1", "cfg"), std::nullopt);
  EXPECT_EQ(**db->plugin_kv_get("p2", "cfg"), Json("y"));

  {
    auto w = db->writer();
    // Goes around plugin_kv_set, which takes a Json value and so could not store broken text.
    ASSERT_TRUE(w->execute("INSERT INTO plugin_kv VALUES('p3', 'bad', '{not json')"));
  }
  auto bad = db->plugin_kv_get("p3", "bad");
  ASSERT_FALSE(bad);
  // The message names plugin and key, so the bad row can be found.
  EXPECT_TRUE(bad.error().starts_with("decode plugin_kv[p3/bad]: ")) << bad.error();

  // A string that is not UTF-8 cannot become JSON text; nothing is stored.
  EXPECT_FALSE(db->plugin_kv_set("p3", "raw", Json(std::string("\xff\xfe"))));
  EXPECT_EQ(*db->plugin_kv_get("p3", "raw"), std::nullopt);
}

TEST_F(DbOpsTest, SessionChoicesFollowTheNewestStamp) {
  // The three operations share one signature, so a member pointer lets one test body run for each
  // of them against its own table.
  struct Op {
    Result<void> (Db::*remember)(std::string_view, std::string_view, std::string_view, std::int64_t);
    const char* table;
    const char* column;
  };
  for (const Op& op : {Op{&Db::remember_session_model, "session_models", "model"},
                       Op{&Db::remember_session_effort, "session_efforts", "effort"},
                       Op{&Db::remember_session_provider, "session_providers", "provider_id"}}) {
    SCOPED_TRACE(op.table);
    // Joins value and stamp, such as "first@100", so one comparison covers both. It reads without
    // a WHERE and relies on there being one row.
    auto value = [&] {
      auto w = db->writer();
      return *query_row_string(*w,
                               fmt::format("SELECT {} || '@' || updated_at FROM {}", op.column, op.table));
    };
    // The outer parentheses are needed because a call binds tighter than .* does.
    ASSERT_TRUE((*db.*op.remember)("claude", "s1", "first", 100));
    ASSERT_TRUE((*db.*op.remember)("claude", "s1", "older", 50));  // arrives late: ignored, no error
    EXPECT_EQ(value(), "first@100");
    ASSERT_TRUE((*db.*op.remember)("claude", "s1", "same-stamp", 100));  // equal stamps overwrite
    EXPECT_EQ(value(), "same-stamp@100");
    ASSERT_TRUE((*db.*op.remember)("claude", "s1", "newer", 101));
    EXPECT_EQ(value(), "newer@101");
    // Four calls leave one row: later choices replace the row of the same engine and session
    // instead of adding to a history.
    EXPECT_EQ(count(op.table), 1);
  }
}

TEST_F(DbOpsTest, AcceptedFrameSignatures) {
  // No hashes give an empty signature, not the SHA-256 of an empty text.
  EXPECT_EQ(accepted_frames_signature({}), "");
  // The hashes are sorted and joined without a separator before hashing: b, a, c becomes "abc".
  // Input order therefore does not affect the signature.
  EXPECT_EQ(accepted_frames_signature({"b", "a", "c"}), ids::sha256_hex("abc"));
  EXPECT_EQ(accepted_frames_signature({"c", "a", "b"}), accepted_frames_signature({"a", "b", "c"}));

  auto empty = db->load_accepted_frames();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_EQ(empty->signature, "");
  // An unknown session is not an error; it answers like one without accepted frames.
  EXPECT_EQ(db->accepted_frame_hashes("claude", "s1")->signature, "");

  {
    auto w = db->writer();
    // Inserted out of order on purpose, so the signatures below match only if the rows are sorted
    // first.
    ASSERT_TRUE(
        w->exec("INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES"
                "('codex','s9','h2'), ('claude','s1','h9'), ('claude','s1','h1'), ('claude','s2','h5')"));
  }
  auto one = db->accepted_frame_hashes("claude", "s1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->hashes, (std::set<std::string>{"h1", "h9"}));
  EXPECT_EQ(one->signature, ids::sha256_hex("h1h9"));

  auto all = db->load_accepted_frames();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->sessions.size(), 3u);
  // The size is asserted before this because operator[] would add an empty entry for a missing
  // key. The extra parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ((all->sessions[{"claude", "s2"}].signature), ids::sha256_hex("h5"));
  EXPECT_EQ((all->sessions[{"claude", "s1"}].hashes), one->hashes);
  // The overall signature hashes engine/session/hash of each row, sorted in that order and joined
  // without a separator. The codex row went in first but comes last here.
  EXPECT_EQ(all->signature, ids::sha256_hex("claude/s1/h1claude/s1/h9claude/s2/h5codex/s9/h2"));

  {
    auto w = db->writer();
    // A blob in frame_hash cannot be read as text. The path lists skip such rows, but here a
    // shortened set would yield a signature that looks valid.
    ASSERT_TRUE(w->exec(
        "INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES('x','y',x'03')"));
  }
  EXPECT_FALSE(db->load_accepted_frames());  // one unreadable row fails the whole call
}

TEST_F(DbOpsTest, WalCheckpointAnswersTheFrameCounts) {
  // Makes sure there is a recent write in the log, so the first count cannot be 0.
  ASSERT_TRUE(db->insert_granted_root("/x"));
  auto c = db->wal_checkpoint();
  ASSERT_TRUE(c) << c.error();
  // first is the number of frames in the log and second the number copied into the database.
  EXPECT_GT(c->first, 0);
  EXPECT_EQ(c->first, c->second);  // nobody reads: everything was copied
}

// The bulk settings hold while their holder lives, and whatever was set before comes back.
TEST_F(DbOpsTest, BulkWritesPutTheWritersSettingsBack) {
  using Pair = std::pair<std::int64_t, std::int64_t>;  // checkpoint pages, cache size
  auto settings = [&] {
    auto w = db->writer();
    return Pair{*query_row_i64(*w, "PRAGMA wal_autocheckpoint"), *query_row_i64(*w, "PRAGMA cache_size")};
  };
  // Values other than SQLite's defaults, so going back to the defaults instead of the previous
  // values would be noticed.
  ASSERT_TRUE(db->writer()->exec("PRAGMA wal_autocheckpoint = 500; PRAGMA cache_size = -1000"));
  {
    // With false the holder changes nothing, so callers can declare it without a branch.
    const BulkWrites off(*db, false);
    EXPECT_EQ(settings(), Pair(500, -1000));
  }
  {
    const BulkWrites bulk(*db, true);
    // A negative cache_size counts KiB, so -32768 is 32 MiB; the checkpoint value counts pages.
    EXPECT_EQ(settings(), Pair(16384, -32768));
    ASSERT_TRUE(db->insert_granted_root("/x"));  // the writer is free for others meanwhile
  }
  EXPECT_EQ(settings(), Pair(500, -1000));
  // Holders that overlap, the first ending first: the settings stay until the last ends.
  auto first = std::make_unique<BulkWrites>(*db, true);
  auto second = std::make_unique<BulkWrites>(*db, true);
  first.reset();
  EXPECT_EQ(settings(), Pair(16384, -32768));
  second.reset();
  EXPECT_EQ(settings(), Pair(500, -1000));
}

// Every statement binds its values: a value that would break out of a quoted SQL literal is
// stored and found again as plain text, in every table these operations write.
TEST_F(DbOpsTest, HostileValuesAreData) {
  // Closes a quoted literal, ends the statement and comments out the rest; the double quote also
  // tests JSON encoding.
  const std::string evil = "x'); DROP TABLE workspaces; --\"";
  ASSERT_TRUE(db->insert_web_device(evil, evil, 1));
  ASSERT_TRUE(db->rename_web_device(evil, evil));
  EXPECT_TRUE(*db->approve_web_device(evil, 2));
  EXPECT_EQ((*db->get_web_device(evil))->name, evil);
  ASSERT_TRUE(db->insert_granted_root(evil));
  EXPECT_EQ(*db->list_granted_roots(), std::vector<std::string>{evil});
  ASSERT_TRUE(db->plugin_kv_set(evil, evil, Json(evil)));
  EXPECT_EQ(**db->plugin_kv_get(evil, evil), Json(evil));
  ASSERT_TRUE(db->remember_session_model(evil, evil, evil, 1));
  ASSERT_TRUE(db->remember_session_effort(evil, evil, evil, 1));
  ASSERT_TRUE(db->remember_session_provider(evil, evil, evil, 1));
  {
    auto w = db->writer();
    // One bound value fills all three columns, as ?1 is used three times.
    ASSERT_TRUE(w->execute("INSERT INTO workspaces(id, path, name) VALUES(?1, ?1, ?1)", evil));
    ASSERT_TRUE(w->execute(
        "INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) VALUES(?1, ?1, ?1)", evil));
  }
  EXPECT_EQ(db->accepted_frame_hashes(evil, evil)->hashes, std::set<std::string>{evil});
  auto found = db->find_workspace_by_path(evil);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, evil);
  // The counts show that each table still exists and holds exactly the one row written to it.
  for (const char* t : {"web_devices", "granted_roots", "plugin_kv", "session_models", "session_efforts",
                        "session_providers", "workspaces", "accepted_internal_frames"})
    EXPECT_EQ(count(t), 1) << t;
  ASSERT_TRUE(db->plugin_kv_delete(evil, evil));
  // The previous line emptied the table, so delete_all needs a new row to remove.
  ASSERT_TRUE(db->plugin_kv_set(evil, "k", Json(1)));
  ASSERT_TRUE(db->plugin_kv_delete_all(evil));
  ASSERT_TRUE(db->delete_granted_root(evil));
  EXPECT_TRUE(*db->delete_web_device(evil));
  for (const char* t : {"web_devices", "granted_roots", "plugin_kv"}) EXPECT_EQ(count(t), 0) << t;
}

// ---- workspace lookup with git ----

using quilm::testing::run_git;

TEST_F(DbOpsTest, FindWorkspaceByPathAsksGit) {
  const auto repo = dir / "repo";
  const auto plain = dir / "plain";
  std::filesystem::create_directories(repo);
  std::filesystem::create_directories(plain);
  {
    auto w = db->writer();
    ASSERT_TRUE(
        w->execute("INSERT INTO workspaces(id, path, name) VALUES('r', ?1, 'repo'), ('p', ?2, 'plain')",
                   repo.string(), plain.string()));
  }
  // An unknown path is a successful call with no workspace, not an error.
  EXPECT_EQ(*db->find_workspace_by_path("/nowhere"), std::nullopt);

  auto p = db->find_workspace_by_path(plain.string());
  ASSERT_TRUE(p && *p);
  Json pj = **p;
  // The folder is not a repository, so the git keys are left out altogether.
  EXPECT_EQ(pj.dump(), fmt::format(R"({{"id":"p","path":"{}","name":"plain"}})", plain.string()));

  // Placed after the checks on the plain folder, so those still run on a machine without git.
  if (run_git(dir.path(), {"--version"}) != 0)
    GTEST_SKIP() << "git is not installed (scripts/setup installs it)";
  ASSERT_EQ(run_git(repo, {"init", "-q"}), 0);
  auto unborn = db->find_workspace_by_path(repo.string());
  ASSERT_TRUE(unborn && *unborn);
  // A repository without a commit has no head to report, and no branch is given either. dirty is
  // false rather than absent, which sets it apart from a plain folder.
  EXPECT_EQ((*unborn)->git_head, std::nullopt);
  EXPECT_EQ((*unborn)->git_branch, std::nullopt);
  EXPECT_EQ((*unborn)->dirty, false);

  std::filesystem::create_directories(repo / "sub");
  { std::ofstream(repo / "sub" / "new.txt") << "x"; }
  auto untracked = read_git_info(repo.string());
  ASSERT_TRUE(untracked);
  EXPECT_EQ(untracked->dirty, true);  // files inside an untracked folder count

  ASSERT_EQ(run_git(repo, {"add", "-A"}), 0);
  ASSERT_EQ(run_git(repo, {"commit", "-q", "-m", "first"}), 0);
  auto clean = db->find_workspace_by_path(repo.string());
  ASSERT_TRUE(clean && *clean);
  // The init call above names no branch, so this name comes from the configuration git runs with
  // and not from this test.
  EXPECT_EQ((*clean)->git_branch, "trunk");
  ASSERT_TRUE((*clean)->git_head);
  // A full SHA-1 id has 40 hex digits; an abbreviated one would fail here.
  EXPECT_EQ((*clean)->git_head->size(), 40u);
  EXPECT_EQ((*clean)->dirty, false);

  // Detaching stays on the same commit, so the branch must disappear while the head is unchanged.
  ASSERT_EQ(run_git(repo, {"checkout", "-q", "--detach"}), 0);
  auto detached = read_git_info(repo.string());
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_EQ(detached->head, (*clean)->git_head);

  // In JSON the missing branch drops its key, unlike the device record above, where a missing name
  // becomes null.
  Json dj = **db->find_workspace_by_path(repo.string());
  EXPECT_FALSE(dj.contains("gitBranch"));
  EXPECT_TRUE(dj.contains("gitHead"));

  // A sub-folder finds its repository by searching upwards.
  auto sub = read_git_info((repo / "sub").string());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->head, (*clean)->git_head);
}

}  // namespace
}  // namespace quilm::db
