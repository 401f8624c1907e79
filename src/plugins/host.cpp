/*
 * Answers plugin requests about the main window, the desktop's chat client window and registered
 * workspaces. Each command first checks the plugin's registry record and only then touches a
 * window or the database, so a refused plugin causes no side effect. The window commands share
 * require_permission, while workspace_metadata makes its own, stricter check. Bounds are tested by
 * validate_bounds before they reach the window, and the choice of the chat window is kept apart
 * from the listing of the desktop, so it works on plain data.
 */
#include "plugins/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/record.h"
#include "core/text.h"
#include "platform/x11/x11.h"
#include "plugins/registry.h"

namespace quilm::plugin_host {

QUILM_JSON_DEFINE(PluginWechatWindow) = {{"bounds", &R::bounds}, {"executable", &R::executable}};
// These keys are the JSON names of the fields; note that scale_factor travels as "scaleFactor".
QUILM_JSON_DEFINE(PluginWindowSnapshot) = {
    {"bounds", &R::bounds}, {"state", &R::state}, {"scaleFactor", &R::scale_factor}};

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<void> require_permission(std::string_view plugin_id, std::string_view permission) {
  auto record = QTRY(plugins::require_installed_plugin(plugin_id));
  if (!record.enabled) return fail(fmt::format("{}: plugin is disabled", plugin_id));
  // Permissions match as whole strings, so holding "host:workspace" does not grant
  // "host:workspace:remote".
  if (std::find(record.permissions.begin(), record.permissions.end(), permission) == record.permissions.end())
    return fail(fmt::format("{}: missing permission {}", plugin_id, permission));
  return {};
}

Result<std::shared_ptr<host::Window>> main_window(host::Host& app) {
  auto w = app.get_window("main");
  // A handle can outlive its window, so a destroyed window is answered like a missing one.
  if (!w || w->is_destroyed()) return fail("main window is unavailable");
  return w;
}

Result<void> validate_bounds(const PluginWindowBounds& b, const std::vector<host::Monitor>& monitors) {
  if (b.width < kMinWidth || b.height < kMinHeight)
    return fail(fmt::format("invalid bounds: minimum window size is {}x{}", kMinWidth, kMinHeight));
  if (b.width > kMaxDimension || b.height > kMaxDimension)
    return fail(fmt::format("invalid bounds: window dimensions may not exceed {}", kMaxDimension));
  // Widened to 64 bits so that an edge such as x + width cannot overflow for a position near the
  // 32-bit limits.
  const std::int64_t x = b.x, y = b.y, right = x + b.width, bottom = y + b.height;
  for (const auto& m : monitors) {
    const std::int64_t mx = m.x, my = m.y, mr = mx + m.width, mb = my + m.height;
    // The overlap is negative when the window and the monitor are apart. On a 1920 wide monitor at
    // 0, a 640 wide window at x = 1856 overlaps by 1920 - 1856 = 64 and passes, while x = 1857
    // leaves 63 and fails. Both axes must pass on the same monitor; parts seen on two monitors are
    // not added up.
    const auto overlap_x = std::min(mr, right) - std::max(x, mx);
    const auto overlap_y = std::min(mb, bottom) - std::max(y, my);
    if (overlap_x >= kMinVisible && overlap_y >= kMinVisible) return {};
  }
  return fail(fmt::format(
      "invalid bounds: at least {}x{}; physical pixels must remain visible on a connected monitor",
      kMinVisible, kMinVisible));
}

Result<PluginWindowSnapshot> window_state_of(const host::Window& window) {
  const auto pos = QTRY(window.outer_position());
  const auto size = QTRY(window.inner_size());
  PluginWindowSnapshot out;
  out.bounds = {pos.x, pos.y, size.width, size.height};
  // The order decides when several states hold at once: a maximized window that is then minimized
  // reports "minimized".
  if (QTRY(window.is_fullscreen()))
    out.state = "fullscreen";
  else if (QTRY(window.is_minimized()))
    out.state = "minimized";
  else if (QTRY(window.is_maximized()))
    out.state = "maximized";
  else
    out.state = "normal";
  out.scale_factor = QTRY(window.scale_factor());
  return out;
}

Result<PluginWindowSnapshot> plugin_window_state(host::Host& app, std::string plugin_id) {
  QTRY_VOID(require_permission(plugin_id, "host:window"));
  auto w = QTRY(main_window(app));
  return window_state_of(*w);
}

Result<void> plugin_window_set_normal_bounds(host::Host& app, std::string plugin_id,
                                             PluginWindowBounds bounds) {
  QTRY_VOID(require_permission(plugin_id, "host:window"));
  auto w = QTRY(main_window(app));
  if (QTRY(w->is_minimized()) || QTRY(w->is_maximized()) || QTRY(w->is_fullscreen()))
    return fail("main window must be in normal state before changing bounds");
  const auto monitors = app.monitors();
  // Without this check validate_bounds would find no monitor to overlap and blame the bounds
  // instead.
  if (monitors.empty()) return fail("no connected monitor is available");
  QTRY_VOID(validate_bounds(bounds, monitors));
  QTRY_VOID(w->set_size({bounds.width, bounds.height}));
  QTRY_VOID(w->set_position({bounds.x, bounds.y}));
  // A window manager may add or take a frame: correct once by what the first request missed.
  const auto got = QTRY(w->inner_size());
  if (got.width != bounds.width || got.height != bounds.height) {
    const auto again = [](std::uint32_t want, std::uint32_t have) -> std::uint32_t {
      // Adds the shortfall to the request: wanting 1000 and getting 980 asks for 2 * 1000 - 980 =
      // 1020. If the window came out at twice the wanted size or more, the result drops below 1
      // and the plain wanted size is asked for again.
      const std::int64_t v = 2 * static_cast<std::int64_t>(want) - have;
      return v < 1 ? want : static_cast<std::uint32_t>(std::min<std::int64_t>(v, UINT32_MAX));
    };
    QTRY_VOID(w->set_size({again(bounds.width, got.width), again(bounds.height, got.height)}));
  }
  return {};
}

Result<PluginWechatWindow> pick_wechat_window(const std::vector<WindowCandidate>& candidates) {
  std::optional<PluginWechatWindow> best;
  std::uint64_t best_area = 0;
  for (const auto& c : candidates) {
    const auto name = text::ascii_lower(c.image_name);
    const char* exe = name == "weixin.exe" ? "Weixin.exe" : name == "wechat.exe" ? "WeChat.exe" : nullptr;
    if (!exe || c.width < kMinChatWidth || c.height < kMinChatHeight) continue;
    const std::uint64_t area = std::uint64_t(c.width) * c.height;
    // With >= a later window of equal area replaces the earlier one; the area is computed in 64
    // bits because the product of two 32-bit sides may not fit in 32.
    if (!best || area >= best_area) {
      best = PluginWechatWindow{{c.x, c.y, c.width, c.height}, exe};
      best_area = area;
    }
  }
  if (!best) return fail("NotFound: no visible Weixin.exe or WeChat.exe main window was found");
  return *best;
}

Result<PluginWechatWindow> find_wechat_window() {
  auto windows = platform::x11::list_top_windows();
  if (!windows) return fail(fmt::format("failed to enumerate desktop windows: {}", windows.error()));
  std::vector<WindowCandidate> candidates;
  for (const auto& w : *windows) candidates.push_back({w.image_name, w.x, w.y, w.width, w.height});
  return pick_wechat_window(candidates);
}

Result<PluginWechatWindow> plugin_window_sample_wechat(std::string plugin_id) {
  QTRY_VOID(require_permission(plugin_id, "host:window"));
  return find_wechat_window();
}

Result<db::WorkspaceMetadata> workspace_metadata(db::Db& db, std::string plugin_id,
                                                 std::string workspace_path) {
  // Reads the record directly instead of calling require_permission, because a quarantined plugin
  // must be refused here too.
  auto record = QTRY(plugins::load_plugin_record(plugins::registry_path(), plugin_id));
  if (!record.enabled) return fail(fmt::format("{}: plugin is disabled", plugin_id));
  if (record.quarantined) return fail(fmt::format("{}: plugin is quarantined", plugin_id));
  if (std::find(record.permissions.begin(), record.permissions.end(), "workspace.metadata.read") ==
      record.permissions.end())
    return fail(fmt::format("{}: missing workspace.metadata.read permission", plugin_id));
  const std::string path(text::trim(workspace_path));
  auto found = QTRY(db.find_workspace_by_path(path));
  if (!found) return fail(fmt::format("workspace is not registered: {}", path));
  return *found;
}

}  // namespace quilm::plugin_host
