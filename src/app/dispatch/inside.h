// The commands that the dispatcher answers itself: no other module owns their work.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quilm::app::dispatch::inside {

// What computer use needs of the desktop's permissions. Linux asks for none: screenshots and input
// go through the X server the session already has.
struct PermissionStatus {
  bool accessibility = true;
  bool screen_recording = true;
  bool os_permissions_required = false;
};
QUILM_JSON_RECORD(PermissionStatus);

// The analytics switch of the settings: unset counts as on. The setter takes the settings lock around
// its load and save and stores true or false, never unset; a save that only warns still stored the
// value, but its warning is the answer.
Result<bool> analytics_enabled_get();
Result<void> analytics_enabled_set(bool enabled);

PermissionStatus computer_use_permission_status();

// Whether a phone is connected through the relay right now.
bool remote_control_active();

}  // namespace quilm::app::dispatch::inside
