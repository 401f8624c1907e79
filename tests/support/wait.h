// Waiting in tests for something another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace quilm::testing {

// Waits until `pred` holds. For conditions that offer nothing to block on: a file another program
// writes, a process ending, a lock listed in /proc/locks, a counter another thread raises. It returns
// as soon as the condition holds, so no test depends on how long anything takes; the limit only
// bounds a test that fails (a minute by default: agents and peers start slowly on a loaded machine).
// The answer is the condition's last value.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quilm::testing
