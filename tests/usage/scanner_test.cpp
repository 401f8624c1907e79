// The scanner over a temporary home: what an incremental scan reads again, what it leaves, pruning,
// the full rescan's transaction, and the listing rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/env.h"
#include "core/json.h"
#include "settings/paths.h"
#include "support/temp_dir.h"
#include "usage/scanner.h"

namespace quilm::usage_stats {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

std::string line(int n, const char* day = "2025-01-02") {
  return json::dump(Json{{"type", "assistant"},
                         {"timestamp", std::string(day) + "T03:04:05Z"},
                         {"sessionId", "s"},
                         {"requestId", "r" + std::to_string(n)},
                         {"message", {{"id", "m" + std::to_string(n)}, {"model", "claude-sonnet-4-5"},
                                      {"usage", {{"input_tokens", n}, {"output_tokens", 1}}}}}}) +
         "\n";
}

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_.path().string());
    env::set("CLAUDE_CONFIG_DIR", std::nullopt);
    env::set("CODEX_HOME", std::nullopt);
    paths::reset_for_tests();
    projects_ = home_.path() / ".claude" / "projects";
    stdfs::create_directories(projects_ / "p");
    auto d = UsageDb::open(home_.path() / "usage-stats.db");
    ASSERT_TRUE(d) << d.error();
    db_.emplace(std::move(*d));
  }
  void TearDown() override {
    db_.reset();
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }
  void append(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }
  void rewrite(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc | std::ios::binary) << text; }
  ScanSummary scan(bool full = false) {
    auto r = scan_all(*db_, sources(), full, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : ScanSummary{};
  }
  int64_t events() {
    return *db_->connection().query_row("SELECT COUNT(*) FROM events", [](const sqlite::Row& r) { return r.get<int64_t>(0); });
  }
  std::optional<FileRow> cursor(const stdfs::path& p) {
    auto rows = *db_->files_for_engine("claude");
    auto it = rows.find(p.string());
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  void touch(const stdfs::path& p) {
    struct timespec t[2] = {{0, UTIME_NOW}, {1'900'000'000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  TempDir home_;
  stdfs::path projects_;
  std::optional<UsageDb> db_;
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
  EXPECT_EQ(names, (std::vector<std::string>{"seven.jsonl", "a.jsonl"})) << "by path; links, depth 8 and others out";
  auto codex = list_source_files(src[1]);
  names.clear();
  for (const auto& f : codex.files) names.push_back(f.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"rollout-a.jsonl", "rollout-b.jsonl"})) << "by name across folders";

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
  auto r = scan_file(*db_, lineage, SourceKind::claude, SourceFile{sibling / "x.jsonl", root}, std::nullopt);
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
  for (const char* e : {"last_scan_at", "last_scan_at:claude", "last_scan_at:codex", "last_scan_at:pi", "last_scan_at:omp"})
    EXPECT_TRUE(*db_->meta_value(e)) << e;
}

TEST_F(Scanner, NoPruningWhileARootCannotBeListed) {
  auto sessions = home_.path() / ".codex" / "sessions";
  stdfs::create_directories(sessions);
  auto f = sessions / "rollout-a.jsonl";
  append(f, "{}\n");
  scan();
  ASSERT_EQ(db_->files_for_engine("codex")->size(), 1u);
  // The second root of the source is a file: it cannot be listed, so nothing of Codex is pruned.
  append(home_.path() / ".codex" / "archived_sessions", "x");
  stdfs::remove(f);
  scan();
  EXPECT_EQ(db_->files_for_engine("codex")->size(), 1u);
  auto st = source_status(sources()[1], list_source_files(sources()[1]), std::nullopt);
  EXPECT_EQ(st.status, "ok");
  EXPECT_EQ(st.error, (home_.path() / ".codex" / "archived_sessions").string() + ": Not a directory (os error 20)");
  stdfs::remove(home_.path() / ".codex" / "archived_sessions");
  scan();
  EXPECT_TRUE(db_->files_for_engine("codex")->empty()) << "pruned once every root lists cleanly or is missing";
}

TEST_F(Scanner, ProgressOfAScanWithoutFiles) {
  stdfs::remove_all(projects_);
  std::vector<ScanProgress> seen;
  auto r = scan_all(*db_, sources(), false, [&](const ScanProgress& p) { seen.push_back(p); });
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
  ASSERT_TRUE(db_->connection().exec(
      "CREATE TRIGGER no_meta BEFORE INSERT ON meta WHEN NEW.key = 'last_scan_at:codex'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = scan_all(*db_, sources(), true, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "codex scan time: refused");
  EXPECT_EQ(cursor(f), before) << "cursors as before the rescan";
  EXPECT_TRUE(*db_->meta_value("last_scan_at")) << "scan times as before";
  ASSERT_TRUE(db_->connection().exec("DROP TRIGGER no_meta"));
  auto ok = scan_all(*db_, sources(), true, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->filesScanned, 1) << "a full rescan reads everything again";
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
  auto r = scan_all(*db_, sources(), false, [&](const ScanProgress&) {
    seen.push_back(*reader->connection().query_row("SELECT COUNT(*) FROM events",
                                                   [](const sqlite::Row& row) { return row.get<int64_t>(0); }));
  });
  ASSERT_TRUE(r);
  for (auto n : seen) EXPECT_TRUE(n == 0 || n == 200) << n;

  // During a full rescan a reader sees the data from before it, until the commit.
  append(projects_ / "p" / "b.jsonl", line(500));
  seen.clear();
  auto full = scan_all(*db_, sources(), true, [&](const ScanProgress&) {
    seen.push_back(*reader->connection().query_row("SELECT COUNT(*) FROM events",
                                                   [](const sqlite::Row& row) { return row.get<int64_t>(0); }));
  });
  ASSERT_TRUE(full);
  for (auto n : seen) EXPECT_EQ(n, 200);
  EXPECT_EQ(events(), 201);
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

}  // namespace
}  // namespace quilm::usage_stats
