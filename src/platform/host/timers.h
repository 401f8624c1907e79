// Delayed closures. Code that waits (batching intervals, debounces) asks a `Timers` instead of
// sleeping, so tests can drive time with a ManualClock and run what is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/time.h"

namespace quilm::host {

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `fn` once, no earlier than `delay` from now, on the timer's own thread.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Deadlines read from a Clock; nothing runs until `run_due` is called. Equal deadlines run in the
// order they were scheduled.
class TimerQueue final : public Timers {
 public:
  explicit TimerQueue(const Clock& clock) : clock_(clock) {}
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  // Runs every closure whose deadline has passed (including ones they schedule that are already
  // due) on the calling thread; returns how many ran.
  size_t run_due();
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
  size_t pending() const;
  void clear();

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<Key, std::function<void()>> tasks_;
  uint64_t seq_ = 0;
};

// A TimerQueue on the system clock with one thread that runs the closures when they fall due.
// Closures still pending at destruction are dropped.
class TimerThread final : public Timers {
 public:
  explicit TimerThread(std::string thread_name);
  ~TimerThread() override;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  void loop();
  TimerQueue queue_{Clock::system()};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t wakeups_ = 0;
  std::string name_;
  std::thread thread_;
};

// Timers of the asynchronous runtime (core/runtime.h): each closure waits on a runtime timer and
// runs on a runtime thread. What production code uses for its delays.
class RuntimeTimers final : public Timers {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
};

// Names the calling thread as `ps` and debuggers show it (the kernel keeps 15 bytes).
void set_thread_name(const std::string& name);

}  // namespace quilm::host
