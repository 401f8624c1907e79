// The process-wide asynchronous runtime.
//
// Two pools, both created once per process:
//  - the runtime: one io_context run by a few threads. Sockets, timers, child-process pipes and
//    coroutines live here, and nothing that runs here may block.
//  - the blocking pool: a thread pool for SQLite, files, git, scans and curl. A coroutine hands such
//    work over with `co_await on_blocking(fn)` (runtime_asio.h) and resumes on the runtime afterwards.
//
// Both start on first use with the default sizes, or explicitly with `start`. `stop` joins every
// thread and throws away whatever was still queued; it exists for tests and for an orderly exit.
//
// This header stays free of Asio so that any file may include it; the coroutine helpers (on_blocking,
// spawn, block_on, sleep_for) are in runtime_asio.h.
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quilm::runtime {

struct Config {
  // Threads running the io_context; 0 means one per core, at least 2 and at most 8.
  unsigned runtime_threads = 0;
  // Threads of the blocking pool; 0 means 16. Work there may block for seconds (a process tree kill,
  // a git fetch), so the pool is deliberately larger than the core count.
  unsigned blocking_threads = 0;
};

// Starts both pools. Returns false (and changes nothing) when they are already running.
bool start(Config config = {});

// Stops both pools: the io_context stops, every runtime thread and blocking thread is joined, and
// queued work that has not started is destroyed. Objects bound to the old io_context (timers,
// descriptors) must be gone before this is called. Must not be called from a runtime or blocking
// thread. The next use starts fresh pools.
void stop();

bool running();

// The runtime's io_context and the blocking pool; both start the runtime when it is not running.
boost::asio::io_context& context();
boost::asio::thread_pool& blocking_pool();

// Runs a plain function on the runtime / on the blocking pool, without waiting for it.
void post(std::move_only_function<void()> fn);
void post_blocking(std::move_only_function<void()> fn);

// Whether the calling thread is one of the runtime's / the blocking pool's threads.
bool on_runtime_thread();
bool on_blocking_thread();

// A task started with `spawn` (runtime_asio.h): lets its owner abort it and ask whether it has
// finished. Dropping the handle does not stop the task. Copies share the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: its pending asynchronous operation completes with operation_aborted and the
  // coroutine unwinds from there (RAII guards run). Safe from any thread; no effect once the task has
  // finished or its runtime was stopped.
  void abort() const;
  bool finished() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quilm::runtime
