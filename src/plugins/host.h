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

struct PluginWechatWindow {
  PluginWindowBounds bounds;
  std::string executable;  // "Weixin.exe" or "WeChat.exe"
};
QUILM_JSON_RECORD(PluginWechatWindow);
inline constexpr std::uint32_t kMinChatWidth = 480, kMinChatHeight = 360;

// One window seen on the desktop, top of the stacking order first.
struct WindowCandidate {
  std::string image_name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
// The largest chat client window among the candidates (of equal areas the one listed later), its
// executable named as written here whatever the case of the program's name.
Result<PluginWechatWindow> pick_wechat_window(const std::vector<WindowCandidate>& candidates);
// The same on the desktop's windows: "failed to enumerate desktop windows: {}".
Result<PluginWechatWindow> find_wechat_window();

// The commands.
Result<PluginWindowSnapshot> plugin_window_state(host::Host& app, std::string plugin_id);
Result<void> plugin_window_set_normal_bounds(host::Host& app, std::string plugin_id,
                                             PluginWindowBounds bounds);
Result<PluginWechatWindow> plugin_window_sample_wechat(std::string plugin_id);
// Synchronous: an installed, enabled, unquarantined plugin with "workspace.metadata.read"; the path
// trimmed and matched exactly.
Result<db::WorkspaceMetadata> workspace_metadata(db::Db& db, std::string plugin_id,
                                                 std::string workspace_path);

}  // namespace quilm::plugin_host
