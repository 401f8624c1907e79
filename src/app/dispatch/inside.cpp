#include "app/dispatch/inside.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/env.h"
#include "core/fs.h"
#include "core/record.h"
#include "core/time.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "web/remote_sessions.h"

namespace quilm::app::dispatch::inside {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(PermissionStatus,                           //
                  {"accessibility", &R::accessibility},       //
                  {"screenRecording", &R::screen_recording},  //
                  {"osPermissionsRequired", &R::os_permissions_required});

Result<bool> analytics_enabled_get() {
  const settings::AppSettings s = QTRY(settings::load_settings());
  return s.analyticsEnabled.value_or(true);
}

Result<void> analytics_enabled_set(bool enabled) {
  auto lock = settings::lock_settings();
  settings::AppSettings s = QTRY(settings::load_settings());
  s.analyticsEnabled = enabled;
  const std::optional<std::string> warning = QTRY(settings::save_settings(s));
  if (warning) return fail(*warning);
  return {};
}

PermissionStatus computer_use_permission_status() { return {}; }

bool remote_control_active() { return web::REMOTE_SESSIONS.load() != 0; }

}  // namespace quilm::app::dispatch::inside
