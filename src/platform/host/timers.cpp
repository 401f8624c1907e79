#include "platform/host/timers.h"

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.h"
#include "core/runtime_asio.h"

namespace quilm::host {

void TimerQueue::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  auto deadline = clock_.steady() + delay;
  std::lock_guard lk(mu_);
  tasks_.emplace(Key{deadline, seq_++}, std::move(fn));
}

size_t TimerQueue::run_due() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty() || tasks_.begin()->first.first > clock_.steady()) return n;
      auto node = tasks_.extract(tasks_.begin());
      fn = std::move(node.mapped());
    }
    fn();
    ++n;
  }
}

std::optional<std::chrono::steady_clock::time_point> TimerQueue::next_deadline() const {
  std::lock_guard lk(mu_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

size_t TimerQueue::pending() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void TimerQueue::clear() {
  std::map<Key, std::function<void()>> dropped;
  std::lock_guard lk(mu_);
  dropped.swap(tasks_);
}

void RuntimeTimers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime::context(), delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

void set_thread_name(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

TimerThread::TimerThread(std::string thread_name) : name_(std::move(thread_name)) {
  thread_ = std::thread([this] { loop(); });
}

TimerThread::~TimerThread() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  queue_.clear();
}

void TimerThread::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  queue_.after(delay, std::move(fn));
  {
    std::lock_guard lk(mu_);
    ++wakeups_;
  }
  cv_.notify_all();
}

void TimerThread::loop() {
  set_thread_name(name_);
  std::unique_lock lk(mu_);
  while (!stop_) {
    uint64_t seen = wakeups_;
    auto next = queue_.next_deadline();
    auto woke = [&] { return stop_ || wakeups_ != seen; };
    if (!next) {
      cv_.wait(lk, woke);
      continue;
    }
    if (cv_.wait_until(lk, *next, woke)) continue;
    lk.unlock();
    queue_.run_due();
    lk.lock();
  }
}

}  // namespace quilm::host
