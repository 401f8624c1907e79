// The application's web-access section and the commands of the web access server.
//
// Locks, in this order when nested: the lifecycle lock (asynchronous, held by every start and stop
// and by the relay's start for their whole duration), the settings lock, then the slot lock (short
// checks, stores and removals only; never held across an await).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "core/time.h"
#include "settings/db.h"
#include "web/web.h"

namespace quilm::runtime {
class AsyncMutex;
}

namespace quilm::web {

struct LanIpEntry {
  std::string ip;
  std::string label;
  std::optional<std::string> interfaceName;
  bool operator==(const LanIpEntry&) const = default;
};
QUILM_JSON_RECORD(LanIpEntry);

struct WebAccessInfo {
  std::string url;
  uint16_t port = 0;
  std::string token;
  std::string lanIp;
  std::vector<LanIpEntry> availableIps;
};
QUILM_JSON_RECORD(WebAccessInfo);

struct WebServerHandle;

// How many pairing posts are checked and when the key is replaced after refusals. Process-wide:
// the key is guessed at, not a browser.
struct PairingThrottle {
  std::mutex mu;
  std::deque<int64_t> checked_at;  // steady milliseconds of the checks of the last minute
  int refusals = 0;                // since the key last changed
  std::optional<std::string> key_seen;
};

struct WebAccessSlots : std::enable_shared_from_this<WebAccessSlots> {
  WebAccessSlots(std::shared_ptr<WebServices> services, const Clock& clock = Clock::system());
  ~WebAccessSlots();
  WebAccessSlots(const WebAccessSlots&) = delete;
  WebAccessSlots& operator=(const WebAccessSlots&) = delete;

  std::mutex slot_mu;                       // the slot lock
  std::shared_ptr<WebServerHandle> server;  // the server slot
  std::unique_ptr<runtime::AsyncMutex> lifecycle;
  std::shared_ptr<WebServices> services;
  const Clock& clock;
  PairingThrottle pairing;
  // Where a test binds instead of 0.0.0.0.
  std::string bind_address = "0.0.0.0";
};

// Starts the server unless one runs: its info and whether this call started it. Callers hold the
// lifecycle lock.
runtime::Task<Result<std::pair<WebAccessInfo, bool>>> start_server(std::shared_ptr<WebAccessSlots> slots);
// Ends a server taken out of the slot: its sessions end, it stops accepting, its emitter leaves
// the hub.
void signal_shutdown(WebAccessSlots& slots, std::shared_ptr<WebServerHandle> handle);

// The commands.
runtime::Task<Result<WebAccessInfo>> web_access_start(WebAccessSlots& slots);
runtime::Task<Result<void>> web_access_stop(WebAccessSlots& slots);
std::optional<WebAccessInfo> web_access_status(WebAccessSlots& slots);
std::vector<LanIpEntry> web_access_available_ips();
Result<std::string> web_access_rotate_token(WebAccessSlots& slots);

// Every device, approved ones first (`db::WebDevice` records).
Result<Json> web_devices(WebAccessSlots& slots);
runtime::Task<Result<bool>> web_device_approve(WebAccessSlots& slots, std::string id);
runtime::Task<Result<bool>> web_device_rename(WebAccessSlots& slots, std::string id, std::string name);
runtime::Task<Result<bool>> web_device_revoke(WebAccessSlots& slots, std::string id);

// "web://devices" (null) and "web://remote" ({"active":…}) through the hub.
void emit_devices_changed(WebAccessSlots& slots);
void emit_remote_active(WebAccessSlots& slots, bool active);
// Announces "settings://changed" (null) through the hub.
std::function<void()> settings_changed_sender(WebAccessSlots& slots);

// A generated access token: two version-4 UUIDs joined, 72 characters.
std::string generate_token();

}  // namespace quilm::web
