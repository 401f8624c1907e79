// The plugin commands whose bodies need the application around the plugin host: agent runs through
// the engine core, and installs that report their progress to every client.
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <optional>
#include <string>

#include "app/fwd.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/run_start.h"
#include "plugins/records.h"

namespace quilm::app::dispatch::plugin_commands {

// `plugin_agent_start`: the plugin must be installed, enabled and hold "agent"; then the run plan
// (run id, read-only tools, model, permission) and the engine core's run start, with the run's
// events on "plugin-agent://event". A refused start has started nothing.
runtime::Task<Result<engine::SendResult>> plugin_agent_start(
    engine::EngineServices& services, std::string plugin_id, std::string engine, std::string prompt,
    std::string workspace_path, std::optional<std::string> model, std::optional<std::string> provider_id,
    std::optional<std::string> session_id, std::optional<bool> read_only,
    std::optional<std::string> request_id);

// `plugin_agent_interrupt`: the same checks, then only a run id that this plugin's starts could have
// made is interrupted ("{}: run id {} not owned by this plugin").
runtime::Task<Result<bool>> plugin_agent_interrupt(engine::EngineServices& services, std::string plugin_id,
                                                   std::string run_id);

// `plugin_install_from_path`: the install with "plugin://install-progress" sent through the event hub
// at once (not batched). Blocking: the dispatcher runs it on the blocking pool.
Result<plugins::PluginInfo> plugin_install_from_path(AppState& state, std::string path);

// `plugin_install_from_marketplace`: the market's release assets checked against the index's
// digests, then the same install with source "marketplace" and the same progress events.
// Blocking: the dispatcher runs it on the blocking pool.
Result<plugins::PluginInfo> plugin_install_from_marketplace(AppState& state, std::string id);

}  // namespace quilm::app::dispatch::plugin_commands
