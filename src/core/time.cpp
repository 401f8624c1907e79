#include "core/time.h"

#include <atomic>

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
namespace {
class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override { return util::now_ms(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& Clock::system() {
  static const SystemClock c;
  return c;
}

}  // namespace quilm
