// One buffer kept between uses. Megabytes written into fresh memory fault in every page, which
// costs more than writing them, and each thread would fault in a copy in its own allocator arena;
// a large buffer handed back is kept for the next use instead. T has clear() and capacity().
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

namespace quilm::util {

template <class T>
class KeptBuffer {
 public:
  // Buffers above `limit` bytes of capacity go back to the allocator.
  explicit KeptBuffer(std::size_t limit) : limit_(limit) {}

  // The kept buffer, emptied and with its capacity, or a new one; handed out once.
  T take() {
    std::lock_guard lk(mu_);
    return std::exchange(kept_, T{});
  }

  // Keeps `v` emptied when it is larger than the kept one; the smaller is freed outside the lock.
  void give_back(T&& v) {
    T returned = std::move(v);
    if (returned.capacity() > limit_) return;
    returned.clear();
    std::lock_guard lk(mu_);
    if (returned.capacity() > kept_.capacity()) std::swap(returned, kept_);
  }

 private:
  const std::size_t limit_;
  std::mutex mu_;
  T kept_;  // under mu_
};

}  // namespace quilm::util
