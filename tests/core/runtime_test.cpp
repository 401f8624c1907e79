#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/beside.h"
#include "core/clock_wait.h"
#include "core/result.h"
#include "core/runtime_asio.h"
#include "core/time.h"
#include "support/wait.h"

namespace quilm::runtime {
namespace {

using namespace std::chrono_literals;

// Every test gets fresh pools of a known size.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stop();
    ASSERT_TRUE(start({.runtime_threads = 2, .blocking_threads = 8}));
  }
  void TearDown() override { stop(); }
};

TEST_F(RuntimeTest, StartIsIdempotentAndStopAllowsAFreshStart) {
  EXPECT_TRUE(running());
  EXPECT_FALSE(start({.runtime_threads = 1}));
  TaskHandle sleeper = spawn(sleep_for(1h));
  stop();
  sleeper.abort();  // its runtime is gone with its strand: nothing to do and nothing touched
  EXPECT_FALSE(running());
  stop();  // a second stop is harmless
  // Lazy start on first use.
  std::promise<bool> on_runtime;
  post([&] { on_runtime.set_value(on_runtime_thread()); });
  EXPECT_TRUE(on_runtime.get_future().get());
  EXPECT_TRUE(running());
  EXPECT_FALSE(on_runtime_thread());
}

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

Result<int> parse(const std::string& text, int base) {
  if (!on_blocking_thread()) return fail("ran off the blocking pool");
  if (text.empty()) return fail("empty");
  return std::stoi(text, nullptr, base);
}

// Both ways of handing owned values to the pool: as arguments, and in a named lambda.
Task<Result<int>> parse_on_pool(std::string text) {
  auto first = co_await on_blocking(parse, text, 10);
  if (!first) co_return first;
  auto job = [text = std::move(text)] { return parse(text, 16); };
  auto second = co_await on_blocking(std::move(job));
  if (!second) co_return second;
  co_return *first + *second;
}

TEST_F(RuntimeTest, OnBlockingRunsOnThePoolAndResumesOnTheRuntime) {
  struct Seen {
    bool on_pool = false;
    bool back_on_runtime = false;
  };
  Seen seen = block_on([]() -> Task<Seen> {
    Seen s;
    co_await on_blocking([&] { s.on_pool = on_blocking_thread() && !on_runtime_thread(); });
    s.back_on_runtime = on_runtime_thread();
    co_return s;
  }());
  EXPECT_TRUE(seen.on_pool);
  EXPECT_TRUE(seen.back_on_runtime);

  // Result<T> comes back as it is, value or error.
  EXPECT_EQ(block_on(parse_on_pool("42")), Result<int>(42 + 0x42));
  EXPECT_EQ(block_on(parse_on_pool("")), Result<int>(fail("empty")));

  // Types without a default constructor pass through both on_blocking and block_on.
  NoDefault nd =
      block_on([]() -> Task<NoDefault> { co_return co_await on_blocking([] { return NoDefault(7); }); }());
  EXPECT_EQ(nd.value, 7);
}

TEST_F(RuntimeTest, AsyncMutexHandsTheLockToTheNextWaiterFromAnyThread) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock()) << "held";
  std::atomic<int> order{0};
  auto waiter = [&]() -> Task<int> {
    auto g = co_await m.lock();
    co_return ++order;
  };
  auto first = std::async(std::launch::async, [&] { return block_on(waiter()); });
  // The guard is released on a blocking-pool thread, as a scan releases its lock.
  auto job = [g = std::move(*held)]() mutable { g.unlock(); };
  post_blocking(std::move(job));
  EXPECT_EQ(first.get(), 1);
  EXPECT_FALSE(m.locked()) << "the waiter's guard went with its coroutine";
  auto again = m.try_lock();
  EXPECT_TRUE(again);
}

TEST_F(RuntimeTest, ExceptionsReachTheAwaiter) {
  auto task = []() -> Task<int> {
    co_return co_await on_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  };
  try {
    block_on(task());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
}

// More blocking jobs than runtime threads sit on the pool until a timer coroutine on the runtime
// releases them. Were the runtime blocked by them (or did on_blocking run its function inline), the
// timer could never fire and the jobs would report that they were never released.
TEST_F(RuntimeTest, BlockingWorkNeverStallsTheRuntime) {
  constexpr int kJobs = 6;  // three times the runtime threads
  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  std::atomic<int> waiting{0};

  auto job = [&]() -> Task<bool> {
    co_return co_await on_blocking([&] {
      ++waiting;
      bool ok = released.wait_for(60s) == std::future_status::ready;
      --waiting;
      return ok;
    });
  };
  auto ticker = [&]() -> Task<std::vector<int>> {
    while (waiting.load() < kJobs) co_await sleep_for(1ms);
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) {
      co_await sleep_for(2ms);
      seen.push_back(waiting.load());
    }
    gate.set_value();
    co_return seen;
  };

  std::vector<std::future<bool>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    std::promise<bool> p;
    jobs.push_back(p.get_future());
    spawn([](auto t, std::promise<bool> p) -> Task<void> { p.set_value(co_await std::move(t)); }(
                                               job(), std::move(p)));
  }
  std::vector<int> seen = block_on(ticker());
  EXPECT_EQ(seen, std::vector<int>(5, kJobs)) << "every tick fired while all jobs were still blocked";
  for (auto& j : jobs) EXPECT_TRUE(j.get()) << "a job was never released";
}

TEST_F(RuntimeTest, AbortUnwindsASpawnedTask) {
  struct Guard {
    std::promise<void>* unwound;
    ~Guard() { unwound->set_value(); }
  };
  std::promise<void> unwound;
  std::atomic<bool> after_sleep{false};
  TaskHandle h = spawn([](std::promise<void>* u, std::atomic<bool>* after) -> Task<void> {
    Guard g{u};
    co_await sleep_for(1h);
    *after = true;
  }(&unwound, &after_sleep));
  EXPECT_FALSE(h.finished());
  h.abort();
  ASSERT_EQ(unwound.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(after_sleep.load());
  // finished() turns true once the completion has run (right after the frame is gone).
  for (int i = 0; i < 6000 && !h.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(h.finished());
  h.abort();  // no effect once finished
}

TEST_F(RuntimeTest, SpawnedTaskThatThrowsDoesNotTakeTheRuntimeDown) {
  TaskHandle h = spawn([]() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  }());
  for (int i = 0; i < 6000 && !h.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 5; }()), 5);
}

// A sleep on a manual clock ends when the clock is moved past its moment, not before, and not on
// real time; an abort still unwinds it.
TEST_F(RuntimeTest, SleepsOnAManualClockEndWhenItIsAdvanced) {
  ManualClock clock;
  std::atomic<int> woke{0};
  // The moment is fixed here: the task may start after the clock has moved.
  const auto due = clock.steady() + 1h;
  TaskHandle sleeper = spawn([](const Clock* c, Clock::time_point when, std::atomic<int>* w) -> Task<void> {
    co_await sleep_until(*c, when);
    ++*w;
    co_await sleep_until(*c, c->steady() + 10min);
    ++*w;
  }(&clock, due, &woke));
  clock.advance(59min);
  EXPECT_FALSE(sleeper.finished());
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1min);
  ASSERT_TRUE(quilm::testing::wait_until([&] { return woke.load() == 1; }));
  // The second sleep starts from the clock's time then; once its timer is set, moving on to it ends
  // the task.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return clock.waiting_timers() == 1; }));
  clock.advance(9min);
  EXPECT_EQ(woke.load(), 1);
  clock.advance(1min);
  ASSERT_TRUE(quilm::testing::wait_until([&] { return sleeper.finished(); }));
  EXPECT_EQ(woke.load(), 2);

  struct Guard {
    std::promise<void>* unwound;
    ~Guard() { unwound->set_value(); }
  };
  std::promise<void> unwound;
  std::atomic<bool> after{false};
  TaskHandle aborted = spawn([](const Clock* c, std::promise<void>* u, std::atomic<bool>* a) -> Task<void> {
    Guard g{u};
    co_await sleep_for(*c, 1h);
    *a = true;
  }(&clock, &unwound, &after));
  aborted.abort();
  ASSERT_EQ(unwound.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(after.load());
  clock.advance(2h);  // the cancelled timer no longer calls anyone
}

// A wait on a wake-up and a clock ends at the clock's moment, at a wake from another thread before
// that moment, and at an abort, which it returns from without an error.
TEST_F(RuntimeTest, AWaitOnAWakeUpEndsAtItsMomentAtAWakeAndAtAnAbort) {
  ManualClock clock;
  std::atomic<int> ended{0};
  std::promise<std::function<void()>> waker;
  TaskHandle waiter =
      spawn([](const Clock* c, std::atomic<int>* e, std::promise<std::function<void()>>* w) -> Task<void> {
        const WakeUp wake(co_await asio::this_coro::executor);
        w->set_value(wake.waker());
        co_await wait_on_clock(wake, *c, c->steady() + 1h);
        ++*e;
        co_await wait_on_clock(wake, *c, c->steady() + 1h);  // woken long before
        ++*e;
        co_await wait_on_clock(wake, *c, c->steady() + 1h);  // aborted
        ++*e;
      }(&clock, &ended, &waker));
  const std::function<void()> wake = waker.get_future().get();
  ASSERT_TRUE(quilm::testing::wait_until([&] { return clock.waiting_timers() == 1; }));
  clock.advance(59min);
  EXPECT_EQ(ended.load(), 0);
  clock.advance(1min);
  ASSERT_TRUE(quilm::testing::wait_until([&] { return ended.load() == 1; }));

  // Parked once its timer is set: the wake from this thread ends the wait, the clock stays.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return clock.waiting_timers() == 1; }));
  wake();
  ASSERT_TRUE(quilm::testing::wait_until([&] { return ended.load() == 2; }));

  // The woken wait's cancelled timer stays listed until the clock passes it: the third one's is the
  // second.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return clock.waiting_timers() == 2; }));
  waiter.abort();
  ASSERT_TRUE(quilm::testing::wait_until([&] { return waiter.finished(); }));
  EXPECT_EQ(ended.load(), 3);
  wake();  // the waiter has gone: nothing to wake
}

// A blocked thread's wait on a clock: the clock's moment or the stop condition ends it.
TEST_F(RuntimeTest, ThreadWaitsOnAClockEndAtTheMomentOrAtTheStop) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::promise<bool> ended;
  const auto due = clock.steady() + 5s;
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    ended.set_value(clock.wait_until(lk, cv, due, [&] { return stop; }));
  });
  auto got = ended.get_future();
  clock.advance(4s);
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(got.get());  // the moment came
  waiter.join();

  std::promise<bool> stopped;
  std::thread second([&] {
    std::unique_lock lk(mu);
    stopped.set_value(clock.wait_until(lk, cv, clock.steady() + 1h, [&] { return stop; }));
  });
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  EXPECT_TRUE(stopped.get_future().get());
  second.join();
  // A moment already passed does not wait at all.
  std::unique_lock lk(mu);
  stop = false;
  EXPECT_FALSE(clock.wait_until(lk, cv, clock.steady(), [&] { return stop; }));
  // The system clock's timers fire on the runtime.
  std::promise<void> fired;
  Clock::Timer t = Clock::system().at(Clock::system().steady() + 1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
}

Task<Result<int>> half(int n) {
  // A zero sleep only makes the coroutine really suspend and resume (the macros are tried around a
  // co_await that suspends); nothing waits on time here.
  co_await sleep_for(0ms);
  if (n % 2) co_return fail("odd");
  co_return n / 2;
}

Task<Result<int>> quarter(int n) {
  QCO_ASSIGN_OR_RETURN(int h, co_await half(n));
  QCO_ASSIGN_OR_RETURN_CTX(const int q, co_await half(h), "second half");
  co_return q;
}

Task<Result<void>> even(int n) {
  QCO_RETURN_IF_ERROR(co_await half(n));
  co_return Result<void>{};
}

TEST_F(RuntimeTest, AssignOrReturnAroundCoAwait) {
  EXPECT_EQ(block_on(quarter(8)), 2);
  EXPECT_EQ(block_on(quarter(3)).error(), "odd");
  EXPECT_EQ(block_on(quarter(6)).error(), "second half: odd");
  EXPECT_TRUE(block_on(even(4)));
  EXPECT_EQ(block_on(even(5)).error(), "odd");
}

// Pieces handed to the pool by a thread of that pool, with no other thread to run them: they run
// on the thread that wants their results, pieces of pieces too, and an exception reaches it.
TEST_F(RuntimeTest, PiecesBesideAFullPoolRunOnTheirCaller) {
  stop();
  ASSERT_TRUE(start({.runtime_threads = 1, .blocking_threads = 1}));
  struct Seen {
    int sum = 0;
    bool all_here = false;
    std::string error;
  };
  std::promise<Seen> done;
  auto seen = done.get_future();
  post_blocking([&done] {
    const auto self = std::this_thread::get_id();
    auto here = [self] { return std::this_thread::get_id() == self; };
    auto one = beside([here] { return here() ? 1 : 100; });
    auto nested = beside([here] {
      auto inner = beside([here] { return here() ? 10 : 100; });
      return inner.get() + (here() ? 10 : 100);
    });
    auto thrown = beside([]() -> int { throw std::runtime_error("piece failed"); });
    Seen s;
    s.sum = one.get() + nested.get();
    try {
      thrown.get();
    } catch (const std::runtime_error& e) {
      s.error = e.what();
    }
    s.all_here = s.sum == 21;
    done.set_value(s);
  });
  Seen s = seen.get();
  EXPECT_EQ(s.sum, 21);
  EXPECT_TRUE(s.all_here);
  EXPECT_EQ(s.error, "piece failed");
}

// A piece a pool thread has begun is waited for, not run twice. What it captured is gone before its
// result is handed over, and a result never taken is destroyed before its handle is.
TEST_F(RuntimeTest, PiecesOwnWhatTheyHoldAndTheirHandlesWaitForThem) {
  std::promise<void> started, go;
  auto begun = started.get_future();
  auto going = go.get_future().share();
  auto held = std::make_shared<int>(5);
  std::atomic<int> runs = 0;
  auto piece = beside([&started, going, held, &runs] {
    ++runs;
    started.set_value();
    going.wait();
    return *held * 2 + (on_blocking_thread() ? 0 : 1000);
  });
  begun.wait();
  std::thread release([&go] { go.set_value(); });
  EXPECT_EQ(piece.get(), 10);
  release.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(held.use_count(), 1) << "the job's captures outlived it";

  struct Counted {
    std::shared_ptr<std::atomic<int>> gone;
    explicit Counted(std::shared_ptr<std::atomic<int>> g) : gone(std::move(g)) {}
    Counted(Counted&& o) noexcept = default;
    ~Counted() {
      if (gone) ++*gone;
    }
  };
  auto gone = std::make_shared<std::atomic<int>>(0);
  {
    auto unread = beside([gone] { return Counted(gone); });
  }
  EXPECT_EQ(*gone, 1);
}

}  // namespace
}  // namespace quilm::runtime
