// The web access server: an HTTP and WebSocket server that lets a browser or phone on the LAN (or
// through the relay) use the application's front end, pairing relayed browsers as devices.
//
// The server sits below the application area, so everything it needs of the application (the
// event hub, the command dispatcher, the built front end) reaches it through `WebServices`, which
// the application fills once at start-up (src/app/web_services.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/task.h"
#include "platform/host/ipc_types.h"
#include "settings/fwd.h"

namespace quilm::web {

// Who made a remote invocation: a relayed session or a direct one, and the device the gate passed
// (empty when the request carried no known device).
struct RemoteCaller {
  bool relayed = false;
  std::string device_id;
  // Set once the session that made the invocation has ended: a call not yet run is dropped
  // instead of run for nobody. Null for callers that cannot go away.
  std::shared_ptr<const std::atomic<bool>> closed;
};

// Bytes that answers share instead of copying: `owner` keeps them alive (a store's cache entry), or
// is empty when they live as long as the program (its own image).
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// One asset of the built front end.
struct FrontendAsset {
  SharedBytes bytes;
  std::string content_type;
};

// Receives every application event while a server runs: the event's name, its payload as JSON text,
// and whether the sender vouches that the text is valid compact JSON.
using FrameSink = std::function<void(std::string_view event, std::string_view json_text, bool valid)>;

using FrontendStore = std::function<std::optional<FrontendAsset>(std::string_view relative_path)>;

struct WebServices {
  std::shared_ptr<db::Db> db;
  // Sends one event through the application's event hub (web views first, then web clients).
  std::function<void(std::string_view event, std::string_view json_text)> emit;
  // Adds a member to the hub and answers its id; removes it again.
  std::function<uint64_t(FrameSink)> add_member;
  std::function<void(uint64_t)> remove_member;
  // Runs a command a web client invoked. Unset, every name answers "unknown command: " + name.
  std::function<runtime::Task<host::Answer>(RemoteCaller, std::string cmd, Json args)> dispatch;
  // The built front end, by path relative to its root. Unset: no front end.
  FrontendStore frontend;
};

// The front end that the build embedded (QUILM_FRONTEND_DIST); empty when none was given.
FrontendStore embedded_frontend();
// A store over a folder on disk (tests, development). Paths with ".." are never looked up. A file's
// bytes are kept while its metadata stays the same, so each request costs one `stat`; a file
// changed less than `settle` ago is read for every request (file times are too coarse to tell two
// quick writes apart).
FrontendStore folder_frontend(std::string folder, std::chrono::nanoseconds settle = std::chrono::seconds(1));

}  // namespace quilm::web
