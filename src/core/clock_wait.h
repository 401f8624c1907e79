// Coroutines that park until others wake them, and waits on a clock's time that others may cut
// short. Waiting coroutines run on a strand (every task of runtime::spawn does). Include only in
// .cpp files that use Asio.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/runtime_asio.h"
#include "core/time.h"

namespace quilm::runtime {

struct Parking;

// The coroutines parked on one execution context. Stopping the context drops their resumptions,
// which frees them as it frees the context's own pending operations (a parked coroutine holds its
// parking, so nothing else would).
class Parkings : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Parkings(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void add(Parking* p) {
    std::lock_guard lk(mu_);
    parked_.insert(p);
  }
  void remove(Parking* p) {
    std::lock_guard lk(mu_);
    parked_.erase(p);
  }

 private:
  void shutdown() override;
  std::mutex mu_;
  std::set<Parking*> parked_;
};

// A coroutine parked until woken. A wake-up posts one handler to the coroutine's executor, which
// resumes it there; an abort resumes it too, and it unwinds. Touched only on that executor (a
// strand), apart from the wake-up's post and the context's shutdown.
struct Parking {
  explicit Parking(const asio::any_io_executor& ex)
      : parkings(asio::use_service<Parkings>(asio::query(ex, asio::execution::context))) {
    parkings.add(this);
  }
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  ~Parking() { parkings.remove(this); }
  Parkings& parkings;
  std::move_only_function<void()> resume;  // while parked
};

inline void Parkings::shutdown() {
  std::vector<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    for (Parking* p : parked_)
      if (p->resume) dropped.push_back(std::exchange(p->resume, nullptr));
  }
  dropped.clear();  // outside the lock: each frees its coroutine, whose parking leaves the set
}

// The wake-up of a coroutine that parks on `parking`: callable from any thread, it only posts, and
// does nothing once the coroutine has gone or is not parked (it looks again before it parks).
inline std::function<void()> waker_for(const std::shared_ptr<Parking>& parking,
                                       const asio::any_io_executor& ex) {
  return [weak = std::weak_ptr<Parking>(parking), ex] {
    asio::post(ex, [weak] {
      auto p = weak.lock();
      if (!p || !p->resume) return;
      std::exchange(p->resume, nullptr)();
    });
  };
}

// Parks until the wake-up made for `parking` runs on this coroutine's executor. The caller
// registers that wake-up before and parks without yielding the strand in between, so a wake-up
// never finds the coroutine not yet parked. An abort throws operation_aborted.
inline Task<void> park(const std::shared_ptr<Parking>& parking) {
  auto initiate = [&parking](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Emitted on this strand; the resumption is posted, not run inside the emit.
      slot.assign([weak = std::weak_ptr<Parking>(parking),
                   ex = asio::get_associated_executor(handler)](asio::cancellation_type) {
        auto p = weak.lock();
        if (!p || !p->resume) return;
        asio::post(ex, std::exchange(p->resume, nullptr));
      });
    }
    parking->resume = [h = std::move(handler)]() mutable {
      auto s = asio::get_associated_cancellation_slot(h);
      if (s.is_connected()) s.clear();
      std::move(h)();
    };
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Parks as `park` does, and also wakes once `clock` reaches `when` (never for time_point::max());
// the caller looks again at what it waits for. `ex` is this coroutine's executor.
inline Task<void> park_until(const std::shared_ptr<Parking>& parking, const asio::any_io_executor& ex,
                             const Clock& clock, std::chrono::steady_clock::time_point when) {
  Clock::Timer due;
  if (when != std::chrono::steady_clock::time_point::max()) due = clock.at(when, waker_for(parking, ex));
  co_await park(parking);
}

// One coroutine's wake-up, made on the executor (a strand) the coroutine waits on.
class WakeUp {
 public:
  explicit WakeUp(const asio::any_io_executor& ex)
      : ex_(ex), parking_(std::make_shared<Parking>(ex)), wake_(waker_for(parking_, ex)) {}
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // From any thread: wakes the coroutine if it waits (see waker_for).
  void wake() const { wake_(); }
  // The same as a function that may outlive this wake-up.
  const std::function<void()>& waker() const { return wake_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // Until woken or until `clock` reaches `when` (never for time_point::max()); an abort throws
  // operation_aborted.
  Task<void> until(const Clock& clock, std::chrono::steady_clock::time_point when) const {
    return park_until(parking_, ex_, clock, when);
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Parking> parking_;
  std::function<void()> wake_;
};

// Waits until `wake` is woken, or until `clock` reaches `when` (never for time_point::max()),
// whichever comes first; the caller looks again at what it waits for. An aborted task also ends
// the wait, without an error.
Task<void> wait_on_clock(const WakeUp& wake, const Clock& clock, std::chrono::steady_clock::time_point when);

}  // namespace quilm::runtime
