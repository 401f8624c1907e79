/*
 * Collects what the history code needs from the application state into one struct of handles and
 * callbacks.
 */
#include "app/history_services.h"

#include "app/app_state.h"
#include "app/event_sink.h"
#include "history/history.h"
#include "workspace/open_app.h"

namespace quilm::app {

std::shared_ptr<history::HistoryServices> make_history_services(AppState& state) {
  auto services = std::make_shared<history::HistoryServices>();
  services->db = state.db;
  // Taken as it is now: a registry that make_engine_services creates later is not seen here.
  services->runs = state.engine_runs;
  // A session's transcript opens in the desktop's program for plain text.
  services->open_text_editor = open_app::open_default_text_editor;
  if (auto sink = state.engine_events) {
    // The callback owns a reference to the sink, so it keeps working if the state's sink is
    // replaced.
    services->scan_progress = [sink](std::uint64_t done, std::uint64_t total, bool finished) {
      event_sink::emit_scan_progress(*sink, {done, total, finished});
    };
    services->sessions_changed = [sink] { event_sink::emit_sessions_changed(*sink); };
  }
  return services;
}

}  // namespace quilm::app
