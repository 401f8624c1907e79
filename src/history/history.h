// The session history: the index of every engine's stored sessions, its scanner, the session list
// and archive, workspaces and deletion.
//
// What the history reaches of the application comes in one `HistoryServices` value that the
// application fills at start-up: the database, the two events, the run registry and the desktop's
// text editor. A member added here is listed in app/service_slots.cpp, or the build fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "engine/fwd.h"
#include "history/page_cache.h"
#include "history/records.h"
#include "history/text.h"
#include "settings/fwd.h"

namespace quilm::history {

struct HistoryServices {
  std::shared_ptr<db::Db> db;
  // "scan://progress" with {done, total, finished}.
  std::function<void(std::uint64_t done, std::uint64_t total, bool finished)> scan_progress;
  // "sessions://changed" with null.
  std::function<void()> sessions_changed;
  // The engine core's run registry (a native transcript is not edited while a turn runs).
  std::shared_ptr<engine::RunRegistry> runs;
  // The parsed transcripts of the session pages (a save drops its file's entries).
  std::shared_ptr<reader::PageCache> page_cache = std::make_shared<reader::PageCache>();
  // Opens a file with the program the desktop associates with plain text; empty when the build
  // has no desktop opener.
  std::function<Result<void>(const std::string& path)> open_text_editor;

  void emit_progress(std::uint64_t done, std::uint64_t total, bool finished) const {
    if (scan_progress) scan_progress(done, total, finished);
  }
  void emit_sessions_changed() const {
    if (sessions_changed) sessions_changed();
  }
};

}  // namespace quilm::history
