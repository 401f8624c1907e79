#include "app/quit.h"

#include <thread>

#include "app/app_state.h"
#include "app/computer_use/computer_use.h"
#include "app/cursor_overlay/cursor_overlay.h"
#include "app/pet_overlay/pet_overlay.h"
#include "app/window_state.h"
#include "core/log.h"
#include "engine/adapters/dsh.h"
#include "engine/registry.h"
#include "git/worktree.h"
#include "platform/host/host.h"
#include "platform/process.h"
#include "platform/webview/webviews.h"
#include "plugins/caps.h"
#include "settings/db.h"
#include "settings/metrics.h"
#include "web/web_access.h"
#include "workspace/clipboard.h"
#include "workspace/terminal.h"

namespace quilm::quit_guard {

void force_exit(host::Host& host, int code) {
  std::thread([&host, code] {
    std::this_thread::sleep_for(kWatchdog);
    host.end_process(code);
  }).detach();
  if (auto state = host.state<app::AppState>()) teardown(host, *state);
  window_state::flush_now();
  close_database(host);
  host.end_process(code);
}

void restart(host::Host& host) {
  std::thread([&host] {
    std::this_thread::sleep_for(kWatchdog);
    host.exec_self();
  }).detach();
  if (auto state = host.state<app::AppState>()) teardown(host, *state);
  window_state::flush_now();
  close_database(host);
  host.exec_self();
}

void on_quit_signal(host::Host& host, int sig) {
  const int code = 128 + sig;
  // The main thread may be busy for a while; the watchdog holds either way.
  std::thread([&host, code] {
    std::this_thread::sleep_for(kWatchdog);
    host.end_process(code);
  }).detach();
  host.run_on_main_thread([&host, code] { force_exit(host, code); });
}

void close_database(host::Host& host) {
  auto db = host.state<db::Db>();
  if (!db) return;
  if (auto r = db->close_for_exit(); !r)
    log::line("db", fmt::format("closing the database failed: {}", r.error()));
}

void teardown(host::Host& host, app::AppState& state) {
  if (state.engine_runs) state.engine_runs->kill_all_runs();
  // Only the DSH host this application started; one another program runs is left alone.
  if (state.dsh_host) (void)dsh_host::stop_managed_host(*state.dsh_host);
  if (state.background_child) kill_background_child(*state.background_child);
  plugin_caps::kill_all_plugin_processes();
  // Pull-request previews stop waiting for a slow `gh`; what is still running of it ends here.
  git_worktree::end_pending_gh();
  // Files copied to the system clipboard would go with our X connection: a clipboard manager, when
  // one runs, keeps them (it answers at once; the wait is for one that does not).
  clipboard::save_for_after_quit(kClipboardSavePatience);
  // Every terminal's shell and the jobs started in it; this waits (at most two seconds) for them.
  if (state.terminals) terminal::close_all_sessions(*state.terminals);
  // The browser behind the browser tabs, with every process it started.
  if (auto views = host.state<webview::WebViews>()) views->shutdown();
  computer_use::deactivate(host);
  cu_overlay::hide_overlay();
  // The web access server stops accepting and its sessions end.
  if (state.web_access) {
    std::shared_ptr<web::WebServerHandle> server;
    {
      std::lock_guard lk(state.web_access->slot_mu);
      server = std::move(state.web_access->server);
    }
    if (server) web::signal_shutdown(*state.web_access, server);
  }
}

void kill_background_child(app::BackgroundChild& slot) {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lk(slot.child_mu);
    child.swap(slot.child);
  }
  if (child) {
    // The server's own children (tools it started) go with it.
    if (child->pid() > 0) (void)platform::tree_kill(child->pid());
    (void)child->kill();
    child.reset();
  }
  {
    std::lock_guard lk(slot.job_mu);
    slot.job.reset();
  }
  slot.drop_event_task();
  std::lock_guard lk(slot.base_url_mu);
  slot.base_url.reset();
}

}  // namespace quilm::quit_guard

namespace quilm::app {

void on_main_window_event(host::Host& host, host::Window& window, host::WindowEvent& event) {
  if (window.label() != "main") return;
  if (event.kind == host::WindowEventKind::CloseRequested) {
    event.prevent_close();
    (void)window.hide();
  } else if (event.kind == host::WindowEventKind::Destroyed) {
    if (auto pet = host.get_window("pet-overlay")) (void)pet->destroy();
    if (auto state = host.state<AppState>()) quit_guard::teardown(host, *state);
  }
}

void on_run_event(host::Host& host, const host::RunEvent& event) {
  if (event.kind != host::RunEventKind::Exit) return;
  // The host goes away after this: the overlays' background tasks must leave it alone.
  cu_overlay::shutdown();
  pet_overlay::shutdown();
  window_state::flush_now();
  if (auto m = host.state<metrics::MetricsState>()) metrics::stop_on_exit(*m);
  quit_guard::close_database(host);
}

}  // namespace quilm::app
