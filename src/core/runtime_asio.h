// Coroutine helpers of the runtime (see runtime.h). Include this only in .cpp files that use Asio.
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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime.h"

namespace quilm::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The runtime's executor (starting the runtime when needed).
asio::any_io_executor executor();

// A fresh strand on the runtime: handlers posted through it never run concurrently.
asio::strand<asio::io_context::executor_type> make_strand();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with fn's
// result (a Result<T> comes back as it is). An exception thrown by fn is rethrown in the coroutine.
// The work is not cancellable: once posted, fn runs to its end even if the coroutine is aborted.
template <class F>
auto on_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "on_blocking returns values, not references");
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                 work = std::move(work)]() mutable {
      std::exception_ptr error;
      Box box;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          box.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = work.get_executor();
      asio::dispatch(ex, [handler = std::move(handler), error, box = std::move(box)]() mutable {
        std::move(handler)(error, std::move(box));
      });
    });
  };
  Box box = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}

// A spawned task: lets its owner abort it and ask whether it has finished. Dropping the handle does
// not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: its pending asynchronous operation completes with operation_aborted and the
  // coroutine unwinds from there (RAII guards run). Safe from any thread; no effect once finished.
  void abort() const;
  bool finished() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
void note_task_end(TaskHandle::State& state, std::exception_ptr error);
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

// Suspends the calling coroutine on a runtime timer. Throws operation_aborted when the task is
// aborted meanwhile, which unwinds the task.
Task<void> sleep_for(std::chrono::steady_clock::duration delay);
Task<void> sleep_until(std::chrono::steady_clock::time_point when);

}  // namespace quilm::runtime
