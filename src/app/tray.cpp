/*
 * Puts an icon in the system tray and turns its clicks and menu choices into window or quit
 * actions. build_tray hands the host two callbacks, which lead back into on_menu_event and
 * on_icon_event. Both paths can show the main window; the quit path first asks the run registry
 * whether work is in progress.
 */
#include "app/tray.h"

#include "app/app_state.h"
#include "app/quit.h"
#include "core/log.h"
#include "engine/registry.h"
#include "platform/host/host.h"

namespace quilm::tray {

Result<void> build_tray(host::Host& host) {
  auto show = host::make_menu_item(std::string(kShowItemId), std::string(kShowItemText), true);
  auto quit = host::make_menu_item(std::string(kQuitItemId), std::string(kQuitItemText), true);
  if (!show || !quit) return fail("tray menu item");
  auto menu = host::make_menu({*show, *quit});
  if (!menu) return fail("tray menu");

  host::TrayOptions opts;
  opts.id = std::string(kTrayId);
  opts.icon = host.default_window_icon();
  opts.tooltip = std::string(kTooltip);
  opts.menu = std::move(*menu);
  opts.show_menu_on_left_click = false;
  // Both callbacks hold the host by reference, so it must outlive the tray icon.
  opts.on_menu_event = [&host](const std::string& id) { on_menu_event(host, id); };
  opts.on_icon_event = [&host](host::TrayIcon&, const host::TrayIconEvent& e) { on_icon_event(host, e); };
  if (auto r = host.add_tray_icon(std::move(opts)); !r)
    log::line("tray", fmt::format("install failed: {}", r.error()));
  return {};
}

void show_main_window(host::Host& host) {
  auto w = host.get_window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void on_menu_event(host::Host& host, const std::string& item_id) {
  if (item_id == kShowItemId) {
    show_main_window(host);
  } else if (item_id == kQuitItemId) {
    auto state = host.state<app::AppState>();
    // A missing AppState counts as having no live runs, so quitting needs no confirmation event
    // then.
    if (!state || !has_live_runs(*state)) quit_guard::force_exit(host);
    show_main_window(host);
    host.emit("app://exit-requested", nullptr);
  }
}

void on_icon_event(host::Host& host, const host::TrayIconEvent& e) {
  if (e.kind == host::TrayIconEvent::Kind::Click && e.button == host::MouseButton::Left &&
      e.state == host::ButtonState::Up)
    show_main_window(host);
}

bool has_live_runs(const app::AppState& state) {
  // An engine_runs slot that is still empty counts as no live runs.
  return state.engine_runs && state.engine_runs->active_run_count() > 0;
}

}  // namespace quilm::tray
