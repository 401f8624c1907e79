// The scanner over a temporary home: what an incremental scan reads again, what it leaves, pruning,
// the full rescan's transaction, the listing rules, and files read side by side.
#include "usage/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/env.h"
#include "core/json.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/temp_dir.h"
#include "usage/query.h"

namespace quilm::usage_stats {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

std::string line(int n, const char* day = "2025-01-02") {
  return json::dump(Json{{"type", "assistant"},
                         {"timestamp", std::string(day) + "T03:04:05Z"},
                         {"sessionId", "s"},
                         {"requestId", "r" + std::to_string(n)},
                         {"message",
                          {{"id", "m" + std::to_string(n)},
                           {"model", "claude-sonnet-4-5"},
                           {"usage", {{"input_tokens", n}, {"output_tokens", 1}}}}}}) +
         "\n";
}

class Scanner : public quilm::testing::AgentsHomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AgentsHomeTest::SetUp());
    projects_ = home_.path() / ".claude" / "projects";
    stdfs::create_directories(projects_ / "p");
    auto d = UsageDb::open(home_.path() / "usage-stats.db");
    ASSERT_TRUE(d) << d.error();
    usage_db_.emplace(std::move(*d));
  }
  void TearDown() override {
    usage_db_.reset();
    AgentsHomeTest::TearDown();
  }
  void append(const stdfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
  }
  void rewrite(const stdfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
  }
  ScanSummary scan(bool full = false) {
    auto r = scan_all(*usage_db_, sources(), full, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : ScanSummary{};
  }
  int64_t events() {
    return *usage_db_->connection().query_row("SELECT COUNT(*) FROM events",
                                              [](const sqlite::Row& r) { return r.get<int64_t>(0); });
  }
  std::optional<FileRow> cursor(const stdfs::path& p) {
    auto rows = *usage_db_->files_for_engine("claude");
    auto it = rows.find(p.string());
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  void touch(const stdfs::path& p) {
    struct timespec t[2] = {{0, UTIME_NOW}, {1'900'000'000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  stdfs::path projects_;
  std::optional<UsageDb> usage_db_;
};

TEST_F(Scanner, IncrementalScansReadOnlyWhatIsNew) {
  auto f = projects_ / "p" / "a.jsonl";
  append(f, line(1) + line(2));
  auto s = scan();
  EXPECT_EQ(s.filesScanned, 1);
  EXPECT_EQ(s.eventsAdded, 2);

  s = scan();
  EXPECT_EQ(s.filesScanned, 0) << "untouched: not opened";

  touch(f);
  s = scan();
  EXPECT_EQ(s.filesScanned, 1) << "a new mtime opens it";
  EXPECT_EQ(s.eventsAdded, 0) << "and nothing new is read";

  auto before = cursor(f)->offset;
  append(f, line(3) + line(4));
  s = scan();
  EXPECT_EQ(s.eventsAdded, 2);
  EXPECT_EQ(cursor(f)->offset, before + static_cast<int64_t>(line(3).size() + line(4).size()));

  // A last line without its newline waits, unless it is already complete JSON.
  std::string partial = line(5);
  partial.pop_back();
  append(f, partial.substr(0, 20));
  before = cursor(f)->offset;
  EXPECT_EQ(scan().eventsAdded, 0);
  EXPECT_EQ(cursor(f)->offset, before);
  append(f, partial.substr(20));
  EXPECT_EQ(scan().eventsAdded, 1) << "complete JSON without a newline is taken";
  EXPECT_EQ(events(), 5);
}

TEST_F(Scanner, ARewrittenHeadOrATruncationReadsFromTheStart) {
  auto f = projects_ / "p" / "a.jsonl";
  append(f, line(1) + line(2));
  scan();
  // Same size, other first bytes: read again from 0; the known events change nothing.
  std::string changed = line(1) + line(2);
  changed.replace(changed.find("\"s\""), 3, "\"t\"");
  rewrite(f, changed);
  touch(f);
  auto s = scan();
  EXPECT_EQ(s.filesScanned, 1);
  EXPECT_EQ(s.eventsAdded, 0) << "a known session is never replaced";

  rewrite(f, line(7));
  s = scan();
  EXPECT_EQ(s.eventsAdded, 1) << "shorter than the stored offset: from the start";
  EXPECT_EQ(cursor(f)->offset, static_cast<int64_t>(line(7).size()));
}

TEST_F(Scanner, AShortHeadIsComparedOverItsOldLength) {
  auto f = projects_ / "p" / "a.jsonl";
  append(f, line(1));
  scan();
  ASSERT_LT(line(1).size(), 1024u);
  EXPECT_EQ(cursor(f)->head_len, static_cast<int64_t>(line(1).size()));
  std::string more;
  for (int i = 2; i < 20; ++i) more += line(i);
  append(f, more);
  auto s = scan();
  EXPECT_EQ(s.eventsAdded, 18) << "resumed, not re-read";
  EXPECT_EQ(cursor(f)->head_len, 1024);
}

TEST_F(Scanner, AnOverlongLineIsSkippedWhole) {
  auto f = projects_ / "p" / "a.jsonl";
  std::string huge = "{\"usage\":\"" + std::string(64 * 1024 * 1024 + 1 - 13, 'x') + "\"}\n";
  ASSERT_EQ(huge.size(), 64u * 1024 * 1024 + 1);
  append(f, line(1) + huge + line(2));
  auto s = scan();
  EXPECT_EQ(s.eventsAdded, 2);
  EXPECT_EQ(cursor(f)->offset, static_cast<int64_t>(line(1).size() + huge.size() + line(2).size()));
}

TEST_F(Scanner, ListingRules) {
  append(projects_ / "p" / "a.jsonl", line(1));
  append(projects_ / "p" / "notes.txt", line(2));
  stdfs::create_symlink(projects_ / "p" / "a.jsonl", projects_ / "p" / "link.jsonl");
  stdfs::path deep = projects_;
  for (int i = 1; i <= 8; ++i) {
    deep /= "d" + std::to_string(i);
    stdfs::create_directories(deep);
    if (i == 7) append(deep / "seven.jsonl", line(70));
  }
  append(deep / "eight.jsonl", line(80));
  auto sessions = home_.path() / ".codex" / "sessions" / "2025";
  stdfs::create_directories(sessions);
  append(sessions / "rollout-b.jsonl", "{}\n");
  append(sessions / "other.jsonl", "{}\n");
  stdfs::create_directories(home_.path() / ".codex" / "archived_sessions");
  append(home_.path() / ".codex" / "archived_sessions" / "rollout-a.jsonl", "{}\n");

  auto src = sources();
  ASSERT_EQ(src.size(), 4u);
  auto claude = list_source_files(src[0]);
  std::vector<std::string> names;
  for (const auto& f : claude.files) names.push_back(f.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"seven.jsonl", "a.jsonl"}))
      << "by path; links, depth 8 and others out";
  auto codex = list_source_files(src[1]);
  names.clear();
  for (const auto& f : codex.files) names.push_back(f.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"rollout-a.jsonl", "rollout-b.jsonl"}))
      << "by name across folders";

  auto pi = source_status(src[2], list_source_files(src[2]), std::nullopt);
  EXPECT_EQ(json::dump(Json(pi)),
            R"({"engine":"pi","label":"Pi","roots":[")" + (home_.path() / ".pi/agent/sessions").string() +
                R"("],"env":null,"files":0,"status":"missing","error":null,"lastScanAt":null})");
}

TEST_F(Scanner, OutsideItsRootComparesComponents) {
  LineageMap lineage;
  auto root = home_.path() / "root";
  auto sibling = home_.path() / "rootb";
  stdfs::create_directories(sibling);
  append(sibling / "x.jsonl", line(1));
  auto r =
      scan_file(*usage_db_, lineage, SourceKind::claude, SourceFile{sibling / "x.jsonl", root}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "outside its source root");
}

TEST_F(Scanner, PruningForgetsGoneFilesButKeepsTheirEvents) {
  auto f = projects_ / "p" / "a.jsonl";
  append(f, line(1));
  scan();
  stdfs::remove(f);
  scan();
  EXPECT_FALSE(cursor(f));
  EXPECT_EQ(events(), 1);
  for (const char* e :
       {"last_scan_at", "last_scan_at:claude", "last_scan_at:codex", "last_scan_at:pi", "last_scan_at:omp"})
    EXPECT_TRUE(*usage_db_->meta_value(e)) << e;
}

TEST_F(Scanner, NoPruningWhileARootCannotBeListed) {
  auto sessions = home_.path() / ".codex" / "sessions";
  stdfs::create_directories(sessions);
  auto f = sessions / "rollout-a.jsonl";
  append(f, "{}\n");
  scan();
  ASSERT_EQ(usage_db_->files_for_engine("codex")->size(), 1u);
  // The second root of the source is a file: it cannot be listed, so nothing of Codex is pruned.
  append(home_.path() / ".codex" / "archived_sessions", "x");
  stdfs::remove(f);
  scan();
  EXPECT_EQ(usage_db_->files_for_engine("codex")->size(), 1u);
  auto st = source_status(sources()[1], list_source_files(sources()[1]), std::nullopt);
  EXPECT_EQ(st.status, "ok");
  EXPECT_EQ(st.error,
            (home_.path() / ".codex" / "archived_sessions").string() + ": Not a directory (os error 20)");
  stdfs::remove(home_.path() / ".codex" / "archived_sessions");
  scan();
  EXPECT_TRUE(usage_db_->files_for_engine("codex")->empty())
      << "pruned once every root lists cleanly or is missing";
}

TEST_F(Scanner, ProgressOfAScanWithoutFiles) {
  stdfs::remove_all(projects_);
  std::vector<ScanProgress> seen;
  auto r = scan_all(*usage_db_, sources(), false, [&](const ScanProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(r);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::dump(Json(seen[0])), R"({"done":0,"total":0,"engine":"claude","finished":false})");
  EXPECT_EQ(json::dump(Json(seen[1])), R"({"done":0,"total":0,"engine":"omp","finished":true})");
}

TEST_F(Scanner, AFailingFullRescanRollsBack) {
  auto f = projects_ / "p" / "a.jsonl";
  append(f, line(1));
  scan();
  auto before = cursor(f);
  ASSERT_TRUE(usage_db_->connection().exec(
      "CREATE TRIGGER no_meta BEFORE INSERT ON meta WHEN NEW.key = 'last_scan_at:codex'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = scan_all(*usage_db_, sources(), true, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "codex scan time: refused");
  EXPECT_EQ(cursor(f), before) << "cursors as before the rescan";
  EXPECT_TRUE(*usage_db_->meta_value("last_scan_at")) << "scan times as before";
  ASSERT_TRUE(usage_db_->connection().exec("DROP TRIGGER no_meta"));
  auto ok = scan_all(*usage_db_, sources(), true, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->filesScanned, 1) << "a full rescan reads everything again";
}

TEST_F(Scanner, AScanKilledOnTheWayIsCompletedByTheNext) {
  // A first scan killed between two commits of its file groups: what was committed stays whole and
  // readable, the group in progress is gone with its cursors, and the next scan ends as an
  // uninterrupted scan does.
  for (int f = 0; f < 150; ++f) {
    std::string text;
    for (int i = 0; i < 3; ++i) text += line(10 * f + i, i % 2 ? "2025-01-02" : "2025-01-03");
    append(projects_ / "p" / fmt::format("f{:03d}.jsonl", f), text);
  }
  const auto path = home_.path() / "usage-stats.db";
  usage_db_.reset();  // no connection of ours crosses the fork
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = UsageDb::open(path);
    if (!db) ::_exit(2);
    (void)scan_all(*db, sources(), false, [](const ScanProgress& p) {
      if (p.done == 100 && !p.finished) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(3);  // not killed: the test fails below
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto d = UsageDb::open(path);
  ASSERT_TRUE(d) << d.error();
  usage_db_.emplace(std::move(*d));
  auto count = [&](const char* sql) {
    return *usage_db_->connection().query_row(sql, [](const sqlite::Row& r) { return r.get<int64_t>(0); });
  };
  auto check = usage_db_->connection().query_row("PRAGMA integrity_check",
                                                 [](const sqlite::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 64) << "the first group of files was committed";
  EXPECT_EQ(events(), 64 * 3);

  auto next = scan_all(*usage_db_, sources(), false, nullptr);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->filesScanned, 150 - 64);
  EXPECT_FALSE(*usage_db_->has_time_index()) << "the killed first scan's index is still to be built";
  ASSERT_TRUE(complete_time_index(*usage_db_));
  EXPECT_TRUE(*usage_db_->has_time_index());

  auto whole = UsageDb::open(home_.path() / "whole.db");
  ASSERT_TRUE(whole);
  ASSERT_TRUE(scan_all(*whole, sources(), false, nullptr));
  ASSERT_TRUE(complete_time_index(*whole));
  auto rows = [](UsageDb& db) {
    auto st = db.connection().prepare(
        "SELECT key || ts_ms || model || quote(session_id) || input || output FROM events ORDER BY key");
    EXPECT_TRUE(st);
    auto all = st->map([](const sqlite::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(all);
    auto files = db.files_for_engine("claude");
    EXPECT_TRUE(files);
    return std::pair(*all, *files);
  };
  EXPECT_EQ(rows(*usage_db_), rows(*whole));
}

TEST_F(Scanner, AReaderSeesWholeFilesOnly) {
  // A second connection reading while the scanner stores: each file arrives whole or not at all.
  auto a = projects_ / "p" / "a.jsonl";
  std::string many;
  for (int i = 0; i < 200; ++i) many += line(i + 1);
  append(a, many);
  auto reader = UsageDb::open(home_.path() / "usage-stats.db");
  ASSERT_TRUE(reader);
  std::vector<int64_t> seen;
  auto r = scan_all(*usage_db_, sources(), false, [&](const ScanProgress&) {
    seen.push_back(*reader->connection().query_row(
        "SELECT COUNT(*) FROM events", [](const sqlite::Row& row) { return row.get<int64_t>(0); }));
  });
  ASSERT_TRUE(r);
  for (auto n : seen) EXPECT_TRUE(n == 0 || n == 200) << n;

  // During a full rescan a reader sees the data from before it, until the commit.
  append(projects_ / "p" / "b.jsonl", line(500));
  seen.clear();
  auto full = scan_all(*usage_db_, sources(), true, [&](const ScanProgress&) {
    seen.push_back(*reader->connection().query_row(
        "SELECT COUNT(*) FROM events", [](const sqlite::Row& row) { return row.get<int64_t>(0); }));
  });
  ASSERT_TRUE(full);
  for (auto n : seen) EXPECT_EQ(n, 200);
  EXPECT_EQ(events(), 201);
}

TEST_F(Scanner, AFirstScanLeavesTheTimeIndexToBeBuiltAfterIt) {
  auto reader = UsageDb::open(home_.path() / "usage-stats.db");
  ASSERT_TRUE(reader);
  std::vector<bool> indexed;
  auto watch = [&](const ScanProgress&) { indexed.push_back(*reader->has_time_index()); };
  // Scans of a home without transcripts, and every scan after the first of a transcript that
  // records no response, leave the schema alone.
  auto schema = [&] {
    return *reader->connection().query_row("PRAGMA schema_version",
                                           [](const sqlite::Row& r) { return r.get<int64_t>(0); });
  };
  auto set_aside = [&] {
    const int64_t before = schema();
    indexed.clear();
    EXPECT_TRUE(scan_all(*usage_db_, sources(), false, watch));
    return schema() != before;
  };
  EXPECT_FALSE(set_aside());
  append(projects_ / "p" / "none.jsonl", "{\"type\":\"user\"}\n");
  EXPECT_TRUE(set_aside());
  EXPECT_FALSE(*reader->has_time_index());
  ASSERT_TRUE(complete_time_index(*usage_db_));
  EXPECT_TRUE(*reader->has_time_index());
  const int64_t built = schema();
  ASSERT_TRUE(complete_time_index(*usage_db_));
  EXPECT_EQ(schema(), built) << "built once";
  EXPECT_FALSE(set_aside());
  ASSERT_TRUE(usage_db_->connection().exec("DELETE FROM files"));

  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += line(100 * f + i, i % 2 ? "2025-01-02" : "2025-01-03");
    append(projects_ / "p" / fmt::format("{}.jsonl", f), text);
  }
  indexed.clear();
  auto daily = [&](UsageDb& db) {
    auto q = validate_query(QueryRequest{"2025-01-01", "2025-01-31", std::nullopt, 0});
    auto r = query_usage(db, *q, *pricing::current_table());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json::dump(Json(r->rows)) : std::string();
  };

  // A first scan stopped on the way (the Codex scan time cannot be stored) leaves the index out;
  // the query answers the same without it.
  ASSERT_TRUE(usage_db_->connection().exec(
      "CREATE TRIGGER no_meta BEFORE INSERT ON meta WHEN NEW.key = 'last_scan_at:codex'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto stopped = scan_all(*usage_db_, sources(), false, watch);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(events(), 120);
  EXPECT_FALSE(*reader->has_time_index());
  const std::string without = daily(*reader);
  ASSERT_TRUE(usage_db_->connection().exec("DROP TRIGGER no_meta"));

  // The next scan goes on without it, and the index is built after it.
  indexed.clear();
  append(projects_ / "p" / "0.jsonl", line(999));
  auto next = scan_all(*usage_db_, sources(), false, watch);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->filesScanned, 1);
  ASSERT_FALSE(indexed.empty());
  EXPECT_FALSE(indexed.front()) << "no index while the scan stores";
  const std::string stored = daily(*reader);
  ASSERT_TRUE(complete_time_index(*usage_db_));
  EXPECT_TRUE(*reader->has_time_index());
  EXPECT_EQ(daily(*reader), stored) << "the same answer before the index and after";
  auto plan = reader->connection().prepare(
      "EXPLAIN QUERY PLAN SELECT SUM(input) FROM events WHERE ts_ms >= ?1 AND ts_ms < ?2");
  ASSERT_TRUE(plan);
  auto steps = plan->map([](const sqlite::Row& r) { return r.get<std::string>(3); });
  ASSERT_TRUE(steps && !steps->empty());
  EXPECT_NE(steps->front().find("events_ts"), std::string::npos) << steps->front();
  ASSERT_TRUE(usage_db_->connection().exec("DELETE FROM events WHERE key = 'claude:m999:r999'"));
  EXPECT_EQ(daily(*reader), without) << "the same answer with the index";

  // Later scans over a filled table keep the index all along.
  indexed.clear();
  append(projects_ / "p" / "1.jsonl", line(1000));
  ASSERT_TRUE(scan_all(*usage_db_, sources(), false, watch));
  ASSERT_FALSE(indexed.empty());
  for (bool b : indexed) EXPECT_TRUE(b);
  EXPECT_TRUE(*reader->has_time_index());
}

TEST_F(Scanner, SourcesTaskReportsScanTimesAndRootStates) {
  append(projects_ / "p" / "a.jsonl", line(1));
  scan();
  auto st = sources_task(home_.path() / "usage-stats.db");
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].status, "ok");
  EXPECT_EQ(st[0].files, 1);
  EXPECT_TRUE(st[0].lastScanAt);
  EXPECT_EQ(st[0].env, "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(st[1].roots.size(), 2u);
  EXPECT_EQ(st[3].label, "oh-my-pi");
}

// ---- reading files side by side ----

// Files read side by side end in the same database as files read one after the other, over a tree
// whose results depend on file order: Codex sessions forked from sessions earlier in the same scan
// (the fork's events carry the root's id), forks of sessions listed later, one session in two
// rollouts, and Claude responses repeated in later files with another model and an earlier time.
std::string codex_line(const std::string& ts, const std::string& type, Json payload) {
  return json::dump(Json{{"timestamp", ts}, {"type", type}, {"payload", std::move(payload)}}) + "\n";
}

std::string id_of(int k) { return fmt::format("00000000-0000-0000-0000-{:012d}", k); }

// One rollout: its session_meta (forked from `parent` when given), a model, and `n` cumulative
// token counts.
std::string rollout(int k, const std::optional<std::string>& parent, int n) {
  const std::string ts = fmt::format("2025-03-{:02d}T10:00:{:02d}Z", 1 + k % 20, k % 60);
  Json meta = {{"id", id_of(k)}, {"cwd", "/work/c" + std::to_string(k % 3)}};
  if (parent) meta["forked_from_id"] = *parent;
  std::string text = codex_line(ts, "session_meta", meta);
  text += codex_line(ts, "turn_context", {{"model", k % 2 ? "gpt-5" : "gpt-5-codex"}});
  int64_t in = 0, out = 0;
  for (int r = 0; r < n; ++r) {
    in += 100 + k * 7 + r;
    out += 10 + r;
    Json total = {{"input_tokens", in},
                  {"cached_input_tokens", in / 4},
                  {"output_tokens", out},
                  {"reasoning_output_tokens", out / 2},
                  {"total_tokens", in + out}};
    text += codex_line(ts, "event_msg", {{"type", "token_count"}, {"info", {{"total_token_usage", total}}}});
  }
  return text;
}

std::string claude_line(const std::string& ts, const std::string& id, const std::string& model, int in) {
  return json::dump(Json{
             {"type", "assistant"},
             {"timestamp", ts},
             {"sessionId", "s-" + id},
             {"requestId", "r-" + id},
             {"message",
              {{"id", id}, {"model", model}, {"usage", {{"input_tokens", in}, {"output_tokens", 1}}}}}}) +
         "\n";
}

class ParallelScan : public Scanner {
 protected:
  void SetUp() override {
    Scanner::SetUp();
    write_tree();
  }
  void write(const stdfs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, mode | std::ios::binary) << text;
  }
  stdfs::path rollout_path(const char* folder, int k) {
    // The names sort in k order, as the scan lists rollouts.
    return home_.path() / ".codex" / folder / "2025" / "03" / "01" /
           fmt::format("rollout-2025-03-01T10-{:02d}-{:02d}-{}.jsonl", k / 60, k % 60, id_of(k));
  }
  void write_tree() {
    // Chains of five: each session forked from the one before it, so every fork's root is found
    // only in a file of the same scan.
    for (int k = 0; k < 40; ++k)
      write(rollout_path("sessions", k), rollout(k, k % 5 ? std::optional(id_of(k - 1)) : std::nullopt, 6));
    // Forks of sessions listed after them.
    for (int k = 40; k < 46; ++k) write(rollout_path("sessions", k), rollout(k, id_of(k + 10), 3));
    for (int k = 50; k < 56; ++k) write(rollout_path("sessions", k), rollout(k, std::nullopt, 3));
    // One session in two rollouts (archived_sessions comes after sessions).
    write(home_.path() / ".codex" / "archived_sessions" /
              ("rollout-2025-03-02T00-00-00-" + id_of(7) + ".jsonl"),
          rollout(7, id_of(6), 8));
    // Claude: a response repeated in a later file with another model and an earlier time.
    const auto projects = home_.path() / ".claude" / "projects";
    for (int f = 0; f < 24; ++f) {
      std::string text;
      for (int r = 0; r < 5; ++r)
        text += claude_line(fmt::format("2025-03-{:02d}T08:00:00Z", 10 + (f + r) % 9),
                            fmt::format("m{}-{}", f, r), "claude-sonnet-4-5-20250929", 10 * f + r);
      if (f > 0)
        text += claude_line(fmt::format("2025-03-{:02d}T07:00:00Z", 1 + f % 9), fmt::format("m{}-0", f - 1),
                            f % 2 ? "claude-opus-4-1-20250805" : "claude-haiku-4-5", 10 * (f - 1));
      write(projects / ("-p" + std::to_string(f % 4)) / fmt::format("s{:02d}.jsonl", f), text);
    }
  }
  // Everything a scan leaves, as text.
  std::string dump(UsageDb& db) {
    auto all = [&](const char* sql) {
      std::string out;
      auto st = db.connection().prepare(sql);
      EXPECT_TRUE(st);
      auto rows = st->map([](const sqlite::Row& r) { return r.get<std::string>(0); });
      EXPECT_TRUE(rows);
      for (const auto& row : *rows) out += row + "\n";
      return out;
    };
    return all("SELECT key || '|' || ts_ms || '|' || engine || '|' || model || '|' || quote(project) || '|' "
               "||"
               " quote(session_id) || '|' || input || '|' || output || '|' || cache_read || '|' || "
               "cache_write ||"
               " '|' || reasoning FROM events ORDER BY key") +
           all("SELECT path || '|' || engine || '|' || size || '|' || offset || '|' || head_len || '|' || "
               "head_hash"
               " || '|' || quote(state) FROM files ORDER BY path") +
           all("SELECT session_id || '|' || root_id FROM codex_lineage ORDER BY session_id");
  }
  UsageDb open(const char* name) {
    auto db = UsageDb::open(home_.path() / name);
    EXPECT_TRUE(db) << (db ? "" : db.error());
    return std::move(*db);
  }
};

TEST_F(ParallelScan, EndsAsTheFileByFileScanDoes) {
  UsageDb one = open("one.db");
  UsageDb many = open("many.db");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = scan_all(one, sources(), round == 2, nullptr, Clock::system(), 1);
    auto b = scan_all(many, sources(), round == 2, nullptr, Clock::system(), 6);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->filesScanned, b->filesScanned);
    EXPECT_EQ(a->eventsAdded, b->eventsAdded);
    EXPECT_EQ(dump(one), dump(many));
    // Between rounds: a chain gets a new fork at its end and a rollout grows; the third round is a
    // full rescan.
    write(rollout_path("sessions", 60 + round), rollout(60 + round, id_of(4 + 5 * round), 2));
    write(rollout_path("sessions", 12), rollout(12, id_of(11), 9));
  }
  // Every chain member's events carry the id of its chain's first session.
  const std::string d = dump(many);
  for (int k = 0; k < 40; ++k) {
    const std::string pair = id_of(k) + "|" + id_of(k - k % 5) + "\n";
    EXPECT_NE(d.find(pair), std::string::npos) << k;
  }
  EXPECT_NE(d.find("codex:tc:" + id_of(35) + ":"), std::string::npos);
  EXPECT_EQ(d.find("codex:tc:" + id_of(38) + ":"), std::string::npos) << "a fork's events carry its root";
  // A fork of a session listed later keeps its parent as its root.
  EXPECT_NE(d.find(id_of(40) + "|" + id_of(50) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace quilm::usage_stats
