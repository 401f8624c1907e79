/*
 * Builds a route whose callable emits the settings change event with a null payload, then hands
 * that route to the host.
 */
#include "app/settings_glue.h"

#include <memory>

#include "app/event_hub.h"
#include "platform/host/host.h"
#include "settings/settings.h"

namespace quilm::app::settings_glue {

void install(host::Host& host) {
  auto route = std::make_shared<settings::SettingsChangedRoute>();
  route->send = [&host] { emit_event(host, "settings://changed", nullptr); };
  host.manage<settings::SettingsChangedRoute>(std::move(route));
}

}  // namespace quilm::app::settings_glue
