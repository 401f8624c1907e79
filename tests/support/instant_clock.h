// A clock for tests whose timers come due as soon as they are set: its time moves on to their
// moment, and the waits are written down instead of waited out (a turn's retry delays, for one).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/time.h"

namespace quilm::testing {

class InstantClock final : public Clock {
 public:
  int64_t wall_ms() const override { return 1'700'000'000'000; }
  time_point steady() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  Timer at(time_point when, std::function<void()> fire) const override {
    {
      std::lock_guard lk(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - now_));
      now_ = std::max(now_, when);
    }
    fire();
    return {};
  }
  // The waits so far, each from the moment its timer was set; `take_waits` empties the list.
  std::vector<std::chrono::milliseconds> take_waits() {
    std::lock_guard lk(mu_);
    return std::exchange(waits_, {});
  }

 private:
  mutable std::mutex mu_;
  mutable time_point now_{};
  mutable std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace quilm::testing
