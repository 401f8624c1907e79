/*
 * Carries each usage scan from the lock to its tail and decides when the next may start. A scan
 * needs a ScanGuard, which moves through scan_notify into scan; success leaves it in the ScanTail,
 * failure lets it go on return. The poll loop is a chain of timer callbacks and blocking jobs, not
 * a thread: poll_turn scans, after_wait decides whether to go round again, and request_rescan
 * starts the chain or only moves its deadline. These steps may run on different threads, so they
 * share atomics and a mutex-guarded app handle. The free functions forward to the one process-wide
 * Schedule.
 */
#include "usage/schedule.h"

#include <exception>

#include "core/log.h"
#include "core/record.h"
#include "core/runtime.h"

namespace quilm::usage_stats {

QUILM_JSON_DEFINE(ChangedPayload, {"scannedAt", &R::scannedAt});

void ProgressSink::report(const ScanProgress& p) {
  if (!app_) return;
  auto now = clock_.steady();
  if (last_ && now - *last_ < interval_ && !p.finished) return;
  // Moves only when an event goes out, so the interval counts from the last one sent: with 200 ms,
  // reports at 0, 150 and 210 ms emit the first and the third.
  last_ = now;
  app_->emit(kScanProgressEvent, Json(p));
}

Schedule::Schedule(const Clock& clock, host::Timers& timers, RunBlocking run_blocking,
                   ScheduleTimings timings, std::function<std::filesystem::path()> db)
    : clock_(clock),
      timers_(timers),
      run_blocking_(std::move(run_blocking)),
      timings_(timings),
      db_(std::move(db)) {}

void Schedule::remember_app_handle(const Events& app) {
  std::lock_guard lk(app_mu_);
  // The first usable handle stays; later ones are ignored.
  if (!app_ && app) app_ = app;
}

std::optional<Events> Schedule::remembered() const {
  std::lock_guard lk(app_mu_);
  return app_;
}

void Schedule::raise_last_scan(int64_t ms) {
  int64_t cur = last_scan_.load();
  // A failed exchange reloads cur, so the loop also ends when another thread has stored a later
  // time: raising 100 to 200 while someone stores 300 leaves 300.
  while (cur < ms && !last_scan_.compare_exchange_weak(cur, ms)) {
  }
}

std::optional<ScanGuard> Schedule::try_lock_scan() {
  auto g = lock_.try_lock();
  if (!g) return std::nullopt;
  // Set only once the lock is held. As the guard clears the flag before it unlocks, the last
  // holder's false cannot overwrite this true.
  scanning_.store(true);
  return ScanGuard(std::move(*g), &scanning_);
}

runtime::Task<ScanGuard> Schedule::lock_scan() {
  auto g = co_await lock_.lock();
  scanning_.store(true);
  co_return ScanGuard(std::move(g), &scanning_);
}

// A failed index build is only logged, because the scan's result is already settled; end() runs
// either way, so the lock is given back. The empty tail of a failed scan has no database and skips
// the build.
void ScanTail::finish() {
  if (db_)
    if (auto r = complete_time_index(*db_); !r) log::line("usage-stats", r.error());
  end();
}

Schedule::Scanned Schedule::scan(std::optional<Events> app, ScanGuard guard, bool full) {
  Scanned s;
  ProgressSink sink(app, clock_, timings_.progress_interval);
  auto db = UsageDb::open(db_());
  if (!db) {
    s.result = fail(db.error());
    return s;
  }
  s.result = scan_all(
      *db, sources(), full, [&](const ScanProgress& p) { sink.report(p); }, clock_);
  // A scan that stopped on the way leaves the index to the one that completes it; its connection
  // closes here, before the guard goes.
  if (!s.result) return s;
  // Only a completed scan moves the mark, so a failed one does not delay the next refresh.
  raise_last_scan(s.result->scannedAt);
  s.tail = ScanTail(std::move(*db), std::move(guard));
  return s;
}

// A full scan is announced even when it added nothing; an incremental one without new events stays
// silent, and so does a failed one.
void Schedule::notify(const std::optional<Events>& app, const Result<ScanSummary>& result, bool full) {
  if (result && (result->eventsAdded > 0 || full) && app)
    app->emit(kChangedEvent, Json(ChangedPayload{result->scannedAt}));
}

Result<ScanSummary> Schedule::scan_notify(std::optional<Events> app, ScanGuard guard, bool full,
                                          bool tail_on_pool) {
  auto s = scan(app, std::move(guard), full);
  // The event goes out before the tail, so listeners need not wait for the index build.
  notify(app, s.result, full);
  if (tail_on_pool && s.result)
    run_blocking_([tail = std::move(s.tail)]() mutable { tail.finish(); });
  else
    s.tail.finish();
  return std::move(s.result);
}

Result<ScanSummary> Schedule::scan_and_notify(std::optional<Events> app, ScanGuard guard, bool full) {
  return scan_notify(std::move(app), std::move(guard), full, false);
}

// The caller has its result while the tail may still be running, so scanning() can stay true and
// the lock taken for a while after this returns.
runtime::Task<Result<ScanSummary>> Schedule::background_scan_and_notify(std::optional<Events> app,
                                                                        ScanGuard guard, bool full) {
  try {
    // The guard moves into the job, which also hands the tail on to the pool: if this side is
    // abandoned, the job still announces the data and the tail still releases the guard.
    auto job = [this, app = std::move(app), guard = std::move(guard), full]() mutable {
      return scan_notify(std::move(app), std::move(guard), full, true);
    };
    co_return co_await runtime::on_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("usage scan task: ") + e.what());
  }
}

void Schedule::request_rescan(const Events& app) {
  remember_app_handle(app);
  // Must be stored before polling_ is tested. after_wait clears polling_ and then reads this time
  // again, so a request either starts a loop itself or is seen by the one that is ending.
  last_request_.store(clock_.wall_ms());
  if (polling_.exchange(true)) return;
  timers_.after(timings_.first_wait, [this] { poll_turn(); });
}

void Schedule::poll_turn() {
  auto guard = try_lock_scan();
  if (!guard) {
    // Someone else is scanning: this turn is skipped, but the loop lives on and looks again after
    // a full period.
    timers_.after(timings_.period, [this] { after_wait(); });
    return;
  }
  auto job = [this, g = std::move(*guard)]() mutable {
    auto r = scan_and_notify(remembered(), std::move(g), false);
    if (!r) log::line("usage-stats", "background scan failed: " + r.error());
    // Armed only after the scan and its tail, so the period runs from end to start: a 20 s scan
    // with a 120 s period gives starts about 140 s apart.
    timers_.after(timings_.period, [this] { after_wait(); });
  };
  run_blocking_(std::move(job));
}

void Schedule::after_wait() {
  auto idle = [this] { return clock_.wall_ms() - last_request_.load() > timings_.idle_ms; };
  if (!idle()) return poll_turn();
  polling_.store(false);
  if (idle()) return;
  // A request came while the loop was ending: it may have started a loop of its own.
  if (polling_.exchange(true)) return;
  poll_turn();
}

void Schedule::maybe_start_background_scan() {
  // The mark starts at 0, so the first query of the process normally scans. With 60000 ms, a scan
  // marked 100000 blocks a new one until 160000.
  if (clock_.wall_ms() - last_scan_.load() < timings_.refresh_age_ms) return;
  auto guard = try_lock_scan();
  if (!guard) return;
  auto job = [this, g = std::move(*guard)]() mutable {
    auto r = scan_and_notify(remembered(), std::move(g), false);
    if (!r) log::line("usage-stats", "refresh scan failed: " + r.error());
  };
  run_blocking_(std::move(job));
}

Schedule& schedule() {
  // Declared before the schedule, which keeps a reference to it, so it is destroyed after it.
  static host::RuntimeTimers timers;
  static Schedule s(Clock::system(), timers,
                    [](std::move_only_function<void()> job) { runtime::post_blocking(std::move(job)); });
  return s;
}

void request_rescan(const Events& app) { schedule().request_rescan(app); }
void remember_app_handle(const Events& app) { schedule().remember_app_handle(app); }
void maybe_start_background_scan() { schedule().maybe_start_background_scan(); }
std::optional<ScanGuard> try_lock_scan() { return schedule().try_lock_scan(); }
runtime::Task<ScanGuard> lock_scan() { return schedule().lock_scan(); }
runtime::Task<Result<ScanSummary>> background_scan_and_notify(std::optional<Events> app, ScanGuard guard,
                                                              bool full) {
  return schedule().background_scan_and_notify(std::move(app), std::move(guard), full);
}
bool scanning() { return schedule().scanning(); }

// An exception that surfaces at the co_await becomes a failed Result, so the caller has one kind
// of failure to handle.
runtime::Task<Result<std::vector<SourceStatus>>> sources_on_blocking_pool() {
  try {
    auto job = [] { return sources_task(db_path()); };
    co_return co_await runtime::on_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("usage sources task: ") + e.what());
  }
}

runtime::Task<Result<PriceInfo>> prices_on_blocking_pool() {
  try {
    auto job = [] { return prices_task(); };
    co_return co_await runtime::on_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("price table task: ") + e.what());
  }
}

}  // namespace quilm::usage_stats
