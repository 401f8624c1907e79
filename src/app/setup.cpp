#include "app/setup.h"

#include <sys/stat.h>

#include "app/app_state.h"
#include "app/event_hub.h"
#include "app/event_sink.h"
#include "app/tray.h"
#include "app/window_state.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "platform/host/host.h"
#include "settings/db.h"
#include "settings/legacy_import.h"
#include "settings/settings.h"
#include "settings/metrics.h"
#include "settings/paths.h"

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

  stdfs::create_directories(dst.parent_path(), ec);
  // Through a temporary file and a rename: the old copy may be running (a running executable
  // cannot be written), and a half-written program must never sit at the destination.
  auto bytes = QTRY(fs::read_file(src));
  struct stat st {};
  mode_t mode = ::stat(src.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  QTRY_VOID(fs::write_file_atomic(dst, bytes, fs::WriteOptions{.mode = mode}));
  return std::optional<stdfs::path>(dst);
}

namespace {
void copy_shipped_cli(host::Host& host) {
  auto r = copy_bundled_cli(host.resource_dir(), paths::app_home());
  if (!r)
    log::line("bundled-cli", fmt::format("copy failed: {}", r.error()));
  else if (*r)
    log::line("bundled-cli", fmt::format("{} ready at {}", kBundledCliName, (*r)->string()));
}
}  // namespace

Result<void> setup_app(host::Host& host) {
  // 1. The database; nothing works without it.
  auto db = db::open_app_db();
  if (!db) return fail("failed to open app db");

  // 2. Engine staging folders are swept by the engine core (engine::sweep_staging_dirs) once it
  //    exists.

  // 3. The shipped agent CLI.
  copy_shipped_cli(host);

  // 4.-10. One-time imports and provisioning; each failure is only logged.
  if (auto r = db::import_legacy_workspaces(**db); !r)
    log::line("db", fmt::format("legacy workspace import failed: {}", r.error()));
  if (auto r = db::import_legacy_groups(**db, db::default_legacy_group_sources(), settings::settings_mutex(),
                                        [](const std::filesystem::path& p, std::string_view bytes) {
                                          return settings::write_file_atomic(p, bytes);
                                        });
      !r)
    log::line("settings", fmt::format("legacy workspace group import failed: {}", r.error()));
  // The bot imports, the MCP placeholder purge and built-in server provisioning and the prompt
  // import run here as their subsystems arrive.

  // 11. The database as a managed state of its own.
  host.manage<db::Db>(*db);

  // 12. The hub, with the application's web views as its first member, and the four sinks on it.
  auto hub = event_sink::new_hub(event_sink::app_emitter(host));
  auto state = std::make_shared<AppState>();
  state->db = *db;
  state->engine_events = event_sink::new_engine_sink(hub);
  state->terminal_events = event_sink::new_sink(hub, "terminal://output");
  state->plugin_agent_events = event_sink::new_sink(hub, "plugin-agent://event");
  state->mission_agent_events = event_sink::new_sink(hub, "mission-agent://event");
  state->event_hub = hub;

  // 13. The empty slots and maps, then AppState itself.
  state->terminals = std::make_shared<Terminals>();
  state->dsh_host = std::make_shared<DshHostSlot>();
  state->background_child = std::make_shared<BackgroundChild>();
  state->worktree_creations = std::make_shared<WorktreeCreations>();
  host.manage<AppState>(state);

  // 14.-15. The cursor overlay and the analytics page view start here as their subsystems arrive.

  // 16. The diagnostics sampler; its state is required.
  auto metrics_state = metrics::start_at_startup(metrics::MetricsOptions{metrics::preference_path()});
  if (!metrics_state) return fail(metrics_state.error());
  host.manage<metrics::MetricsState>(std::shared_ptr<metrics::MetricsState>(std::move(*metrics_state)));

  // 17.-19. The pairing-key rotation, the first history scan and the autostart tasks start here as
  //         their subsystems arrive.

  // 20. The main window, where the user left it.
  QTRY_VOID(window_state::open_main_window(host));
  // 21. The tray.
  QTRY_VOID(tray::build_tray(host));
  // 22.-23. The pet overlay and the memory consolidation start here as their subsystems arrive.
  return {};
}

}  // namespace quilm::app
