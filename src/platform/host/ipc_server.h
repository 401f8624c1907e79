// The IPC socket: <app home>/ipc.sock, the channel that plays the main window's web view.
//
// Newline-delimited JSON, one message per line:
//   request   {"id": any, "cmd": "name", "args": {...}, "window": "main"}   (args, window optional)
//   answer    {"id": same, "ok": true, "payload": ...} | {"id": same, "ok": false, "error": "..."}
//   event     {"event": "name", "payload": ...}   sent to every connected client
// A request with "host" in place of "cmd" is addressed to the host itself (single-instance
// hand-over, window and tray input, introspection); see host.h.
//
// The socket file has mode 0600 and every peer must run under our own uid (SO_PEERCRED).
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/host/ipc_types.h"

namespace quilm::host {

struct IpcServerOptions {
  std::filesystem::path socket_path;
  // A line longer than this is answered with an error and closes the connection.
  size_t max_line_bytes = size_t(64) << 20;
  // A client that leaves more than this unread is dropped, so it cannot hold our memory.
  size_t max_backlog_bytes = size_t(256) << 20;
  // Requests of one connection whose answers have not been written yet. At the limit the server
  // stops reading that connection until answers drain, so a client that writes without reading
  // holds at most this many calls in the queues and other clients keep their turn.
  size_t max_in_flight = 64;
  // Unfinished request lines of all connections together; the connection whose line crosses it is
  // answered with the line-length error and closed.
  size_t max_pending_bytes = size_t(256) << 20;
};

using HostRequestHandler = std::function<void(std::string name, nlohmann::ordered_json args, Reply)>;

class IpcServer {
 public:
  IpcServer();
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Binds the socket (removing a stale socket file first: the caller holds the instance lock) and
  // starts serving on the process's serving thread, which every server shares. Handlers run there
  // and must not block: the requests of one connection reach them one at a time in the order they
  // were written. A request line of 64 KiB or more is parsed and handed over on the runtime's
  // threads instead, while that connection's next requests wait for it and other connections go
  // on (host requests are served one at a time wherever they run).
  Result<void> start(IpcServerOptions opts, InvokeHandler on_invoke, HostRequestHandler on_host);
  // Stops calling the handlers (waiting for calls in progress), closes every connection and
  // removes the socket file.
  void stop();
  // Removes the socket file only (the process is about to end without stopping anything).
  void unlink_socket();

  // Sends {"event": name, "payload": payload_json} to every client. `payload_json` must be one
  // valid compact JSON text (no raw line break); events keep the order of the calls.
  void broadcast_event(std::string_view name, std::string_view payload_json);

  size_t client_count() const;
  const std::filesystem::path& socket_path() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The error text of a request line that is longer than `limit` bytes.
std::string line_too_long_text(size_t limit);

// The text of one answer line (without the line break).
std::string answer_line(const nlohmann::ordered_json& id, const Answer& result);
// The text of one event line (without the line break); the payload is given as JSON text.
std::string event_line(std::string_view name, std::string_view payload_json);

// A sockaddr_un path for `path`: itself when it fits, else "/proc/self/fd/<n>/<name>" through
// `dir_fd`, which the caller keeps open while binding or connecting.
Result<std::string> socket_address(const std::filesystem::path& path, int& dir_fd);

}  // namespace quilm::host
