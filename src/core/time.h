// Wall-clock helpers and the injectable clock that timers, debounces and expiry read.
#pragma once

#include <chrono>
#include <cstdint>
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

// Time as code reads it. Production uses the system clock; tests drive a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wall_ms() const = 0;  // Unix milliseconds
  virtual std::chrono::steady_clock::time_point steady() const = 0;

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
  std::chrono::steady_clock::time_point steady() const override {
    std::lock_guard lk(mu_);
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_));
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    wall_ += d.count();
    elapsed_ += d.count();
  }
  void set_wall_ms(int64_t ms) {
    std::lock_guard lk(mu_);
    wall_ = ms;
  }

 private:
  mutable std::mutex mu_;
  int64_t wall_;
  int64_t elapsed_ = 0;
};

}  // namespace quilm
