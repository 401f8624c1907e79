#include "core/time.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "core/runtime_asio.h"

namespace quilm::util {

int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

namespace {
std::atomic<int64_t> g_last_unique{0};
}  // namespace

int64_t unique_now_ms() {
  std::atomic<int64_t>& last = g_last_unique;
  const int64_t candidate = now_ms() * 1000;
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    int64_t next = std::max(prev + 1, candidate);
    if (last.compare_exchange_weak(prev, next, std::memory_order_acq_rel)) return next;
  }
}

void raise_unique_now_ms(int64_t stamp) {
  int64_t prev = g_last_unique.load(std::memory_order_relaxed);
  while (prev < stamp && !g_last_unique.compare_exchange_weak(prev, stamp, std::memory_order_acq_rel)) {
  }
}

}  // namespace quilm::util

namespace quilm {

namespace asio = boost::asio;

// What a timer and the clock that fires it share. `mu` is held while the call runs, so a cancel
// waits for a running call.
struct Clock::Timer::State {
  std::mutex mu;
  std::function<void()> fire;       // empty once it ran or was cancelled
  std::function<void()> on_cancel;  // lets the clock drop what waits for the moment

  void run() {
    std::lock_guard lk(mu);
    if (!fire) return;
    std::function<void()> f = std::move(fire);
    fire = nullptr;
    f();
  }
};

void Clock::Timer::cancel() {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  std::function<void()> drop;
  {
    std::lock_guard lk(s->mu);
    s->fire = nullptr;
    drop = std::move(s->on_cancel);
  }
  if (drop) drop();
}

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point when,
                       const std::function<bool()>& stopped) const {
  auto due = std::make_shared<bool>(false);
  std::mutex* m = lock.mutex();
  // A moment already passed fires at once, on this thread, and the call takes the mutex.
  lock.unlock();
  Timer timer = at(when, [due, m, &cv] {
    {
      std::lock_guard lk(*m);
      *due = true;
    }
    cv.notify_all();
  });
  lock.lock();
  cv.wait(lock, [&] { return *due || stopped(); });
  const bool stop = stopped();
  // The timer's call takes the same mutex: cancel it without holding that.
  lock.unlock();
  timer.cancel();
  lock.lock();
  return stop;
}

namespace {

class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override { return util::now_ms(); }
  time_point steady() const override { return std::chrono::steady_clock::now(); }
  Timer at(time_point when, std::function<void()> fire) const override {
    auto state = std::make_shared<Timer::State>();
    state->fire = std::move(fire);
    // A strand of its own: the wait and its end never run at once.
    auto timer = std::make_shared<asio::steady_timer>(runtime::make_strand(), when);
    state->on_cancel = [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
    timer->async_wait(
        [timer, weak = std::weak_ptr<Timer::State>(state)](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto s = weak.lock()) s->run();
        });
    return Timer(std::move(state));
  }
};

}  // namespace

const Clock& Clock::system() {
  // Never destroyed: threads that outlive main (a detached stdin reader) may still read it at exit.
  static const SystemClock* c = new SystemClock;
  return *c;
}

Clock::Timer ManualClock::at(time_point when, std::function<void()> fire) const {
  auto state = std::make_shared<Timer::State>();
  state->fire = std::move(fire);
  {
    std::lock_guard lk(mu_);
    if (time_point(std::chrono::milliseconds(elapsed_)) < when) {
      timers_.emplace(when, state);
      return Timer(std::move(state));
    }
  }
  state->run();
  return Timer(std::move(state));
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::vector<std::shared_ptr<Timer::State>> due;
  {
    std::lock_guard lk(mu_);
    wall_ += d.count();
    elapsed_ += d.count();
    const auto end = timers_.upper_bound(time_point(std::chrono::milliseconds(elapsed_)));
    for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    timers_.erase(timers_.begin(), end);
  }
  for (const auto& state : due) state->run();
}

}  // namespace quilm
