// Scan scheduling on a manual clock: one poll loop however many requests, its end after ten quiet
// minutes, the query-started scan, the scan lock and the events of a scan.
#include "usage/schedule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/env.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "platform/host/timers.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/temp_dir.h"
#include "usage/query.h"

namespace quilm::usage_stats {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quilm::testing::TempDir;

// Drives a Schedule by hand: time moves only when a test advances the manual clock, timers fire
// only through run_due, and blocking jobs wait in a list until a test runs or drops them. Events
// land in a vector, where the tests count them by name. Scans read log lines written under a
// temporary home and store them in a database there, which a test can open on a connection of its
// own. The scan lock is passed into each scan as a guard, so whoever owns the guard, be it a task
// or a queued job, decides when the next scan may start.
std::string one_response(int n) {
  return json::dump(Json{{"type", "assistant"},
                         {"timestamp", "2025-01-02T03:04:05Z"},
                         {"requestId", "r" + std::to_string(n)},
                         {"message",
                          {{"id", "m" + std::to_string(n)},
                           {"model", "x"},
                           {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}}) +
         "\n";
}

class Scheduling : public quilm::testing::AgentsHomeTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function; the wrapper makes this
    // one stop too, before home_ is used.
    ASSERT_NO_FATAL_FAILURE(AgentsHomeTest::SetUp());
    projects_ = home_.path() / ".claude" / "projects" / "p";
    stdfs::create_directories(projects_);
  }
  void TearDown() override {
    // The test's Schedule is a local and already destroyed here, so timers it left pending must be
    // dropped unfired.
    timers_.clear();
    AgentsHomeTest::TearDown();
  }
  // Blocking jobs wait in a list until the test runs them.
  Schedule make() {
    // The callbacks capture the fixture, so the Schedule must not outlive it. The database path is
    // worked out at the call, after SetUp has prepared home_.
    return Schedule(
        clock_, timers_, [this](std::move_only_function<void()> job) { jobs_.push_back(std::move(job)); },
        ScheduleTimings{}, [this] { return home_.path() / "usage-stats.db"; });
  }
  void run_jobs() {
    while (!jobs_.empty()) {
      // The job leaves the list before it runs, because it may queue another one and so move the
      // vector's storage. The loop then runs the added jobs as well.
      auto job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
      job();
    }
  }
  void advance(std::chrono::milliseconds d) {
    // The order matters: timers are judged against the new time, and the jobs they queue run last,
    // so a scan begun by a timer is over when this returns.
    clock_.advance(d);
    timers_.run_due();
    run_jobs();
  }
  Events recorder() {
    // The name and payload are copied, since the view and the reference need not live beyond the
    // call.
    return Events{[this](std::string_view e, const Json& p) { sent_.emplace_back(std::string(e), p); }};
  }
  size_t count(std::string_view event) {
    size_t n = 0;
    for (const auto& [e, p] : sent_) n += e == event;
    return n;
  }
  stdfs::path projects_;
  ManualClock clock_;
  // Members are initialised in declaration order, so clock_ has to stay above the queue that is
  // built from it.
  host::TimerQueue timers_{clock_};
  std::vector<std::move_only_function<void()>> jobs_;
  std::vector<std::pair<std::string, Json>> sent_;
};

TEST_F(Scheduling, RequestsShareOneLoopThatEndsAfterTenQuietMinutes) {
  auto s = make();
  s.request_rescan(recorder());
  advance(1s);
  s.request_rescan(recorder());
  EXPECT_EQ(timers_.pending(), 1u) << "one loop";
  // 1 s + 1.999 s is 1 ms short of 3 s after the first request. The second request, made at 1 s,
  // must not push the scan back.
  advance(1999ms);
  EXPECT_EQ(s.last_scan_ms(), 0) << "not before 3 s";
  advance(1ms);
  EXPECT_GT(s.last_scan_ms(), 0) << "the first scan 3 s after the first request";
  const int64_t first = s.last_scan_ms();

  // A request 590 s after the last keeps the loop for another turn.
  advance(120s);
  advance(120s);
  advance(120s);
  advance(120s);  // 481 s after the last request
  EXPECT_TRUE(s.poll_loop_alive());
  advance(109s);
  s.request_rescan(recorder());
  // Counted from the first request, 3 + 4 x 120 + 109 + 11 = 603 s, which is five steps of 120 s
  // after the first scan. Only the request made 11 s ago can keep the loop alive at this turn.
  advance(11s);  // the turn at 603 s after the old request sees the new one
  EXPECT_TRUE(s.poll_loop_alive());
  EXPECT_GT(s.last_scan_ms(), first);
  // Five steps add 600 s to the 11 s already passed, so at the last turn the newest request is 611
  // s old, over the limit of 600 s.
  for (int i = 0; i < 5; ++i) advance(120s);
  EXPECT_FALSE(s.poll_loop_alive()) << "ended after 600 s without a request";
  EXPECT_EQ(timers_.pending(), 0u);
  s.request_rescan(recorder());
  EXPECT_TRUE(s.poll_loop_alive()) << "the next request starts a new loop";
}

TEST_F(Scheduling, AQueryStartsAScanOnlyWhenTheLastIsAMinuteOld) {
  auto s = make();
  // A last scan 30 s ago is under the minute, so the query queues nothing.
  s.raise_last_scan(clock_.wall_ms() - 30000);
  s.maybe_start_background_scan();
  EXPECT_TRUE(jobs_.empty());
  s.raise_last_scan(clock_.wall_ms() - 90000);
  EXPECT_EQ(s.last_scan_ms(), clock_.wall_ms() - 30000) << "never lowered";
  // 30 s + 31 s makes the last scan 61 s old. The clock is moved directly, not through the
  // fixture's advance, which would also run the queued job before it can be counted.
  clock_.advance(31s);
  s.maybe_start_background_scan();
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_TRUE(s.scanning()) << "the flag is up from the lock on";
  s.maybe_start_background_scan();
  EXPECT_EQ(jobs_.size(), 1u) << "a running scan is not joined by another";
  run_jobs();
  EXPECT_FALSE(s.scanning());
}

TEST_F(Scheduling, ChangedIsSentForNewDataAndForEveryFullRescan) {
  auto s = make();
  std::ofstream(projects_ / "a.jsonl") << one_response(1);
  // Dereferencing the result needs a free lock, as try_lock_scan gives an empty one while a scan
  // runs. Each later call in this test therefore also relies on the scan before it having let go.
  auto r = s.scan_and_notify(recorder(), *s.try_lock_scan(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(count(kChangedEvent), 1u);
  EXPECT_EQ(sent_.back().second, Json({{"scannedAt", r->scannedAt}}));
  sent_.clear();
  ASSERT_TRUE(s.scan_and_notify(recorder(), *s.try_lock_scan(), false));
  EXPECT_EQ(count(kChangedEvent), 0u) << "nothing new";
  // A scan that finds nothing new still sends its first and its final progress report.
  EXPECT_EQ(count(kScanProgressEvent), 2u);
  ASSERT_TRUE(s.scan_and_notify(recorder(), *s.try_lock_scan(), true));
  EXPECT_EQ(count(kChangedEvent), 1u) << "a full rescan always announces";
  sent_.clear();
  ASSERT_TRUE(s.scan_and_notify(std::nullopt, *s.try_lock_scan(), true));
  EXPECT_TRUE(sent_.empty()) << "no handle, no events";
}

TEST_F(Scheduling, ProgressIsThrottledButTheFinalReportAlwaysGoes) {
  auto s = make();
  for (int i = 0; i < 1000; ++i)
    std::ofstream(projects_ / ("f" + std::to_string(i) + ".jsonl")) << one_response(i);
  // This silent scan takes in the thousand files first, so the recorded one below meets only files
  // it already knows.
  ASSERT_TRUE(s.scan_and_notify(std::nullopt, *s.try_lock_scan(), false));
  ASSERT_TRUE(s.scan_and_notify(recorder(), *s.try_lock_scan(), false));
  // A fatal check, because front() and back() below need a filled list.
  ASSERT_EQ(count(kScanProgressEvent), 2u);
  // The whole text is compared, key order included. The total spans all engines: the first report
  // names claude, the last one omp, both with 1000.
  EXPECT_EQ(json::dump(sent_.front().second),
            R"({"done":0,"total":1000,"engine":"claude","finished":false})");
  EXPECT_EQ(json::dump(sent_.back().second), R"({"done":1000,"total":1000,"engine":"omp","finished":true})");
}

TEST_F(Scheduling, TheLockAndFlagGoWhenTheAwaitingSideIsDropped) {
  auto s = make();
  auto g = s.try_lock_scan();
  ASSERT_TRUE(g);
  EXPECT_FALSE(s.try_lock_scan());
  EXPECT_TRUE(s.scanning());
  { auto task = s.background_scan_and_notify(std::nullopt, std::move(*g), false); }  // never awaited
  // The guard was moved into the task, so destroying the task unawaited must release it; g itself
  // no longer holds the lock.
  EXPECT_FALSE(s.scanning());
  EXPECT_TRUE(s.try_lock_scan());
}

TEST_F(Scheduling, ARefreshWaitsForTheRunningScan) {
  auto s = make();
  auto held = s.try_lock_scan();
  ASSERT_TRUE(held);
  std::ofstream(projects_ / "a.jsonl") << one_response(1);
  // The coroutine reaches its captures through the lambda object, so refresh has to stay alive
  // until the task is done; block_on and done.get() see to that.
  auto refresh = [&]() -> runtime::Task<Result<ScanSummary>> {
    auto guard = co_await s.lock_scan();
    co_return co_await s.background_scan_and_notify(recorder(), std::move(guard), false);
  };
  // The wait needs a thread of its own, since this one has to release the lock. Whether the
  // refresh asks before or after the release, the outcome is the same.
  auto done = std::async(std::launch::async, [&] { return runtime::block_on(refresh()); });
  held->release();
  auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->eventsAdded, 1);
  // The guard now sits in the queued tail, so the lock and the flag last until run_jobs.
  EXPECT_TRUE(s.scanning()) << "until the scan's tail has run";
  run_jobs();
  EXPECT_FALSE(s.scanning());
  EXPECT_TRUE(s.try_lock_scan());
}

TEST_F(Scheduling, AFirstScanAnswersBeforeItsTimeIndexIsBuiltUnderTheLock) {
  auto s = make();
  std::ofstream(projects_ / "a.jsonl") << one_response(1);
  // A separate connection, kept open across the scans, sees what they have written to the
  // database.
  auto reader = UsageDb::open(home_.path() / "usage-stats.db");
  ASSERT_TRUE(reader) << reader.error();
  // The records differ in id but share a day and a model, so they add up in one row. A failed
  // query or another number of rows gives -1, which no expected count matches.
  auto requests = [&] {
    auto q = validate_query(QueryRequest{"2025-01-01", "2025-01-31", std::nullopt, 0});
    auto r = query_usage(*reader, *q, *pricing::current_table());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r && r->rows.size() == 1 ? r->rows[0].requests : -1;
  };
  auto refresh = [&]() -> runtime::Task<Result<ScanSummary>> {
    co_return co_await s.background_scan_and_notify(recorder(), *s.try_lock_scan(), false);
  };

  // The result and the changed event come first; the index, the lock and the flag wait for the
  // tail.
  auto r = runtime::block_on(refresh());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count(kChangedEvent), 1u);
  EXPECT_TRUE(s.scanning());
  EXPECT_FALSE(s.try_lock_scan()) << "the tail holds the lock";
  EXPECT_FALSE(*reader->has_time_index());
  EXPECT_EQ(requests(), 1) << "the stored rows answer without the index";
  ASSERT_EQ(jobs_.size(), 1u);
  run_jobs();
  EXPECT_TRUE(*reader->has_time_index());
  EXPECT_EQ(requests(), 1);
  EXPECT_FALSE(s.scanning());
  EXPECT_TRUE(s.try_lock_scan());

  // A tail dropped unrun gives the lock back; the next scan's tail builds the index.
  ASSERT_TRUE(reader->drop_time_index());
  std::ofstream(projects_ / "a.jsonl", std::ios::app) << one_response(2);
  ASSERT_TRUE(runtime::block_on(refresh()));
  // Destroying the queued job destroys the guard inside it, though the index was never built.
  jobs_.clear();
  EXPECT_TRUE(s.try_lock_scan());
  EXPECT_FALSE(*reader->has_time_index());
  std::ofstream(projects_ / "a.jsonl", std::ios::app) << one_response(3);
  auto blocking = s.scan_and_notify(recorder(), *s.try_lock_scan(), false);
  ASSERT_TRUE(blocking) << blocking.error();
  EXPECT_TRUE(jobs_.empty()) << "the blocking scan runs its own tail";
  EXPECT_TRUE(*reader->has_time_index());
  // Three records, each counted once, although the file was scanned again after each append.
  EXPECT_EQ(requests(), 3);
  EXPECT_TRUE(s.try_lock_scan());

  // A first scan that stops on the way gets no tail: the index waits for the scan that completes it.
  ASSERT_TRUE(reader->connection().exec("DELETE FROM events; DELETE FROM files;"));
  // With the rows gone the next scan is a first one again, and without the index a later check can
  // tell whether a tail built it.
  ASSERT_TRUE(reader->drop_time_index());
  // The trigger refuses the write of one engine's scan time, so the scan fails after it has begun.
  ASSERT_TRUE(reader->connection().exec(
      "CREATE TRIGGER no_meta BEFORE INSERT ON meta WHEN NEW.key = 'last_scan_at:codex'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(runtime::block_on(refresh()));
  EXPECT_TRUE(jobs_.empty());
  EXPECT_FALSE(s.scanning());
  EXPECT_TRUE(s.try_lock_scan());
  EXPECT_FALSE(*reader->has_time_index());
  ASSERT_TRUE(reader->connection().exec("DROP TRIGGER no_meta"));
  ASSERT_TRUE(runtime::block_on(refresh()));
  run_jobs();
  EXPECT_TRUE(*reader->has_time_index());
  // The retry reads the file's three records again and must not double any that the failed scan
  // had stored.
  EXPECT_EQ(requests(), 3);
}

}  // namespace
}  // namespace quilm::usage_stats
