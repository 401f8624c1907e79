// Work that runs beside the thread that starts it, on the blocking pool.
//
//   auto digest = runtime::beside([bytes] { return sha256_hex(*bytes); });
//   ...                                    // the caller goes on meanwhile
//   std::string hex = digest.get();        // its result (an exception it threw is rethrown here)
//
// A piece that no pool thread has begun by the time its result is wanted runs on the thread that
// wants it. So a caller that is itself a blocking-pool thread never waits for a pool too busy to run
// what it waits for: with every pool thread taken, its pieces simply run one after another on the
// caller, as if it had never handed them over. A waiting caller only ever waits for a piece that
// some thread is running.
//
// The piece owns what it captures (values, shared_ptr): it may run on another thread, and its job
// is destroyed (on whichever thread ran it) before its result is handed over. A handle that goes
// without `get` waits for its piece in the same way and then destroys the result on its own thread,
// so a result that cleans up after itself (a staging file that goes) has done so when the handle
// is gone.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/runtime.h"

namespace quilm::runtime {

namespace detail {

template <class T>
class BesideState {
 public:
  explicit BesideState(std::move_only_function<T()> job) : job_(std::move(job)) {}

  // Runs the piece here unless a thread has begun it already. Whoever comes first runs it.
  void run_unless_taken() {
    {
      std::lock_guard lock(mu_);
      if (stage_ != Stage::queued) return;
      stage_ = Stage::running;
    }
    try {
      if constexpr (std::is_void_v<T>)
        job_();
      else
        value_.emplace(job_());
    } catch (...) {
      error_ = std::current_exception();
    }
    job_ = nullptr;  // what the piece captured goes before its result is handed over
    {
      std::lock_guard lock(mu_);
      stage_ = Stage::done;
    }
    done_.notify_all();
  }

  // Runs the piece on this thread, or waits for the thread that runs it.
  void finish() {
    run_unless_taken();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return stage_ == Stage::done; });
  }

  T take() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

  void drop() {
    if constexpr (!std::is_void_v<T>) value_.reset();
  }

 private:
  enum class Stage { queued, running, done };
  std::mutex mu_;
  std::condition_variable done_;
  Stage stage_ = Stage::queued;
  std::move_only_function<T()> job_;
  std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value_;
  std::exception_ptr error_;
};

}  // namespace detail

template <class T>
class Beside {
 public:
  Beside() = default;
  explicit Beside(std::shared_ptr<detail::BesideState<T>> s) : s_(std::move(s)) {}
  // Moves only (copies are deleted with the move). Assigning waits for the piece this handle had.
  Beside(Beside&& o) noexcept = default;
  Beside& operator=(Beside&& o) noexcept {
    reset();
    std::swap(s_, o.s_);
    return *this;
  }
  ~Beside() { reset(); }

  // Whether a piece belongs to this handle (not yet taken with `get`).
  bool valid() const { return s_ != nullptr; }

  // The piece's result, once it has run (here, if no pool thread had begun it). Once only.
  T get() {
    auto s = std::move(s_);
    s->finish();
    return s->take();
  }

  // Waits for the piece as `get` does and destroys its result unread.
  void reset() {
    auto s = std::move(s_);
    if (!s) return;
    s->finish();
    s->drop();
  }

 private:
  std::shared_ptr<detail::BesideState<T>> s_;
};

// Queues `fn` on the blocking pool and answers its handle.
template <class F>
auto beside(F fn) -> Beside<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto s = std::make_shared<detail::BesideState<T>>(std::move_only_function<T()>(std::move(fn)));
  post_blocking([s] { s->run_unless_taken(); });
  return Beside<T>(std::move(s));
}

}  // namespace quilm::runtime
