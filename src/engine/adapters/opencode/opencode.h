// The OpenCode engine as the application sets it up: the driver of its runs, with the one server
// slot the application keeps (server_state.h). The pieces are in server.h, session.h and helpers.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/time.h"
#include "engine/adapters/opencode/server_state.h"
#include "engine/fwd.h"

namespace quilm::engine::opencode_server {

// The port of a server the user already runs, probed before we start one of our own, unless the
// settings' "opencodePort" names another.
inline constexpr std::uint16_t kKnownPort = 4096;

struct StartTimings {
  // How long a started server has to become healthy.
  std::chrono::milliseconds deadline = std::chrono::seconds(20);
  std::chrono::milliseconds probe_interval = std::chrono::milliseconds(250);
};

}  // namespace quilm::engine::opencode_server

namespace quilm::engine::opencode_session {

struct DriverOptions {
  // The port probed for a server the user runs; unset: read from the settings at each run.
  std::optional<std::uint16_t> known_port;
  opencode_server::StartTimings start;
  // How often the turn looks at the interrupt flag.
  std::chrono::milliseconds tick = std::chrono::milliseconds(150);
  // How long the turn waits for the event stream to open before it warns and goes on.
  std::chrono::milliseconds ready_wait = std::chrono::seconds(5);
  std::chrono::milliseconds config_timeout = std::chrono::seconds(10);
  // The time of the waits above and of the run's events (their times and generation timer).
  const Clock* clock = &Clock::system();
};

// Adds the "opencode" session driver, over the application's server slot.
void add_opencode_session_driver(launch::SessionDrivers& drivers,
                                 std::shared_ptr<opencode_server::OpencodeServerState> server,
                                 DriverOptions options = {});

}  // namespace quilm::engine::opencode_session
