// When usage scans run: only while plugins ask for usage data. A request keeps a background loop
// alive (a scan 3 s after it starts, then every 120 s, until 600 s pass without a request); a query
// starts a one-off scan when the last one ended a minute ago or more. One scan at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/result.h"
#include "core/runtime_asio.h"
#include "core/time.h"
#include "platform/host/timers.h"
#include "usage/events.h"
#include "usage/pricing.h"
#include "usage/scanner.h"

namespace quilm::usage_stats {

struct ChangedPayload {
  int64_t scannedAt = 0;
};
QUILM_JSON_RECORD(ChangedPayload);

class Schedule;

// Holds the scan lock; releasing it clears the scanning flag first, then unlocks. Movable, so it
// travels with the scan to the worker thread and is released wherever the scan ends.
class ScanGuard {
 public:
  ScanGuard() = default;
  ScanGuard(ScanGuard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), lock_(std::move(o.lock_)) {}
  ScanGuard& operator=(ScanGuard&& o) noexcept {
    if (this != &o) {
      release();
      flag_ = std::exchange(o.flag_, nullptr);
      lock_ = std::move(o.lock_);
    }
    return *this;
  }
  ~ScanGuard() { release(); }
  void release() {
    if (auto* f = std::exchange(flag_, nullptr)) f->store(false);
    lock_.unlock();
  }
  bool owns() const { return lock_.owns(); }

 private:
  friend class Schedule;
  ScanGuard(runtime::AsyncMutex::Guard g, std::atomic<bool>* flag) : flag_(flag), lock_(std::move(g)) {}
  std::atomic<bool>* flag_ = nullptr;
  runtime::AsyncMutex::Guard lock_;
};

// What follows a scan once its result is out, and what nobody waits for: the time index a first
// scan leaves out (complete_time_index) and the connection's close, which copies the log into the
// database. It holds the scan lock (and so the scanning flag) until both are done, so the next
// scan starts from the whole schema. Dropped unfinished, it only closes the connection and gives
// the lock back; the next scan's tail then builds the index.
class ScanTail {
 public:
  ScanTail() = default;
  ScanTail(std::optional<UsageDb> db, ScanGuard guard) : db_(std::move(db)), guard_(std::move(guard)) {}
  ScanTail(ScanTail&& o) noexcept : db_(std::exchange(o.db_, std::nullopt)), guard_(std::move(o.guard_)) {}
  ScanTail& operator=(ScanTail&& o) noexcept {
    if (this != &o) {
      end();
      db_ = std::exchange(o.db_, std::nullopt);
      guard_ = std::move(o.guard_);
    }
    return *this;
  }
  ~ScanTail() { end(); }
  void finish();

 private:
  void end() {
    db_.reset();  // the connection closes before the lock is given back
    guard_.release();
  }
  std::optional<UsageDb> db_;
  ScanGuard guard_;
};

struct ScheduleTimings {
  std::chrono::milliseconds first_wait{3000};
  std::chrono::milliseconds period{120000};
  int64_t idle_ms = 600000;
  int64_t refresh_age_ms = 60000;
  std::chrono::milliseconds progress_interval{200};
};

// The scheduling state. The process has one (`schedule()`); tests build their own on a ManualClock
// with a TimerQueue and their own blocking runner.
class Schedule {
 public:
  using RunBlocking = std::function<void(std::move_only_function<void()>)>;
  Schedule(const Clock& clock, host::Timers& timers, RunBlocking run_blocking, ScheduleTimings timings = {},
           std::function<std::filesystem::path()> db = db_path);

  void request_rescan(const Events& app);
  void remember_app_handle(const Events& app);
  void maybe_start_background_scan();
  std::optional<ScanGuard> try_lock_scan();
  runtime::Task<ScanGuard> lock_scan();
  // Blocking: runs the scan on the calling thread (a worker), announces changed data, then runs the
  // scan's tail there too.
  Result<ScanSummary> scan_and_notify(std::optional<Events> app, ScanGuard guard, bool full);
  // The scan's result is handed back before its tail, which goes to the blocking runner.
  runtime::Task<Result<ScanSummary>> background_scan_and_notify(std::optional<Events> app, ScanGuard guard,
                                                                bool full);

  bool scanning() const { return scanning_.load(); }
  bool poll_loop_alive() const { return polling_.load(); }
  int64_t last_scan_ms() const { return last_scan_.load(); }
  // Raised, never lowered (a slow query cannot move it back).
  void raise_last_scan(int64_t ms);
  std::optional<Events> remembered() const;

 private:
  void poll_turn();
  void after_wait();
  struct Scanned {
    Result<ScanSummary> result;
    ScanTail tail;
  };
  Scanned scan(std::optional<Events> app, ScanGuard guard, bool full);
  // The scan, its changed event, then its tail: here, or handed to the blocking runner.
  Result<ScanSummary> scan_notify(std::optional<Events> app, ScanGuard guard, bool full, bool tail_on_pool);
  static void notify(const std::optional<Events>& app, const Result<ScanSummary>& result, bool full);

  const Clock& clock_;
  host::Timers& timers_;
  RunBlocking run_blocking_;
  ScheduleTimings timings_;
  std::function<std::filesystem::path()> db_;
  runtime::AsyncMutex lock_;
  std::atomic<bool> scanning_{false};
  std::atomic<int64_t> last_scan_{0};
  std::atomic<int64_t> last_request_{0};
  std::atomic<bool> polling_{false};
  mutable std::mutex app_mu_;
  std::optional<Events> app_;
};

// The process's schedule: the system clock, the runtime's timers and its blocking pool.
Schedule& schedule();

void request_rescan(const Events& app);
void remember_app_handle(const Events& app);
void maybe_start_background_scan();
std::optional<ScanGuard> try_lock_scan();
runtime::Task<ScanGuard> lock_scan();
runtime::Task<Result<ScanSummary>> background_scan_and_notify(std::optional<Events> app, ScanGuard guard,
                                                              bool full);
bool scanning();

// The blocking tasks on the worker pool, with their failure texts.
runtime::Task<Result<std::vector<SourceStatus>>> sources_on_blocking_pool();
runtime::Task<Result<PriceInfo>> prices_on_blocking_pool();

// The progress of one scan as events: the first report, then at most one per interval, and always
// the final one.
class ProgressSink {
 public:
  ProgressSink(std::optional<Events> app, const Clock& clock, std::chrono::milliseconds interval)
      : app_(std::move(app)), clock_(clock), interval_(interval) {}
  void report(const ScanProgress& p);

 private:
  std::optional<Events> app_;
  const Clock& clock_;
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace quilm::usage_stats
