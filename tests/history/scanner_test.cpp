// The scanner over a temp HOME with Claude-format and Codex transcripts.
#include "history/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/unique_fd.h"
#include "history/discovery.h"
#include "history/reader.h"
#include "history_fixture.h"
#include "support/wait.h"

namespace quilm::history {
namespace {

namespace stdfs = std::filesystem;

class HistoryScanner : public testing::HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    discovery::clear_header_cache();
    ws = (home_path() / "proj").string();
    stdfs::create_directories(ws);
    sql("INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'proj')", ws);
  }
  stdfs::path claude_file(std::string_view id) {
    return home_path() / ".claude" / "projects" / discovery::claude_folder_name(ws) /
           (std::string(id) + ".jsonl");
  }
  static std::string claude_turns(std::string_view user, std::string_view reply) {
    return fmt::format(
        "{{\"type\":\"user\",\"timestamp\":\"2024-01-02T03:04:05Z\",\"message\":{{\"role\":\"user\","
        "\"content\":\"{}\"}}}}\n"
        "{{\"type\":\"assistant\",\"timestamp\":\"2024-01-02T03:05:05Z\",\"message\":{{\"role\":"
        "\"assistant\","
        "\"content\":[{{\"type\":\"text\",\"text\":\"{}\"}}]}}}}\n",
        user, reply);
  }
  // `turns` pairs of the user's "ask <i> <turn>" and a reply of `reply` bytes.
  static std::string numbered_turns(int i, int turns, std::size_t reply) {
    std::string text;
    for (int t = 0; t < turns; ++t)
      text += claude_turns(fmt::format("ask {} {}", i, t), std::string(reply, 'r'));
    return text;
  }

  Result<void> scan() {
    std::lock_guard lock(scanner::SCAN_LOCK);
    return scanner::scan_sessions(*db, &services);
  }
  std::string ws;
};

TEST_F(HistoryScanner, FullPassThenQuickPassThenOnlyTheGrownFile) {
  write(claude_file("a"),
        claude_turns("<environment_context>x</environment_context>fix the parser bug", "done"));
  write(claude_file("b"), claude_turns("second session", "ok"));
  ASSERT_TRUE(scan());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"progress 0 2 false", "progress 1 2 false",
                                                     "progress 2 2 false", "changed", "progress 2 2 true"}));
  EXPECT_EQ(scalar<std::string>("SELECT title FROM sessions WHERE session_id='a'"), "fix the parser bug");
  EXPECT_EQ(scalar<std::string>("SELECT preview FROM sessions WHERE session_id='a'"), "done");
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE session_id='a'"), 2);
  EXPECT_EQ(scalar("SELECT created_at FROM sessions WHERE session_id='a'"), 1704164645000);
  EXPECT_EQ(scalar("SELECT updated_at FROM sessions WHERE session_id='a'"), 1704164705000);
  EXPECT_EQ(scalar<std::string>("SELECT value FROM meta WHERE key='title_version'"), "10");

  // Unchanged: the quick pass, no progress and no change.
  ASSERT_TRUE(scan());
  EXPECT_TRUE(take_events().empty());

  // One transcript grows: only it is read again; the user's pin and title stay.
  sql("UPDATE sessions SET pinned=1, custom_title='mine', title='stale' WHERE session_id='a'");
  sql("UPDATE sessions SET title='untouched' WHERE session_id='b'");
  write(claude_file("a"), claude_turns("fix the parser bug", "done") + claude_turns("and more", "again"));
  ASSERT_TRUE(scan());
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE session_id='a'"), 4);
  EXPECT_EQ(scalar("SELECT pinned FROM sessions WHERE session_id='a'"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT custom_title FROM sessions WHERE session_id='a'"), "mine");
  EXPECT_EQ(scalar<std::string>("SELECT title FROM sessions WHERE session_id='b'"), "untouched");

  // A deleted transcript: the row and its plan reviews go, its remembered model stays.
  ASSERT_TRUE(db->remember_session_model("claude", "b", "m", 1));
  stdfs::remove(claude_file("b"));
  take_events();
  ASSERT_TRUE(scan());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id='b'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_models WHERE session_id='b'"), 1);
}

// Summaries on several threads come out exactly as on one: same rows in candidate order, the same
// progress calls, whatever the byte budget (one byte makes every file run alone).
TEST_F(HistoryScanner, ParallelSummariesEqualTheOneThreadResult) {
  std::vector<discovery::SessionCandidate> candidates;
  std::vector<scanner::CandidateStat> stats;
  for (int i = 0; i < 60; ++i) {
    std::string id = fmt::format("s{:02}", i);
    write(claude_file(id), numbered_turns(i, i % 7 + 1, i * 50));
    candidates.push_back({id, ws, claude_file(id).string(), "claude"});
    auto st = file_stat(claude_file(id).string());
    ASSERT_TRUE(st);
    stats.push_back({true, static_cast<std::int64_t>(st->size), st->mtime_ms});
  }
  // A candidate that could not be stat'ed and one whose stored row is unchanged give no row.
  stats[5].ok = false;
  std::map<std::string, discovery::StoredStat, std::less<>> existing;
  existing[candidates[9].path] = {"claude", "s09", "", stats[9].size, stats[9].mtime_ms};
  auto frames = db->load_accepted_frames();
  ASSERT_TRUE(frames);
  auto run = [&](unsigned threads, std::uint64_t budget) {
    std::vector<std::uint64_t> calls;
    auto rows = scanner::summarize_candidates(candidates, stats, existing, {}, {ws}, *frames, threads, budget,
                                              [&](std::uint64_t k) { calls.push_back(k); });
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(r ? fmt::format("{} {} {} {} {}", r->session_id, r->title, r->preview.size(),
                                    r->message_count, r->file_size)
                      : "-");
    EXPECT_EQ(calls.size(), candidates.size());
    for (std::size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(calls[k], k + 1);
    return out;
  };
  auto one = run(1, scanner::kSummaryBytesInFlight);
  EXPECT_EQ(one[5], "-");
  EXPECT_EQ(one[9], "-");
  EXPECT_EQ(one[10].substr(0, 13), "s10 ask 10 0 ");
  EXPECT_EQ(run(4, scanner::kSummaryBytesInFlight), one);
  EXPECT_EQ(run(4, 1), one);
  EXPECT_EQ(run(3, 5000), one);
  // A progress call that throws ends the pass with its exception, whichever thread made it, and no
  // call follows it.
  for (unsigned threads : {1u, 4u}) {
    std::vector<std::uint64_t> calls;
    EXPECT_THROW(scanner::summarize_candidates(candidates, stats, existing, {}, {ws}, *frames, threads,
                                               scanner::kSummaryBytesInFlight,
                                               [&](std::uint64_t k) {
                                                 calls.push_back(k);
                                                 if (k == 3) throw std::runtime_error("progress");
                                               }),
                 std::runtime_error);
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2, 3})) << threads;
  }
}

// Summaries that start while the candidates are still being listed come out as those of the whole
// list: the same candidates, stats, rows (in candidate order) and progress calls, after one call
// with the count; on any number of threads and byte budgets. Each transcript is written just before
// it is listed, so the summary threads take the first ones in list order while more come.
TEST_F(HistoryScanner, SummariesStartedWhileListingEqualThoseOfTheWholeList) {
  std::vector<discovery::SessionCandidate> candidates;
  std::vector<std::string> texts;
  for (int i = 0; i < 80; ++i) {
    std::string id = fmt::format("l{:02}", i);
    // (Sizes that do not follow the list order, so that the order by size differs from it.)
    texts.push_back(numbered_turns(i, (i * 7) % 11 + 1, static_cast<std::size_t>((i * 37) % 900)));
    candidates.push_back({id, ws, claude_file(id).string(), "claude"});
  }
  // One candidate has no file (no stat, no row); one is unchanged since its stored row.
  texts[7].clear();
  const std::size_t unchanged = 12;
  auto frames = db->load_accepted_frames();
  ASSERT_TRUE(frames);
  // (The unchanged one is written once, before its stored row is taken from it.)
  write(candidates[unchanged].path, texts[unchanged]);
  auto unchanged_stat = file_stat(candidates[unchanged].path);
  ASSERT_TRUE(unchanged_stat);
  const std::map<std::string, discovery::StoredStat, std::less<>> existing{
      {candidates[unchanged].path,
       {"claude", "l12", "", static_cast<std::int64_t>(unchanged_stat->size), unchanged_stat->mtime_ms}}};
  // With `watch_first`, the listing waits after the first candidate until a summary thread opens its
  // file (at most 10 s) and notes whether one did: with threads of their own, the summaries start
  // before the listing ends.
  bool watch_first = false, first_read_while_listing = false;
  auto list_writing = [&](const std::function<void(discovery::SessionCandidate &&)>& found) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!texts[i].empty() && i != unchanged) write(candidates[i].path, texts[i]);
      UniqueFd watch;
      if (i == 0 && watch_first) {
        watch.reset(::inotify_init1(IN_CLOEXEC));
        ASSERT_TRUE(watch);
        ASSERT_GE(::inotify_add_watch(watch.get(), candidates[0].path.c_str(), IN_OPEN), 0);
      }
      found(discovery::SessionCandidate(candidates[i]));
      if (watch) {
        pollfd p{watch.get(), POLLIN, 0};
        first_read_while_listing = ::poll(&p, 1, 10000) == 1;
      }
    }
  };
  auto shown = [](const std::vector<std::optional<discovery::SessionRow>>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(r ? fmt::format("{} {} {} {} {}", r->session_id, r->title, r->preview.size(),
                                    r->message_count, r->file_size)
                      : "-");
    return out;
  };
  for (unsigned threads : {1u, 2u, 4u}) {
    for (std::uint64_t budget : {scanner::kSummaryBytesInFlight, std::uint64_t{1}, std::uint64_t{20000}}) {
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (i != unchanged) stdfs::remove(candidates[i].path);
      std::vector<std::string> calls;
      watch_first = threads > 1;
      first_read_while_listing = false;
      auto pass = scanner::summarize_as_listed(
          list_writing, existing, {}, {ws}, *frames, threads, budget,
          [&](std::uint64_t n) { calls.push_back(fmt::format("listed {}", n)); },
          [&](std::uint64_t k) { calls.push_back(fmt::format("{}", k)); });
      const std::string where = fmt::format("{} threads, budget {}", threads, budget);
      EXPECT_EQ(first_read_while_listing, threads > 1) << where;
      watch_first = false;
      EXPECT_EQ(pass.candidates, candidates) << where;
      // What listing first, then stat'ing and summarising the whole list gives.
      std::vector<scanner::CandidateStat> stats;
      for (const auto& c : candidates) {
        auto st = file_stat(c.path);
        stats.push_back(st ? scanner::CandidateStat{true, static_cast<std::int64_t>(st->size), st->mtime_ms}
                           : scanner::CandidateStat{});
      }
      ASSERT_EQ(pass.stats.size(), stats.size()) << where;
      for (std::size_t i = 0; i < stats.size(); ++i)
        EXPECT_TRUE(pass.stats[i].ok == stats[i].ok && pass.stats[i].size == stats[i].size &&
                    pass.stats[i].mtime_ms == stats[i].mtime_ms)
            << where << ", candidate " << i;
      const auto whole_rows =
          scanner::summarize_candidates(candidates, stats, existing, {}, {ws}, *frames, 1, budget, nullptr);
      const auto whole = shown(whole_rows);
      EXPECT_EQ(shown(pass.rows), whole) << where;
      EXPECT_TRUE(pass.rows == whole_rows) << where << ": every field of every row";
      EXPECT_EQ(whole[7], "-");
      EXPECT_EQ(whole[unchanged], "-");
      EXPECT_EQ(whole[3].substr(0, 12), "l03 ask 3 0 ");
      std::vector<std::string> expected{fmt::format("listed {}", candidates.size())};
      for (std::size_t k = 1; k <= candidates.size(); ++k) expected.push_back(fmt::format("{}", k));
      EXPECT_EQ(calls, expected) << where;
    }
  }
  // A progress call that throws ends the pass with its exception and no call follows it; so does a
  // listing that fails part-way, once the threads have stopped.
  for (unsigned threads : {1u, 2u, 4u}) {
    std::vector<std::uint64_t> calls;
    EXPECT_THROW(scanner::summarize_as_listed(list_writing, {}, {}, {ws}, *frames, threads,
                                              scanner::kSummaryBytesInFlight, nullptr,
                                              [&](std::uint64_t k) {
                                                calls.push_back(k);
                                                if (k == 3) throw std::runtime_error("progress");
                                              }),
                 std::runtime_error);
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 2, 3})) << threads;
    calls.clear();
    EXPECT_THROW(scanner::summarize_as_listed(
                     [&](const std::function<void(discovery::SessionCandidate &&)>& found) {
                       for (std::size_t i = 0; i < 10; ++i) found(discovery::SessionCandidate(candidates[i]));
                       throw std::runtime_error("listing");
                     },
                     {}, {}, {ws}, *frames, threads, scanner::kSummaryBytesInFlight, nullptr,
                     [&](std::uint64_t k) { calls.push_back(k); }),
                 std::runtime_error);
    EXPECT_TRUE(calls.empty()) << threads;
  }
}

// Progress counts results as they come in: a first file that is slow to read (a pipe nobody
// writes to yet) does not hold back the counts of the others.
TEST_F(HistoryScanner, ProgressDoesNotWaitBehindOneSlowFile) {
  std::vector<discovery::SessionCandidate> candidates;
  std::vector<scanner::CandidateStat> stats;
  const stdfs::path pipe = home_path() / "slow.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  candidates.push_back({"slow", ws, pipe.string(), "claude"});
  stats.push_back({true, 1, 1});
  for (int i = 0; i < 8; ++i) {
    std::string id = fmt::format("q{}", i);
    write(claude_file(id), claude_turns("ask", "reply"));
    candidates.push_back({id, ws, claude_file(id).string(), "claude"});
    auto st = file_stat(claude_file(id).string());
    ASSERT_TRUE(st);
    stats.push_back({true, static_cast<std::int64_t>(st->size), st->mtime_ms});
  }
  auto frames = db->load_accepted_frames();
  ASSERT_TRUE(frames);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint64_t> calls;
  std::size_t before_release = 0;
  // Lets the slow file end once every other result has been counted (or, on a fault, after a while,
  // so that the test ends either way).
  std::jthread releaser([&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= candidates.size() - 1; });
    before_release = calls.size();
    lock.unlock();
    // Without blocking: a FIFO is refused as a transcript at once, so nobody may hold its reading
    // end to meet this writer.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto rows = scanner::summarize_candidates(candidates, stats, {}, {}, {ws}, *frames, 2,
                                            scanner::kSummaryBytesInFlight, [&](std::uint64_t k) {
                                              std::lock_guard lock(m);
                                              calls.push_back(k);
                                              cv.notify_all();
                                            });
  releaser.join();
  // The FIFO no longer holds its reader, so it may be counted before the releaser looks.
  EXPECT_GE(before_release, candidates.size() - 1);
  ASSERT_EQ(calls.size(), candidates.size());
  for (std::size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(calls[k], k + 1);
  ASSERT_EQ(rows.size(), candidates.size());
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i]) << i;
}

TEST_F(HistoryScanner, ProgressSpacing) {
  struct Case {
    int n;
    std::size_t events;  // progress events of a full pass
  } cases[] = {{120, 1 + 60 + 1}, {30, 1 + 30 + 1}, {0, 0}};
  for (const Case& c : cases) {
    sql("DELETE FROM sessions");
    stdfs::remove_all(home_path() / ".claude");
    for (int i = 0; i < c.n; ++i)
      write(claude_file("s" + std::to_string(i)), claude_turns("hello there", "hi"));
    take_events();
    ASSERT_TRUE(scan());
    auto ev = take_events();
    std::size_t progress =
        std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("progress"); });
    EXPECT_EQ(progress, c.events) << c.n;
    EXPECT_NE(std::find(ev.begin(), ev.end(), "changed"), ev.end()) << c.n;
    if (c.n == 120) {
      EXPECT_EQ(ev[1], "progress 2 120 false");
      EXPECT_EQ(ev.back(), "progress 120 120 true");
    }
  }
}

TEST_F(HistoryScanner, TitleRulesChangeIsRecordedOnlyOnceEveryForcedSessionWasRead) {
  write(claude_file("a"), claude_turns("first words of a", "x"));
  ASSERT_TRUE(scan());
  sql("UPDATE meta SET value='9' WHERE key='title_version'");
  sql("UPDATE sessions SET title='old rules'");
  // A forced session whose file cannot be stat'ed this time: the meta is not written.
  insert_session("claude", "gone", ws, claude_file("gone").string());
  // The candidate is listed but its stat fails: a dangling link in its place.
  stdfs::create_symlink(home_path() / "nowhere", claude_file("gone"));
  ASSERT_TRUE(scan());
  EXPECT_EQ(scalar<std::string>("SELECT title FROM sessions WHERE session_id='a'"), "first words of a");
  EXPECT_EQ(scalar<std::string>("SELECT value FROM meta WHERE key='title_version'"), "9");
  stdfs::remove(claude_file("gone"));
  ASSERT_TRUE(scan());
  EXPECT_EQ(scalar<std::string>("SELECT value FROM meta WHERE key='title_version'"), "10");
}

TEST_F(HistoryScanner, CodexRolloutsBelongToTheirWorkingFolder) {
  stdfs::path dir = home_path() / ".codex" / "sessions" / "2025" / "01";
  auto rollout = [&](const char* id, const std::string& cwd, const char* source) {
    return fmt::format(
        "{{\"type\":\"session_meta\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"payload\":{{\"id\":\"{}\","
        "\"cwd\":\"{}\","
        "\"source\":{}}}}}\n"
        "{{\"type\":\"response_item\",\"timestamp\":\"2025-01-01T00:00:01Z\",\"payload\":{{\"type\":"
        "\"message\","
        "\"role\":\"user\",\"content\":[{{\"type\":\"input_text\",\"text\":\"codex question here\"}}]}}}}\n",
        id, cwd, source);
  };
  write(dir / "rollout-1.jsonl", rollout("c1", ws + "/sub", "\"cli\""));
  write(dir / "rollout-2.jsonl", rollout("c2", "/elsewhere", "\"cli\""));
  write(dir / "rollout-3.jsonl", rollout("c3", ws, "{\"subagent\":{\"x\":1}}"));
  // A sub-agent's session_meta after a plain one: the summary takes the first, the sub-agent test
  // (whose verdict the summary's read of the head keeps for the clean-up) finds the second.
  write(dir / "rollout-4.jsonl",
        rollout("c4", ws, "\"cli\"") + rollout("c4", ws, "{\"subagent\":{\"x\":1}}"));
  write(home_path() / ".codex" / "session_index.jsonl",
        "{\"id\":\"c1\",\"thread_name\":\"  Named  \"}\nnot json\n{\"id\":\"zz\",\"thread_name\":\"x\"}\n");
  ASSERT_TRUE(scan());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE engine='codex'"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT workspace_path FROM sessions WHERE session_id='c1'"), ws + "/sub");
  EXPECT_EQ(scalar<std::string>("SELECT title FROM sessions WHERE session_id='c1'"), "Named");
}

TEST_F(HistoryScanner, RequestsDuringARunCauseExactlyOneMoreScan) {
  write(claude_file("a"), claude_turns("a session to index", "x"));
  std::uint64_t before = scanner::scans_run();
  // Three requests arrive while the first scan runs (from its own first progress event).
  std::atomic<int> asked{0};
  HistoryServices during = services;
  during.scan_progress = [&](std::uint64_t, std::uint64_t, bool) {
    if (asked.exchange(1) == 0)
      for (int i = 0; i < 3; ++i) scanner::request_rescan(during);
  };
  scanner::request_rescan(during);
  quilm::testing::wait_until([] { return !scanner::scan_running(); }, std::chrono::seconds(60));
  ASSERT_FALSE(scanner::scan_running());
  EXPECT_EQ(scanner::scans_run() - before, 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
}

// Holds the scan task's first pass at its start until released; later passes run through.
class HeldPass {
 public:
  HeldPass() : s_(std::make_shared<State>()) {
    scanner::set_pass_start_hook([s = s_] {
      std::unique_lock lk(s->mu);
      if (s->passes++ > 0) return;
      s->cv.notify_all();
      s->cv.wait(lk, [&] { return s->released; });
    });
  }
  ~HeldPass() {
    release();
    quilm::testing::wait_until([] { return !scanner::scan_running(); });
    scanner::set_pass_start_hook({});
  }
  // Whether the first pass got to its start (and waits there).
  bool wait_held() {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, std::chrono::seconds(60), [&] { return s_->passes > 0; });
  }
  void release() {
    std::lock_guard lk(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }
  int passes() {
    std::lock_guard lk(s_->mu);
    return s_->passes;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int passes = 0;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

TEST_F(HistoryScanner, RequestsDuringAHeldPassGiveExactlyOneMorePass) {
  write(claude_file("a"), claude_turns("a session to index", "x"));
  HeldPass held;
  scanner::request_rescan(services);
  ASSERT_TRUE(held.wait_held());
  // Three requests from three threads while the pass is held: none starts a scan of its own.
  std::vector<std::thread> askers;
  for (int i = 0; i < 3; ++i) askers.emplace_back([this] { scanner::request_rescan(services); });
  for (auto& t : askers) t.join();
  EXPECT_TRUE(scanner::scan_running());
  EXPECT_EQ(held.passes(), 1);
  held.release();
  ASSERT_TRUE(quilm::testing::wait_until([] { return !scanner::scan_running(); }));
  EXPECT_EQ(held.passes(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
  // Once idle, a request runs one pass again.
  scanner::request_rescan(services);
  ASSERT_TRUE(quilm::testing::wait_until([&] { return held.passes() == 3 && !scanner::scan_running(); }));
}

TEST_F(HistoryScanner, AWorkspaceAddedDuringTheStartUpScanIsListed) {
  const std::string added = (home_path() / "added").string();
  stdfs::create_directories(added);
  write(home_path() / ".claude" / "projects" / discovery::claude_folder_name(added) / "late.jsonl",
        claude_turns("written before start", "ok"));
  HeldPass held;
  scanner::request_rescan(services);  // as the start-up does
  ASSERT_TRUE(held.wait_held());
  auto w = reader::register_workspace(services, added, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(w) << w.error();
  held.release();
  ASSERT_TRUE(quilm::testing::wait_until([] { return !scanner::scan_running(); }));
  auto listed = reader::query_sessions_json(*db);
  ASSERT_TRUE(listed) << listed.error();
  Json list = Json::parse(listed->begin(), listed->end());
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["sessionId"], "late");
  EXPECT_EQ(list[0]["workspacePath"], added);
}

TEST_F(HistoryScanner, VanishedOpenCodeAndCodexRows) {
  stdfs::path dbp = home_path() / "oc" / "opencode.db";
  stdfs::create_directories(dbp.parent_path());
  {
    auto c = sqlite::Connection::open(dbp.string()).value();
    ASSERT_TRUE(
        c.exec("CREATE TABLE session(id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, "
               "time_archived INTEGER, parent_id TEXT); CREATE TABLE message(session_id TEXT);"));
    ASSERT_TRUE(c.exec("BEGIN"));
    for (int i = 0; i < 450; ++i) {
      std::string id = "ses_" + std::to_string(i);
      if (i == 7) continue;  // deleted in OpenCode
      ASSERT_TRUE(c.execute("INSERT INTO session VALUES(?1, '/w', 1, ?2, ?3)", id,
                            i == 8 ? std::optional<std::int64_t>(5) : std::nullopt,         // archived
                            i == 9 ? std::optional<std::string>("ses_0") : std::nullopt));  // a child
      if (i != 10) {  // 10 has no message
        ASSERT_TRUE(c.execute("INSERT INTO message VALUES(?1)", id));
      }
    }
    ASSERT_TRUE(c.exec("COMMIT"));
  }
  for (int i = 0; i < 450; ++i) {
    std::string id = "ses_" + std::to_string(i);
    insert_session("opencode", id, "/w", dbp.string() + "\x1f" + id);
  }
  // Codex: with a Codex home override, a row under the default folder goes, one under the override stays.
  stdfs::path custom = home_path() / "codex-custom";
  stdfs::create_directories(custom);
  settings::AppSettings st = settings::AppSettings::default_record();
  st.codexHome = custom.string();
  ASSERT_TRUE(settings::save_settings(st));
  insert_session("codex", "old", "/w", (home_path() / ".codex" / "sessions" / "rollout-o.jsonl").string());
  insert_session("codex", "new", "/w", (custom / "sessions" / "rollout-n.jsonl").string());

  ASSERT_TRUE(scanner::gc_vanished_sessions(*db).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE engine='opencode'"), 446);
  for (const char* gone : {"ses_7", "ses_8", "ses_9", "ses_10"})
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id=?1", std::string(gone)), 0) << gone;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE engine='codex' AND session_id='new'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE engine='codex' AND session_id='old'"), 0);
  EXPECT_FALSE(scanner::gc_vanished_sessions(*db).value());  // nothing more to do

  // A database that does not open keeps its rows.
  stdfs::remove(dbp);
  EXPECT_FALSE(scanner::gc_vanished_sessions(*db).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE engine='opencode'"), 446);
}

TEST_F(HistoryScanner, MissingFilesOnAbsentVolumesStay) {
  stdfs::path mnt = home_path() / "mnt";
  stdfs::create_directories(mnt);
  insert_session("claude", "unmounted", ws, (mnt / "disk" / "s.jsonl").string());
  insert_session("claude", "folder-gone", ws, (home_path() / "gone-folder" / "s.jsonl").string());
  insert_session("claude", "compound", ws, (home_path() / "x.db").string() + "\x1f" + "ses_1");
  ASSERT_TRUE(scanner::gc_missing_files(*db, {}, {mnt.string()}).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id='unmounted'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id='folder-gone'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE session_id='compound'"), 1);
  EXPECT_TRUE(scanner::any_path_matches("/mnt/disk", {"/mnt"}));
  EXPECT_TRUE(scanner::any_path_matches("/mnt", {"/mnt"}));
  EXPECT_FALSE(scanner::any_path_matches("/mnt/disk/x", {"/mnt"}));
  EXPECT_FALSE(scanner::any_path_matches("/mnt", {}));
}

}  // namespace
}  // namespace quilm::history
