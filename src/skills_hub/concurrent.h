// The hub's bounded worker pool: at most n tasks at once, results in item order.
#pragma once

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "skills_hub/client.h"

namespace quilm::skills_hub {

// Runs task(item) for every item on at most n threads (0 counts as 1). A task that throws leaves
// its slot to the plain failure "concurrent worker failed"; the others are unaffected.
template <class T, class Item, class F>
std::vector<HubTry<T>> run_concurrent(const std::vector<Item>& items, size_t n, F task) {
  std::vector<std::optional<HubTry<T>>> slots(items.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < items.size();) {
      try {
        slots[i].emplace(task(items[i]));
      } catch (...) {
      }
    }
  };
  const size_t threads = std::min(std::max<size_t>(n, 1), items.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  if (threads) worker();
  for (auto& t : pool) t.join();
  std::vector<HubTry<T>> out;
  out.reserve(items.size());
  for (auto& s : slots)
    out.push_back(s ? std::move(*s)
                    : HubTry<T>(std::unexpected(HubFailure::plain("concurrent worker failed"))));
  return out;
}

}  // namespace quilm::skills_hub
