/*
 * Connects shell commands to the quit guard, browser, settings and metrics modules, which do the
 * actual work. The functions here move exit and restart onto the main thread, supply the callbacks
 * that announce changes, and turn what comes back into the command's answer.
 */
#include "app/dispatch/app_commands.h"

#include "app/app_state.h"
#include "app/dispatch/bind.h"
#include "app/event_hub.h"
#include "app/quit.h"
#include "core/json.h"
#include "history/history.h"
#include "history/scanner.h"
#include "platform/host/host.h"
#include "settings/metrics.h"
#include "settings/pairing_key.h"
#include "settings/settings.h"
#include "workspace/browser.h"

namespace quilm::app::dispatch::app_commands {

NoAnswer norv_force_exit(host::Host& host) {
  // The lambda keeps only a reference, so the host must still exist when the main thread runs it.
  host.run_on_main_thread([&host] { quit_guard::force_exit(host); });
  return {};
}

NoAnswer restart_app(host::Host& host) {
  host.run_on_main_thread([&host] { quit_guard::restart(host); });
  return {};
}

Result<void> browser_create(const Window& window, host::Host& host, const std::string& id,
                            const std::string& url, double x, double y, double width, double height) {
  return browser::create_browser_webview(host, window.label, id, url, x, y, width, height);
}

// The callbacks refer to `host` without owning it, so the returned effects must not outlive it.
// The rescan callback holds the history services itself, and is not set when none are registered.
settings::UpdateEffects settings_update_effects(host::Host& host) {
  settings::UpdateEffects effects;
  effects.emit_settings_changed = [&host] { host.emit("settings://changed", Json(nullptr)); };
  // A changed Codex home changes where Codex sessions are found: the index is scanned again.
  if (auto history = host.state<history::HistoryServices>())
    effects.request_rescan = [history] { history::scanner::request_rescan(*history); };
  return effects;
}

Result<void> update_app_settings(host::Host& host, settings::AppSettings incoming) {
  // A returned text becomes the command's error; no text means success.
  if (auto text = settings::apply_settings_update(settings_update_effects(host), std::move(incoming)))
    return fail(std::move(*text));
  return {};
}

Result<std::string> rotate_web_pair_key(host::Host& host) {
  // Uses emit_event, not host.emit, because web-access clients must hear of the new key too.
  return settings::rotate_web_pair_key([&host] { emit_event(host, "settings://changed", Json(nullptr)); });
}

Result<bool> performance_diagnostics_set_enabled(bool enabled, metrics::MetricsState& state,
                                                 AppState& app_state) {
  // The callback captures its own copy of the hub pointer rather than a reference to `app_state`;
  // with no hub, events are dropped.
  std::shared_ptr<event_sink::EventHub> hub = app_state.event_hub;
  return metrics::performance_diagnostics_set_enabled(
      state, enabled, [hub](std::string_view event, const Json& payload) {
        if (hub) event_sink::hub_emit(*hub, event, json::dump(payload));
      });
}

}  // namespace quilm::app::dispatch::app_commands
