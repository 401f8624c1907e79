// A coroutine's wait on a clock's time that others may cut short. Include only in .cpp files that
// use Asio.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "core/runtime_asio.h"
#include "core/time.h"

namespace quilm::runtime {

// A wake-up timer: its own expiry never comes; cancelling it (on its executor) wakes the waiter.
std::shared_ptr<asio::steady_timer> make_wake_timer(const asio::any_io_executor& ex);

// Waits until `clock` reaches `when` (never for time_point::max()) or `wake` is cancelled, whichever
// comes first; the caller looks again at what it waits for. An aborted task also ends the wait.
// Runs on `wake`'s executor, a strand.
Task<void> wait_on_clock(const std::shared_ptr<asio::steady_timer>& wake, const Clock& clock,
                         std::chrono::steady_clock::time_point when);

}  // namespace quilm::runtime
