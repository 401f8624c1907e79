#include "app/dispatch/app_commands.h"

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatch/bind.h"
#include "app/event_hub.h"
#include "app/quit.h"
#include "core/json.h"
#include "platform/host/host.h"
#include "settings/metrics.h"

namespace quilm::app::dispatch::app_commands {

std::string host_app_version() { return std::string(kVersion); }

NoAnswer norv_force_exit(const App& app) {
  if (host::Host* h = app.host) h->run_on_main_thread([h] { quit_guard::force_exit(*h); });
  return {};
}

Result<bool> performance_diagnostics_set_enabled(bool enabled, metrics::MetricsState& state,
                                                 AppState& app_state) {
  std::shared_ptr<event_sink::EventHub> hub = app_state.event_hub;
  return metrics::performance_diagnostics_set_enabled(
      state, enabled, [hub](std::string_view event, const Json& payload) {
        if (hub) event_sink::hub_emit(*hub, event, json::dump(payload));
      });
}

}  // namespace quilm::app::dispatch::app_commands
