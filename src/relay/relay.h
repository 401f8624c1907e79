// The relay client: the desktop dials out to the user's relay service over one WebSocket (the agent
// connection), keeps it alive, reconnects when it drops, and serves the phone requests the service
// multiplexes onto it against the local web access server.
//
// Locks, in this order when nested: the web access server's lifecycle lock (asynchronous), the
// settings lock, then the relay slot's mutex (short, never held across an await).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "core/time.h"
#include "relay/stream.h"
#include "settings/fwd.h"

namespace quilm::host {
class Host;
}
namespace quilm::web {
struct WebAccessSlots;
class StopFlag;
}  // namespace quilm::web

namespace quilm::relay {

struct RelayInfo {
  std::string url;       // the address, trimmed, with exactly one trailing "/"
  std::string agentUrl;  // what the client dials; holds the key
  bool connected = false;
  std::optional<std::string> error;  // the last failed attempt's reason; null after a connect
  bool operator==(const RelayInfo&) const = default;
};
QUILM_JSON_RECORD(RelayInfo);

// One relay client: its status, its stop signal (set once) and its generation. A task whose
// generation is no longer the slot's changes nothing there.
struct RelayHandle {
  RelayInfo info;
  std::shared_ptr<web::StopFlag> stop;
  std::uint64_t generation = 0;
};

// The application's relay client slot.
struct RelayStatus {
  std::mutex mu;
  std::optional<RelayHandle> handle;
};

// The times of the connection, the Part of the client a test drives on a manual clock.
struct RelayTimings {
  const Clock* clock = &Clock::system();
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds keepalive{15'000};
  std::chrono::milliseconds pause{1'000};
  // Called on the connection's strand after each control frame (ping, pong, close) arrived; lets a
  // test know that a pong has been seen before it moves the clock on.
  std::function<void()> on_control_frame;
};

// What the relay's operations reach of the application, filled from AppState by app.
struct RelayContext {
  std::shared_ptr<web::WebAccessSlots> web;
  std::shared_ptr<RelayStatus> status;
  host::Host* host = nullptr;        // for the settings announcement; none in tests without a host
  std::function<void()> emit_relay;  // "web://relay" with payload null through the hub
  RelayTimings timings;
  RelayLimits limits;
  // A PEM file of extra trusted roots for wss (in-process tests); the system store is always used.
  std::string ca_file;
};

// The agent URL of an address and a key: "wss://…/agent?key=…". Plain "http://" and "ws://"
// addresses are taken for loopback hosts only, since the key would travel in clear.
Result<std::string> validate_relay_address(std::string_view address, std::string_view key);
// The address as shown: trimmed, trailing "/" removed, one "/" appended.
std::string display_address(std::string_view address);
// 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s for attempt n (n = 0 counts as 1).
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt);
// The trimmed address and key to start at launch: when unattended start is on and both are set.
std::optional<std::pair<std::string, std::string>> unattended_target(const settings::AppSettings& s);
// `text` with the key, raw and percent-encoded, written as "***".
std::string mask_key(std::string_view text, std::string_view key);

// Starts (or replaces) the relay client; the web access server is started when it does not run.
runtime::Task<Result<RelayInfo>> start_relay(RelayContext ctx, std::string url, std::string key);
// The unattended start at launch: starts with the stored address and key when unattended start is
// on; settings that cannot be read count as the defaults (no start). A failure is logged, not retried.
runtime::Task<void> autostart_relay(RelayContext ctx);
// Stops a server that start_relay started, if the slot still holds one with that token.
void stop_started_web_server(web::WebAccessSlots& slots, const std::string& token);
// `web_relay_stop`: unattended start off, the client stopped, "web://relay" sent.
Result<void> stop_relay(const RelayContext& ctx);
// `web_relay_unattended_set`.
Result<void> set_unattended(const RelayContext& ctx, bool enabled);
// `web_relay_status`: the slot's info, or none without a client.
std::optional<RelayInfo> relay_status(const RelayContext& ctx);

// Status updates of the task of `generation`: applied only while the slot holds that generation;
// "web://relay" is sent either way. An empty error is stored as null.
void set_connected(const RelayContext& ctx, std::uint64_t generation, bool connected);
void set_error(const RelayContext& ctx, std::uint64_t generation, std::optional<std::string> error);

// The connection task: connects, retries, runs sessions until `stop` is set.
runtime::Task<void> run_agent_connection(RelayContext ctx, std::string agent_url,
                                         std::shared_ptr<web::StopFlag> stop, std::uint64_t generation,
                                         std::uint16_t port);

}  // namespace quilm::relay
