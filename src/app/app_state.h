// AppState: the process-wide state every command and task reaches through the host's managed-state
// registry. Built once by the setup hook and kept until the process ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/fwd.h"
#include "engine/adapters/fwd.h"
#include "engine/adapters/opencode/server_state.h"
#include "engine/fwd.h"
#include "git/worktree.h"
#include "platform/fwd.h"
#include "settings/fwd.h"
#include "workspace/fwd.h"

// Filled in by the subsystems that own them; empty (null) in a build without those subsystems.
namespace quilm::web {
struct WebAccessSlots;
}
namespace quilm::relay {
struct RelayStatus;
}

namespace quilm::app {

// The OpenCode engine's background server, shared by its runs (its parts, each behind its own
// mutex, are the engine's server state), with a slot for a reader of its event stream.
struct BackgroundChild : engine::opencode_server::OpencodeServerState {
  // The reader of the server's event stream; dropping it lets the reader go.
  void set_event_task(std::shared_ptr<void> task);
  void drop_event_task();
  bool has_event_task() const;

 private:
  mutable std::mutex event_task_mu_;
  std::shared_ptr<void> event_task_;
};

struct AppState {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<event_sink::EventSink> engine_events;
  std::shared_ptr<event_sink::EventSink> terminal_events;
  std::shared_ptr<event_sink::EventSink> plugin_agent_events;
  std::shared_ptr<event_sink::EventSink> mission_agent_events;
  std::shared_ptr<event_sink::EventHub> event_hub;
  std::shared_ptr<terminal::Terminals> terminals;  // also a managed state of its own
  std::shared_ptr<engine::RunRegistry> engine_runs;
  // At most one DSH host process that this application started (engine/adapters/dsh/host.h).
  std::shared_ptr<dsh_host::DshHostState> dsh_host;
  std::shared_ptr<BackgroundChild> background_child;
  std::shared_ptr<git_worktree::WorktreeCreations> worktree_creations;
  // What worktree creation reaches of later areas (the workspace row, the windows' events).
  std::shared_ptr<git_worktree::WorktreeServices> worktree_services;
  std::shared_ptr<web::WebAccessSlots> web_access;
  std::shared_ptr<relay::RelayStatus> relay_status;
};

}  // namespace quilm::app
