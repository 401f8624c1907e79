#include "app/setup.h"

#include <sys/stat.h>

#include "account/page_view.h"
#include "agents/agents.h"
#include "agents/prompts.h"
#include "app/app_config.h"
#include "app/app_state.h"
#include "app/computer_use/computer_use.h"
#include "app/cursor_overlay/cursor_overlay.h"
#include "app/dispatch/mcp_commands.h"
#include "app/dispatch/relay_commands.h"
#include "app/engine_services.h"
#include "app/event_hub.h"
#include "app/event_sink.h"
#include "app/history_services.h"
#include "app/pet_overlay/pet_overlay.h"
#include "app/settings_glue.h"
#include "app/tray.h"
#include "app/web_services.h"
#include "app/window_state.h"
#include "bots/migrate.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "engine/adapters/dsh.h"
#include "engine/launch.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "history/history.h"
#include "history/reader.h"
#include "history/scanner.h"
#include "mcp/templates.h"
#include "memory/agent_consolidate.h"
#include "platform/host/host.h"
#include "platform/host/timers.h"
#include "platform/webview/webviews.h"
#include "relay/relay.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/legacy_import.h"
#include "settings/metrics.h"
#include "settings/pairing_key.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "skills_hub/store.h"
#include "usage/schedule.h"
#include "web/web_access.h"
#include "workspace/terminal.h"

namespace quilm::app {
namespace stdfs = std::filesystem;

Result<std::optional<stdfs::path>> copy_bundled_cli(const std::optional<stdfs::path>& resource_dir,
                                                    const stdfs::path& app_home) {
  if (!resource_dir) return std::optional<stdfs::path>();
  const auto src = *resource_dir / "bin" / std::string(kBundledCliName);
  const auto dst = app_home / "bin" / std::string(kBundledCliName);
  std::error_code ec;
  if (!stdfs::is_regular_file(src, ec)) return std::optional<stdfs::path>();
  auto src_size = stdfs::file_size(src, ec);
  if (ec) src_size = 0;
  auto dst_size = stdfs::file_size(dst, ec);
  if (!ec && dst_size == src_size) return std::optional<stdfs::path>();

  quilm::fs::create_dirs(dst.parent_path(), ec);
  // Through a temporary file and a rename: the old copy may be running (a running executable
  // cannot be written), and a half-written program must never sit at the destination.
  auto bytes = QTRY(fs::read_file(src));
  struct stat st {};
  mode_t mode = ::stat(src.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  QTRY_VOID(fs::write_file_atomic(dst, bytes, fs::WriteOptions{.mode = mode}));
  return std::optional<stdfs::path>(dst);
}

namespace {
constexpr std::chrono::milliseconds kPairingKeyPeriod = std::chrono::seconds(600);

// Rotates the pairing key after `delay`, then every 600 seconds, for the life of the process. The
// wait is a runtime timer; the rotation itself writes settings.json, so it runs on the blocking pool.
void rotate_pairing_key_task(host::Host& host, std::chrono::milliseconds delay) {
  static host::RuntimeTimers timers;
  timers.after(delay, [&host] {
    runtime::post_blocking([&host] {
      (void)settings::rotate_pairing_key([&host] { emit_event(host, "settings://changed", nullptr); });
      rotate_pairing_key_task(host, kPairingKeyPeriod);
    });
  });
}

// The settings the DSH autostart runs with, when it runs: not switched off (unset counts as on), the
// engine enabled and its program an existing file.
std::optional<settings::AppSettings> dsh_autostart_settings() {
  auto loaded = settings::load_settings();
  settings::AppSettings s = loaded ? std::move(*loaded) : settings::AppSettings{};
  if (!s.dshAutoStart.value_or(true)) return std::nullopt;
  if (!config::ensure_engine_enabled("dsh")) return std::nullopt;
  const stdfs::path program = dsh_host::resolve_dsh_binary(s);
  std::error_code ec;
  if (!program.is_absolute() || !stdfs::is_regular_file(program, ec)) return std::nullopt;
  return s;
}

// The start-up task of the DSH host; a failure is only logged.
runtime::Task<void> dsh_autostart(std::shared_ptr<dsh_host::DshHostState> host) {
  auto s = co_await runtime::on_blocking(dsh_autostart_settings);
  if (!s) co_return;
  if (auto r = co_await dsh_host::spawn_host(*host, std::move(*s)); !r)
    log::info("dsh", "autostart failed: {}", r.error());
}

// The skill store's one-time preinstall; every failure is only a later retry.
runtime::Task<void> skill_store_preinstall() {
  auto job = [] { skills_hub::skillhub::preinstall(); };
  co_await runtime::on_blocking(job);
}

void copy_shipped_cli(host::Host& host) {
  auto r = copy_bundled_cli(host.resource_dir(), paths::app_home());
  if (!r)
    log::line("bundled-cli", fmt::format("copy failed: {}", r.error()));
  else if (*r)
    log::line("bundled-cli", fmt::format("{} ready at {}", kBundledCliName, (*r)->string()));
}
}  // namespace

std::shared_ptr<AppState> manage_app_state(host::Host& host, std::shared_ptr<db::Db> db) {
  // The hub, with the application's web views as its first member, and the four sinks on it.
  auto hub = event_sink::new_hub(event_sink::app_emitter(host));
  auto state = std::make_shared<AppState>();
  state->db = std::move(db);
  state->engine_events = event_sink::new_engine_sink(hub);
  state->terminal_events = event_sink::new_sink(hub, "terminal://output");
  state->plugin_agent_events = event_sink::new_sink(hub, "plugin-agent://event");
  state->mission_agent_events = event_sink::new_sink(hub, "mission-agent://event");
  state->event_hub = hub;

  // The empty slots and maps, then AppState itself.
  // Terminal output reaches the front end and web-access clients only through the terminal sink.
  state->terminals = std::make_shared<terminal::Terminals>(
      [sink = state->terminal_events](const terminal::TerminalOutput& out) {
        event_sink::push(sink, Json(out));
      });
  state->engine_runs = engine::RunRegistry::create();
  state->dsh_host = std::make_shared<dsh_host::DshHostState>();
  state->background_child = std::make_shared<BackgroundChild>();
  state->worktree_creations = std::make_shared<git_worktree::WorktreeCreations>();
  auto worktree_services = std::make_shared<git_worktree::WorktreeServices>();
  worktree_services->emit = [&host](std::string_view event, const Json& payload) {
    host.emit(event, payload);
  };
  state->worktree_services = worktree_services;
  // Usage scans announce their progress and new data through the hub from now on; before this
  // they store their results and send nothing.
  usage_stats::remember_app_handle(usage_stats::Events{
      [&host](std::string_view event, const Json& payload) { emit_event(host, event, payload); }});
  // The web access server's section, over the hub and the database.
  state->web_access = make_web_access(host, *state);
  state->relay_status = std::make_shared<relay::RelayStatus>();
  host.manage<web::WebAccessSlots>(state->web_access);
  host.manage<AppState>(state);
  host.manage<terminal::Terminals>(state->terminals);
  // Browser tabs: the registry of child web views, with a headless browser started at the first tab
  // (its sandbox kept). Its pages reach the application's own schemes as the windows' pages do.
  host.manage<webview::WebViews>(std::make_shared<webview::WebViews>(webview::Options{
      .profile_dir = paths::app_home() / "browser-profile",
      .has_scheme = [&host](const std::string& scheme) { return host.schemes().has(scheme); },
      .serve_scheme =
          [&host](host::SchemeRequest req, host::SchemeResponder respond) {
            host.schemes().handle(std::move(req), std::move(respond));
          }}));
  // The engine commands take the engine core's services: the registry above, run sinks over the
  // three run channels, and everything the engine calls out through (src/app/engine_services.cpp).
  host.manage<engine::EngineServices>(make_engine_services(*state));
  auto history_services = make_history_services(*state);
  host.manage<history::HistoryServices>(history_services);
  // A new worktree becomes a workspace row of the session history (git comes before history, so it
  // reaches it through this slot), and its sessions are looked for at once.
  worktree_services->upsert_workspace = [history_services](const std::string& path, const Json& metadata,
                                                           const std::string& kind,
                                                           const std::string& parent_id) -> Result<void> {
    QTRY(history::reader::register_workspace(*history_services, path, metadata, kind, parent_id));
    return {};
  };
  return state;
}

Result<void> setup_app(host::Host& host) {
  // The database; nothing works without it.
  auto db = db::open_app_db();
  if (!db)
    return fail(fmt::format("failed to open app db {}: {}", paths::app_db_path().string(), db.error()));

  // The staging folders of runs that an earlier process did not end.
  engine::sweep_staging_dirs();

  // The shipped agent CLI.
  copy_shipped_cli(host);

  // One-time imports (workspaces, workspace groups, legacy agents, prompts) and the MCP
  // provisioning; each failure is only logged, so that a damaged legacy file never keeps the
  // application from starting.
  if (auto r = db::import_legacy_workspaces(**db); !r)
    log::line("db", fmt::format("legacy workspace import failed: {}", r.error()));
  if (auto r = db::import_legacy_groups(**db, db::default_legacy_group_sources(), settings::settings_mutex(),
                                        [](const std::filesystem::path& p, std::string_view bytes) {
                                          return settings::write_file_atomic(p, bytes);
                                        });
      !r)
    log::line("settings", fmt::format("legacy workspace group import failed: {}", r.error()));
  // Agents of earlier versions become bots, before anything can list bots.
  if (auto r = bots::import_legacy_agents(**db); !r)
    log::line("bots", fmt::format("legacy agent import failed: {}", r.error()));
  if (auto r = bots::migrate_agents_json(**db); !r)
    log::line("bots", fmt::format("agent→bot migration failed: {}", r.error()));
  else if (*r > 0)
    log::line("bots", fmt::format("migrated {} agent(s) to bots", *r));
  if (auto r = prompts::import_legacy_prompts(**db); !r)
    log::line("prompts", fmt::format("legacy prompt import failed: {}", r.error()));
  // The MCP placeholder purge, then the built-in hosted servers of this build.
  {
    if (auto r = mcp::templates::remove_stale_placeholder(); !r) {
      log::line("mcp", fmt::format("qichacha placeholder purge failed: {}", r.error()));
    } else if (*r) {
      log::line("mcp", "removed stale placeholder 'qichacha' entry from user config");
    }
    if (auto r = mcp::templates::provision_builtin_servers(hosted_mcp_endpoints()); !r) {
      log::line("mcp", fmt::format("built-in Orvane MCP provisioning failed: {}", r.error()));
    } else if (*r) {
      log::line("mcp", "provisioned/restored built-in Orvane MCP servers (orvane-aigc, orvane-oa)");
    }
  }

  // The database as a managed state of its own.
  host.manage<db::Db>(*db);

  // The hub, the sinks, the empty slots and AppState itself, and the engine's services; then the
  // "settings://changed" route and the config store with its provider-file sync.
  manage_app_state(host, *db);
  settings_glue::install(host);
  host.manage<config::ConfigStore>(
      std::make_shared<config::ConfigStore>(provider_files::provider_file_sync()));

  // The cursor overlay; computer use works without it.
  if (auto r = cu_overlay::init(host); !r)
    log::line("cu-overlay", fmt::format("init failed (overlay disabled): {}", r.error()));
  // The analytics page view, 3 s from now; with no service configured nothing is scheduled.
  {
    const Deployment d = deployment();
    analytics::send_page_view(host, event_sink::default_timers(),
                              {d.analytics_service_origin, d.analytics_webview_origin});
  }

  // The diagnostics sampler; its state is required.
  auto metrics_state = metrics::start_at_startup(metrics::MetricsOptions{metrics::preference_path()});
  if (!metrics_state) return fail(metrics_state.error());
  host.manage<metrics::MetricsState>(std::shared_ptr<metrics::MetricsState>(std::move(*metrics_state)));

  // The pairing key: rotated now and every 600 seconds.
  rotate_pairing_key_task(host, std::chrono::milliseconds(0));
  // The background starts: the DSH host (when its setting and the engine allow it), the skill
  // store's one-time preinstall and the first history scan.
  if (auto state = host.state<AppState>()) runtime::spawn(dsh_autostart(state->dsh_host));
  // The web access server, when it is to start with the application.
  if (auto state = host.state<AppState>()) web_access_autostart_task(state->web_access);
  // The relay, when it is to start by itself and an address and key are stored.
  dispatch::relay_commands::relay_autostart_task(host);
  runtime::spawn(skill_store_preinstall());
  if (auto history = host.state<history::HistoryServices>()) history::scanner::request_rescan(*history);

  // The main window, where the user left it.
  QTRY_VOID(window_state::open_main_window(host));
  // The tray.
  QTRY_VOID(tray::build_tray(host));
  // The pet overlay, shown when the settings enable a pet.
  pet_overlay::init(host);
  // The background consolidation of agent memory (once per process).
  memory::agent_consolidate::start_background();
  return {};
}

}  // namespace quilm::app
