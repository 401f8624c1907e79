// Host services for plugins: the permission gate of the window, model and usage services, the main
// window's state and bounds, and the metadata of a registered workspace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/host/host.h"
#include "platform/host/window.h"
#include "plugins/records.h"
#include "settings/db.h"

namespace quilm::plugin_host {

using plugins::PluginWindowBounds;

// Wall-clock milliseconds since 1970 (0 before), sub-millisecond digits dropped.
std::uint64_t now_millis();

// An installed, enabled plugin holding `permission`: "{}: plugin is not installed", "{}: plugin is
// disabled", "{}: missing permission {}". Quarantine is not looked at here.
Result<void> require_permission(std::string_view plugin_id, std::string_view permission);

// The window labelled "main": "main window is unavailable".
Result<std::shared_ptr<host::Window>> main_window(host::Host& app);

inline constexpr std::uint32_t kMinWidth = 640, kMinHeight = 480, kMaxDimension = 32768, kMinVisible = 64;
// At least 640x480, at most 32768 either way, and 64x64 physical pixels on one connected monitor.
Result<void> validate_bounds(const PluginWindowBounds& bounds, const std::vector<host::Monitor>& monitors);

struct PluginWindowSnapshot {
  PluginWindowBounds bounds;
  std::string state;  // "fullscreen", "minimized", "maximized" or "normal"
  double scale_factor = 1.0;
};
QUILM_JSON_RECORD(PluginWindowSnapshot);
Result<PluginWindowSnapshot> window_state_of(const host::Window& window);

// The commands.
Result<PluginWindowSnapshot> plugin_window_state(host::Host& app, std::string plugin_id);
Result<void> plugin_window_set_normal_bounds(host::Host& app, std::string plugin_id, PluginWindowBounds bounds);
// Synchronous: an installed, enabled, unquarantined plugin with "workspace.metadata.read"; the path
// trimmed and matched exactly.
Result<db::WorkspaceMetadata> workspace_metadata(db::Db& db, std::string plugin_id, std::string workspace_path);

}  // namespace quilm::plugin_host
