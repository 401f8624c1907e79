// Coroutine helpers of the runtime (see runtime.h). Include this only in .cpp files that use Asio;
// a header that only names the coroutine type in declarations includes core/task.h.
//
//   Task<Result<Json>> body() {
//     auto rows = co_await runtime::on_blocking([&] { return db.query(...); });  // blocking pool
//     co_await runtime::sleep_for(200ms);                                         // runtime timer
//     ...
//   }
//   runtime::TaskHandle h = runtime::spawn(body_task());  // detached; h.abort() cancels it
//   auto value = runtime::block_on(body());                // tests and main only
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/fwd.h"
#include "core/runtime.h"
#include "core/task.h"

namespace quilm::runtime {

namespace asio = boost::asio;

// The runtime's executor (starting the runtime when needed).
asio::any_io_executor executor();

// A fresh strand on the runtime: handlers posted through it never run concurrently.
asio::strand<asio::io_context::executor_type> make_strand();

namespace detail {
template <class R>
using Box = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

template <class R>
Task<R> run_blocking(std::move_only_function<R()> job) {
  auto initiate = [&job](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(),
               [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
                 std::exception_ptr error;
                 Box<R> box;
                 try {
                   if constexpr (std::is_void_v<R>) {
                     job();
                   } else {
                     box.emplace(job());
                   }
                 } catch (...) {
                   error = std::current_exception();
                 }
                 job = nullptr;  // release what the job holds here, on the pool
                 auto ex = work.get_executor();
                 asio::dispatch(ex, [handler = std::move(handler), error, box = std::move(box)]() mutable {
                   std::move(handler)(error, std::move(box));
                 });
               });
  };
  Box<R> box =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box<R>)>(
          initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}
}  // namespace detail

// Runs `fn(args...)` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result (a Result<T> comes back as it is). An exception thrown by fn is rethrown in the coroutine.
// The work is not cancellable: once posted, it runs to its end even if the coroutine is aborted.
//
// g++ 12 destroys a lambda temporary twice when it owns something (captures a string, a shared_ptr,
// ...) and is created inside a co_await expression. So never write
//     co_await on_blocking([path] { return read(path); });          // double free with g++ 12
// but pass the values as arguments, or name the lambda first:
//     co_await on_blocking(read, path);
//     auto job = [path] { return read(path); };
//     co_await on_blocking(std::move(job));
// Lambdas that capture only by reference are safe inline. The same holds for any coroutine call: no
// owning lambda or aggregate temporary inside a co_await expression.
template <class F, class... Args>
auto on_blocking(F&& fn, Args&&... args)
    -> Task<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
  using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
  static_assert(!std::is_reference_v<R>, "on_blocking returns values, not references");
  return detail::run_blocking<R>(std::move_only_function<R()>(
      [fn = std::forward<F>(fn), ... args = std::forward<Args>(args)]() mutable -> R {
        return std::invoke(fn, args...);
      }));
}

namespace detail {
[[noreturn]] void block_on_from_runtime();

template <class T>
Task<void> fulfil(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}
}  // namespace detail

// Starts `task` on its own strand of the runtime and returns at once. An exception that escapes the
// task is logged ("[runtime] ..."), except the operation_aborted that abort() causes.
TaskHandle spawn(Task<void> task);

// Runs `task` on the runtime and waits for its result on the calling thread, which must not be a
// runtime thread (that would take a runtime thread away from the task it waits for). An exception
// from the task is rethrown here. For tests and the start of main.
template <class T>
T block_on(Task<T> task) {
  if (on_runtime_thread()) detail::block_on_from_runtime();
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  asio::co_spawn(make_strand(), detail::fulfil(std::move(task), std::move(promise)), asio::detached);
  return future.get();
}

// An asynchronous lock: `co_await m.lock()` suspends the coroutine (no thread waits) until the lock is
// free and answers a guard. The guard is movable and may travel to another thread (a blocking job
// that holds the lock while it works) and release there; release hands the lock straight to the
// longest waiter, whose coroutine resumes on its own executor. Waiting is not cancellable: an aborted
// task still waits its turn and then releases at once when its guard goes.
class AsyncMutex {
  struct State {
    std::mutex mu;
    bool held = false;
    std::deque<std::move_only_function<void()>> waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns() const { return s_ != nullptr; }
    void unlock() {
      auto s = std::move(s_);
      if (!s) return;
      std::move_only_function<void()> next;
      {
        std::lock_guard lk(s->mu);
        if (s->waiters.empty()) {
          s->held = false;
          return;
        }
        next = std::move(s->waiters.front());
        s->waiters.pop_front();
      }
      next();  // the lock stays held: it now belongs to that waiter
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}

  Task<Guard> lock() {
    std::shared_ptr<State> s = s_;
    auto initiate = [&s](auto handler) {
      std::unique_lock lk(s->mu);
      if (!s->held) {
        s->held = true;
        lk.unlock();
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
        return;
      }
      s->waiters.emplace_back([h = std::move(handler)]() mutable {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, std::move(h));
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
    co_return Guard(std::move(s));
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lk(s_->mu);
    if (s_->held) return std::nullopt;
    s_->held = true;
    return Guard(s_);
  }

  bool locked() const {
    std::lock_guard lk(s_->mu);
    return s_->held;
  }

 private:
  std::shared_ptr<State> s_;
};

// Suspends the calling coroutine on a runtime timer. Throws operation_aborted when the task is
// aborted meanwhile, which unwinds the task.
Task<void> sleep_for(std::chrono::steady_clock::duration delay);
Task<void> sleep_until(std::chrono::steady_clock::time_point when);
// The same on `clock`'s time: on a manual clock the sleep ends when the clock is advanced past the
// moment. The coroutine runs on a strand (every task of `spawn` and `block_on` does).
Task<void> sleep_for(const Clock& clock, std::chrono::steady_clock::duration delay);
Task<void> sleep_until(const Clock& clock, std::chrono::steady_clock::time_point when);

}  // namespace quilm::runtime
