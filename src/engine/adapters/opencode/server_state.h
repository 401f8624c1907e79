// The application's one OpenCode server, shared by every OpenCode run.
//
// Kept in the application state from start-up until exit. The slot goes from empty to adopted (a
// server that already answered on the well-known port: an address, no child) or started (the
// address of our own "opencode serve" with its child, its process group and its password), and stays
// there until the forced exit, or until our server is found to have exited, which empties it so the
// next run starts a new one. Each part has its own mutex, held for one read or one write;
// the start lock is the only one held across waiting (the probe, the spawn and the health wait), so
// that concurrent runs start one server between them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fwd.h"

namespace quilm::engine::opencode_server {

struct OpencodeServerState {
  std::mutex base_url_mu;
  std::optional<std::string> base_url;  // "http://127.0.0.1:<port>" of the server in use
  std::mutex child_mu;
  std::shared_ptr<platform::Child> child;  // only a server this application started
  std::mutex job_mu;
  std::shared_ptr<platform::ProcessGroup> job;  // kills what is left of the server's tree when dropped
  // The password of a server we started (set in its environment only); none for an adopted one.
  // Guarded by child_mu.
  std::optional<std::string> password;
  std::mutex start_lock;
};

}  // namespace quilm::engine::opencode_server
