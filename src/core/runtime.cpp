#include "core/runtime.h"

#include <sched.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock_wait.h"
#include "core/log.h"
#include "core/runtime_asio.h"
#include "core/time.h"

namespace quilm::runtime {
namespace {

thread_local bool t_runtime_thread = false;

struct Pools {
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::thread_pool> blocking;
};

struct State {
  std::mutex mu;  // guards start/stop; readers go through the atomics
  Pools pools;
  std::atomic<asio::io_context*> io{nullptr};
  std::atomic<asio::thread_pool*> blocking{nullptr};
};

// Never destroyed: threads may still touch it while static destructors run at exit.
State& state() {
  static State* s = new State;
  return *s;
}

// The cores this process may run on: a process pinned to two cores (taskset, a container's CPU set)
// gains nothing from a thread per core of the machine.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

unsigned default_runtime_threads() { return std::clamp(usable_cores(), 2u, 8u); }

bool start_locked(State& s, Config config) {
  if (s.pools.io) return false;
  unsigned n = config.runtime_threads ? config.runtime_threads : default_runtime_threads();
  unsigned b = config.blocking_threads ? config.blocking_threads : 16;
  Pools& p = s.pools;
  p.io = std::make_unique<asio::io_context>(static_cast<int>(n));
  p.keep_alive.emplace(p.io->get_executor());
  p.blocking = std::make_unique<asio::thread_pool>(b);
  for (unsigned i = 0; i < n; ++i) {
    p.threads.emplace_back([io = p.io.get()] {
      t_runtime_thread = true;
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          // A handler must not throw; keep the thread serving the others.
          log::info("runtime", "handler threw: {}", e.what());
        } catch (...) {
          log::line("runtime", "handler threw a non-standard exception");
        }
      }
    });
  }
  s.io.store(p.io.get());
  s.blocking.store(p.blocking.get());
  return true;
}

void ensure_started() {
  State& s = state();
  if (s.io.load(std::memory_order_acquire)) return;
  std::lock_guard lk(s.mu);
  start_locked(s, {});
}

}  // namespace

bool start(Config config) {
  State& s = state();
  std::lock_guard lk(s.mu);
  return start_locked(s, config);
}

void stop() {
  if (on_runtime_thread() || on_blocking_thread()) {
    log::line("runtime", "stop() called from a runtime thread; that would join itself");
    std::abort();
  }
  State& s = state();
  std::lock_guard lk(s.mu);
  Pools& p = s.pools;
  if (!p.io) return;
  s.io.store(nullptr);
  s.blocking.store(nullptr);
  p.keep_alive.reset();
  p.io->stop();
  for (auto& t : p.threads) t.join();
  p.threads.clear();
  // The blocking pool first: its queued work holds work guards on the io_context.
  p.blocking->stop();
  p.blocking->join();
  p.blocking.reset();
  p.io.reset();
}

bool running() { return state().io.load() != nullptr; }

asio::io_context& context() {
  ensure_started();
  return *state().io.load(std::memory_order_acquire);
}

asio::thread_pool& blocking_pool() {
  ensure_started();
  return *state().blocking.load(std::memory_order_acquire);
}

void post(std::move_only_function<void()> fn) { asio::post(context(), std::move(fn)); }

void post_blocking(std::move_only_function<void()> fn) { asio::post(blocking_pool(), std::move(fn)); }

bool on_runtime_thread() { return t_runtime_thread; }

bool on_blocking_thread() {
  asio::thread_pool* pool = state().blocking.load();
  return pool && pool->get_executor().running_in_this_thread();
}

asio::any_io_executor executor() { return context().get_executor(); }

asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(context()); }

// What a TaskHandle shares with its task. A strand must not outlive its io_context, and a handle may
// well outlive a stopped runtime, so the task lets go of the handle's copy when it ends, also when its
// frame is destroyed without ending (a stopping runtime destroys pending work while its services still
// exist).
struct TaskHandle::State {
  std::mutex mu;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;  // guarded by mu
  std::atomic<bool> done{false};
  // On the strand only:
  asio::cancellation_signal* signal = nullptr;  // while the task runs
  bool abort_requested = false;                 // before it started

  void let_go() {
    done.store(true);
    std::lock_guard lk(mu);
    strand.reset();
  }
};

void TaskHandle::abort() const {
  if (!state_ || state_->done.load()) return;
  std::lock_guard lk(state_->mu);
  if (!state_->strand) return;
  // The signal belongs to the task's strand: emitting it anywhere else would race with the task.
  asio::post(*state_->strand, [state = state_] {
    if (state->signal)
      state->signal->emit(asio::cancellation_type::terminal);
    else
      state->abort_requested = true;
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

namespace {

void log_task_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // aborted on purpose
    log::info("runtime", "task ended with an error: {}", e.what());
  } catch (const std::exception& e) {
    log::info("runtime", "task ended with an exception: {}", e.what());
  } catch (...) {
    log::line("runtime", "task ended with a non-standard exception");
  }
}

// The task's hold on its State. A parameter of run_abortable, so it is destroyed with the frame even
// when the frame never started (a runtime stopped right after the spawn).
class StateOwner {
 public:
  explicit StateOwner(std::shared_ptr<TaskHandle::State> s) : s_(std::move(s)) {}
  StateOwner(StateOwner&& o) noexcept : s_(std::move(o.s_)) {}
  StateOwner& operator=(StateOwner&&) = delete;
  ~StateOwner() {
    if (!s_) return;
    s_->signal = nullptr;
    s_->let_go();
  }
  TaskHandle::State* operator->() const { return s_.get(); }

 private:
  std::shared_ptr<TaskHandle::State> s_;
};

// Runs the task as a child operation bound to a cancellation signal that lives in this frame, so the
// signal (and the executor its handler holds) is gone together with the task, never later.
Task<void> run_abortable(Task<void> task, StateOwner state) {
  if (state->abort_requested) co_return;
  asio::cancellation_signal signal;
  state->signal = &signal;
  auto ex = co_await asio::this_coro::executor;
  auto token = asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable);
  co_await asio::co_spawn(ex, std::move(task), token);
  state->signal = nullptr;
}

}  // namespace

namespace detail {

void block_on_from_runtime() {
  log::line("runtime", "block_on() called on a runtime thread; it would wait for itself");
  std::abort();
}

}  // namespace detail

TaskHandle spawn(Task<void> task) {
  auto state = std::make_shared<TaskHandle::State>();
  auto strand = make_strand();
  state->strand.emplace(strand);
  asio::co_spawn(strand, run_abortable(std::move(task), StateOwner(state)), log_task_end);
  return TaskHandle(state);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  return sleep_until(std::chrono::steady_clock::now() + delay);
}

Task<void> sleep_until(const Clock& clock, std::chrono::steady_clock::time_point when) {
  if (&clock == &Clock::system()) {
    co_await sleep_until(when);
    co_return;
  }
  const WakeUp wake(co_await asio::this_coro::executor);
  // Only the clock wakes it; an abort throws.
  while (clock.steady() < when) co_await wake.until(clock, when);
}

Task<void> sleep_for(const Clock& clock, std::chrono::steady_clock::duration delay) {
  return sleep_until(clock, clock.steady() + delay);
}

Task<void> wait_on_clock(const WakeUp& wake, const Clock& clock, std::chrono::steady_clock::time_point when) {
  try {
    co_await wake.until(clock, when);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace quilm::runtime
