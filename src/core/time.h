// Wall-clock helpers and the injectable clock that timers, debounces and expiry read and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quilm::util {

// Wall-clock milliseconds since the Unix epoch; 0 for a time before 1970.
int64_t now_ms();

// Wall-clock milliseconds times 1000, strictly larger than every earlier result in this process.
int64_t unique_now_ms();

// Raises the last stamp of unique_now_ms to at least `stamp` (an atomic maximum), so every later
// stamp is larger than one already stored, even when the wall clock went back.
void raise_unique_now_ms(int64_t stamp);

}  // namespace quilm::util

namespace quilm {

// Time as code reads it and waits on. Production uses the system clock; tests drive a ManualClock,
// whose timers fire when the test advances it. The coroutine sleeps on a clock are in
// runtime_asio.h (`runtime::sleep_until(clock, when)`).
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A call set for a moment of a clock. Cancelling (or dropping) it stops a call that has not run
  // and waits for one that is running, so what the call uses may go once this returns.
  class Timer {
   public:
    struct State;
    Timer() = default;
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
      if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Timer() { cancel(); }
    void cancel();

   private:
    std::shared_ptr<State> state_;
  };

  virtual ~Clock() = default;
  virtual int64_t wall_ms() const = 0;  // Unix milliseconds
  virtual time_point steady() const = 0;

  // Calls `fire` once this clock's steady time reaches `when`: for the system clock on a runtime
  // thread, for a manual clock on the thread that advances it (or at once, on the calling thread,
  // when `when` has already passed).
  virtual Timer at(time_point when, std::function<void()> fire) const = 0;

  // Blocks the calling thread, `lock` (on `cv`'s mutex) held on entry and on return, until
  // `stopped()` holds (checked whenever `cv` is notified) or this clock reaches `when`. True when
  // `stopped()` held.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point when,
                  const std::function<bool()>& stopped) const;

  // The process-wide system clock.
  static const Clock& system();
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_ms = 1'700'000'000'000) : wall_(wall_ms) {}
  int64_t wall_ms() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  time_point steady() const override {
    std::lock_guard lk(mu_);
    return time_point(std::chrono::milliseconds(elapsed_));
  }
  Timer at(time_point when, std::function<void()> fire) const override;
  // Moves both times on and fires the timers that are then due, in the order of their moments.
  void advance(std::chrono::milliseconds d);
  void set_wall_ms(int64_t ms) {
    std::lock_guard lk(mu_);
    wall_ = ms;
  }
  // Timers set and not yet due (cancelled ones included until their moment): lets a test wait
  // until a task has set its timer before moving the clock.
  std::size_t waiting_timers() const {
    std::lock_guard lk(mu_);
    return timers_.size();
  }

 private:
  mutable std::mutex mu_;
  int64_t wall_;
  int64_t elapsed_ = 0;
  mutable std::multimap<time_point, std::shared_ptr<Timer::State>> timers_;
};

}  // namespace quilm
