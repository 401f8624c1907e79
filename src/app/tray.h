// The tray icon and its menu: the application lives there while the main window is hidden.
#pragma once

#include <string>
#include <string_view>

#include "app/fwd.h"
#include "core/result.h"
#include "platform/fwd.h"

namespace quilm::tray {

inline constexpr std::string_view kTrayId = "norv-main-tray";
inline constexpr std::string_view kTooltip = "Velamor（点击显示主界面）";
inline constexpr std::string_view kShowItemId = "norv-tray-show";
inline constexpr std::string_view kShowItemText = "显示主界面";
inline constexpr std::string_view kQuitItemId = "norv-tray-quit";
inline constexpr std::string_view kQuitItemText = "退出Velamor";

// Builds the tray. A menu that cannot be made is fatal ("tray menu item", "tray menu"); a tray
// icon that cannot be installed only logs "[tray] install failed: {}".
Result<void> build_tray(host::Host& host);
// Shows the window labelled "main", un-minimises it and gives it the focus (each step's failure
// is ignored).
void show_main_window(host::Host& host);
void on_menu_event(host::Host& host, const std::string& item_id);
// A left click, reported on the button's release, shows the main window; nothing else does.
void on_icon_event(host::Host& host, const host::TrayIconEvent& event);
// Whether at least one engine run is live.
bool has_live_runs(const app::AppState& state);

}  // namespace quilm::tray
