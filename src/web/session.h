// The WebSocket session of "/ws": invocations in, responses and every application event out.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "web/web_access.h"

namespace quilm::web {

// One invocation a client sent, as an object or as an array in this order.
struct InvokeReq {
  std::string type;
  Json id;
  std::string cmd;
  Json args;  // null when absent
};
QUILM_JSON_RECORD(InvokeReq);

// The frame, when it is one invocation; unreadable frames and other kinds are none.
std::optional<InvokeReq> read_invoke(std::string_view text);

// The response frame of an invocation's answer, keys in order; a JSON-text payload goes in as it is.
std::string response_frame(const Json& id, const host::Answer& answer);

// Counts a relayed session while it lives; the count's 0↔1 changes are announced.
class RemoteSessionGuard {
 public:
  RemoteSessionGuard(std::shared_ptr<WebAccessSlots> app, bool relayed)
      : app_(std::move(app)), relayed_(relayed) {}
  RemoteSessionGuard(const RemoteSessionGuard&) = delete;
  RemoteSessionGuard& operator=(const RemoteSessionGuard&) = delete;
  ~RemoteSessionGuard();

 private:
  std::shared_ptr<WebAccessSlots> app_;
  bool relayed_;
};
std::unique_ptr<RemoteSessionGuard> note_remote_session(std::shared_ptr<WebAccessSlots> app, bool relayed);

inline constexpr size_t kMaxInFlight = 64;
inline constexpr size_t kMaxDispatchBytes = 256u << 20;
inline constexpr size_t kMaxMessageBytes = 64u << 20;

}  // namespace quilm::web
