// The session history: the index of every engine's stored sessions, its scanner, the session list
// and archive, workspaces and deletion.
//
// What the history reaches of the application comes in one `HistoryServices` value that the
// application fills at start-up: the database, the two events and the run registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "history/records.h"
#include "history/text.h"

namespace quilm::db {
class Db;
}
namespace quilm::engine {
class RunRegistry;
}

namespace quilm::history {

struct HistoryServices {
  std::shared_ptr<db::Db> db;
  // "scan://progress" with {done, total, finished}.
  std::function<void(std::uint64_t done, std::uint64_t total, bool finished)> scan_progress;
  // "sessions://changed" with null.
  std::function<void()> sessions_changed;
  // The engine core's run registry (a native transcript is not edited while a turn runs).
  std::shared_ptr<engine::RunRegistry> runs;

  void emit_progress(std::uint64_t done, std::uint64_t total, bool finished) const {
    if (scan_progress) scan_progress(done, total, finished);
  }
  void emit_sessions_changed() const {
    if (sessions_changed) sessions_changed();
  }
};

}  // namespace quilm::history
