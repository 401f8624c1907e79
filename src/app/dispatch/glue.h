// The parts of the asynchronous commands that belong to no module of their own: the checks that start
// a plugin's agent run and the wait of the DSH host stop.
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/fwd.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/dsh.h"
#include "plugins/caps.h"
#include "settings/settings.h"

namespace quilm::app::dispatch::glue {

// ---- plugin_agent_start ----

// The run id of a plugin's agent run: "pa-{plugin}-{32 hex}" (the plugin host's rule).
using ::quilm::plugin_caps::agent_run_id;

// What a plugin's agent run starts with once the plugin and its grant have been checked.
struct PluginRunPlan {
  std::string run_id;
  std::optional<std::string> model;       // a read-only Codex run drops the requested model
  std::optional<std::string> permission;  // "plugin-read-only" for a read-only Codex run
  std::optional<std::vector<std::string>> allowed_tools;
};

// Steps after the plugin checks, in their order: the run id, the read-only tools, the model and the
// permission. The first that fails gives the answer.
Result<PluginRunPlan> plan_plugin_agent_run(std::string_view plugin_id, std::string_view engine,
                                            std::optional<std::string> model, std::optional<bool> read_only,
                                            const std::optional<std::string>& request_id);

// ---- dsh_host_stop ----

inline constexpr int kDshStopProbes = 8;
inline constexpr std::chrono::milliseconds kDshStopProbeGap{250};

// Asks the host's origin once; true when anything answered over HTTP (an error status counts), false
// when the request got no HTTP answer at all (nothing listens: the port is free).
using DshProbe = std::function<runtime::Task<bool>(const std::string& origin)>;
using Sleep = std::function<runtime::Task<void>(std::chrono::steady_clock::duration)>;

// After the application's own host (if any) has been ended: probes the origin up to 8 times, 250 ms
// apart, until nothing answers any more. Fails with the text that tells whether the host that still
// answers was ours (`ended_own_host`) or someone else's.
runtime::Task<Result<void>> wait_for_dsh_port(int port, std::string origin, bool ended_own_host,
                                              DshProbe probe, Sleep sleep);

// ---- the DSH host commands ----

// `dsh_host_status`: the host's status under the current settings (the defaults when they cannot be
// read). Never fails.
runtime::Task<dsh_host::DshHostStatus> dsh_host_status(AppState& state);
// `dsh_host_start`: makes sure a host answers (adopting or starting one), then its status.
runtime::Task<Result<dsh_host::DshHostStatus>> dsh_host_start(AppState& state);
// `dsh_host_stop`: ends the host this application started, if any, then waits for the port to fall
// silent. A host some other program runs is never ended.
runtime::Task<Result<settings::OkResult>> dsh_host_stop(AppState& state);

}  // namespace quilm::app::dispatch::glue
