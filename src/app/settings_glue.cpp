#include "app/settings_glue.h"

#include <memory>

#include "app/event_hub.h"
#include "platform/host/host.h"
#include "settings/settings.h"

namespace quilm::app::settings_glue {
namespace {

// The managed state that owns the route; the settings store holds only a weak reference to it.
struct SettingsChangedRoute {
  settings::SettingsChangedRoute send;
};

}  // namespace

void install(host::Host& host) {
  auto route = std::make_shared<SettingsChangedRoute>();
  route->send = [&host] { emit_event(host, "settings://changed", nullptr); };
  settings::set_settings_changed_route(
      std::shared_ptr<const settings::SettingsChangedRoute>(route, &route->send));
  host.manage<SettingsChangedRoute>(std::move(route));
}

}  // namespace quilm::app::settings_glue
