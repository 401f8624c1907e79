// The setup hook: runs once on the main thread when the event loop has started, before any window
// exists. Opens the database, runs the one-time chores, builds the event hub, the sinks and
// AppState, opens the main window and installs the tray.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/fwd.h"
#include "core/result.h"
#include "platform/fwd.h"
#include "settings/fwd.h"

namespace quilm::app {

// Fails (ending start-up) only when the database cannot be opened ("failed to open app db"), the
// main window cannot be created or the tray menu cannot be made.
Result<void> setup_app(host::Host& host);

// The setup hook's AppState: the event hub (the host's web views its first member), the four sinks,
// the run registry and the empty slots, over `db`; registered with the host together with the
// engine services built on it (app/engine_services.h).
std::shared_ptr<AppState> manage_app_state(host::Host& host, std::shared_ptr<db::Db> db);

// The agent CLI shipped in the resource folder's "bin" is copied into <app home>/bin when the two
// files differ in size (or the copy is missing). Returns the destination when it copied.
inline constexpr std::string_view kBundledCliName = "claude";
Result<std::optional<std::filesystem::path>> copy_bundled_cli(
    const std::optional<std::filesystem::path>& resource_dir, const std::filesystem::path& app_home);

}  // namespace quilm::app
