// A bounded queue between coroutines of the runtime: many senders, one receiver. A send may wait for
// room or try without waiting; the receiver waits for the next item. The queue is closed for the
// receiver when every sender has gone (after the items still held), or when it is shut; it is
// closed for the senders when the receiver has gone or it is shut.
//
// Waiting coroutines must run on a strand (every task of runtime::spawn does). Include only in .cpp
// files that use Asio.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock_wait.h"
#include "core/runtime_asio.h"

namespace quilm::relay {

enum class Push { queued, full, closed };

namespace queue_detail {

template <class T>
struct Core {
  Core(std::size_t cap, std::size_t weight_cap, std::function<std::size_t(const T&)> weigh)
      : capacity(cap), weight_capacity(weight_cap), weigh(std::move(weigh)) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  const std::size_t weight_capacity;  // 0: no bound on the weight
  const std::function<std::size_t(const T&)> weigh;
  std::size_t weight = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool shut = false;
  std::function<void()> wake_receiver;
  std::map<std::uint64_t, std::function<void()>> wake_senders;
  std::uint64_t next_waiter = 0;

  bool closed_for_senders() const { return !receiver_alive || shut; }
  bool has_room(const T& item) const {
    if (items.size() >= capacity) return false;
    if (weight_capacity == 0 || items.empty()) return true;
    return weight + weigh(item) <= weight_capacity;
  }
  // Takes the wake-ups to call once the lock is released.
  std::function<void()> take_receiver_wake() { return std::exchange(wake_receiver, nullptr); }
  std::vector<std::function<void()>> take_sender_wakes() {
    std::vector<std::function<void()>> out;
    for (auto& [id, fn] : wake_senders) out.push_back(std::move(fn));
    wake_senders.clear();
    return out;
  }
};

}  // namespace queue_detail

template <class T>
class Sender {
  using Core = queue_detail::Core<T>;

 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    reset();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  void reset() {
    auto core = std::move(core_);
    if (!core) return;
    std::function<void()> wake;
    {
      std::lock_guard lk(core->mu);
      if (--core->senders == 0) wake = core->take_receiver_wake();
    }
    if (wake) wake();
  }

  Push try_push(T item) const {
    if (!core_) return Push::closed;
    std::function<void()> wake;
    {
      std::lock_guard lk(core_->mu);
      if (core_->closed_for_senders()) return Push::closed;
      if (!core_->has_room(item)) return Push::full;
      if (core_->weigh) core_->weight += core_->weigh(item);
      core_->items.push_back(std::move(item));
      wake = core_->take_receiver_wake();
    }
    if (wake) wake();
    return Push::queued;
  }

  // Waits for room; false when the queue is closed for senders.
  runtime::Task<bool> push(T item) const {
    if (!core_) co_return false;
    const auto ex = co_await boost::asio::this_coro::executor;
    auto parking = std::make_shared<runtime::Parking>(ex);
    while (true) {
      std::function<void()> wake;
      std::uint64_t id = 0;
      {
        std::lock_guard lk(core_->mu);
        if (core_->closed_for_senders()) co_return false;
        if (core_->has_room(item)) {
          if (core_->weigh) core_->weight += core_->weigh(item);
          core_->items.push_back(std::move(item));
          wake = core_->take_receiver_wake();
        } else {
          id = ++core_->next_waiter;
          core_->wake_senders.emplace(id, runtime::waker_for(parking, ex));
        }
      }
      if (id == 0) {
        if (wake) wake();
        co_return true;
      }
      try {
        co_await runtime::park(parking);
      } catch (...) {
        std::lock_guard lk(core_->mu);
        core_->wake_senders.erase(id);
        throw;
      }
      std::lock_guard lk(core_->mu);
      core_->wake_senders.erase(id);
    }
  }

  // Closes the queue for everyone: later pushes fail; the receiver gets what is held, then none.
  void shut() const {
    if (!core_) return;
    std::function<void()> wake;
    std::vector<std::function<void()>> senders;
    {
      std::lock_guard lk(core_->mu);
      core_->shut = true;
      wake = core_->take_receiver_wake();
      senders = core_->take_sender_wakes();
    }
    if (wake) wake();
    for (auto& fn : senders) fn();
  }

 private:
  std::shared_ptr<Core> core_;
};

template <class T>
class Receiver {
  using Core = queue_detail::Core<T>;

 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Drops what is held and closes the queue for the senders.
  void reset() {
    auto core = std::move(core_);
    if (!core) return;
    std::vector<std::function<void()>> wakes;
    std::deque<T> dropped;
    {
      std::lock_guard lk(core->mu);
      core->receiver_alive = false;
      dropped.swap(core->items);
      core->weight = 0;
      wakes = core->take_sender_wakes();
    }
    for (auto& fn : wakes) fn();
  }

  // The next item; none once the queue is empty and closed for the receiver.
  runtime::Task<std::optional<T>> pop() {
    if (!core_) co_return std::nullopt;
    const auto ex = co_await boost::asio::this_coro::executor;
    auto parking = std::make_shared<runtime::Parking>(ex);
    while (true) {
      {
        std::lock_guard lk(core_->mu);
        if (auto item = take_locked()) co_return item;
        if (core_->senders == 0 || core_->shut) co_return std::nullopt;
        core_->wake_receiver = runtime::waker_for(parking, ex);
      }
      try {
        co_await runtime::park(parking);
      } catch (...) {
        std::lock_guard lk(core_->mu);
        core_->wake_receiver = nullptr;
        throw;
      }
    }
  }

 private:
  // Under the lock: the front item, waking one waiting sender for the room it leaves.
  std::optional<T> take_locked() {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    if (core_->weigh) core_->weight -= core_->weigh(item);
    // Every waiting sender looks again: the first to run takes the room, the others wait anew.
    for (auto& fn : core_->take_sender_wakes()) fn();  // posts only: safe under the lock
    return item;
  }
  std::shared_ptr<Core> core_;
};

// A queue of `capacity` items (and, with `weigh`, of at most `weight_capacity` in their weights; a
// single heavier item is taken when the queue is empty).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity, std::size_t weight_capacity = 0,
                                             std::function<std::size_t(const T&)> weigh = {}) {
  auto core = std::make_shared<queue_detail::Core<T>>(capacity, weight_capacity, std::move(weigh));
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quilm::relay
