// What a plugin may do through the host: the gate every capability call passes, the network and
// agent grants, agent run ids, workspace registration rights and the table of processes that end
// with their plugin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::platform {
class Child;
}

namespace quilm::plugin_caps {

// The permissions of an installed, enabled plugin: "{}: plugin is not installed", "{}: plugin is
// disabled", or the registry's own error. Quarantine is not looked at here.
Result<std::vector<std::string>> require_enabled_plugin(std::string_view plugin_id);

// The same for what starts something new (processes, agent runs): a plugin quarantined for
// misbehaving is also refused, "{}: plugin is quarantined", until a reinstall or enable lifts it.
// Ending what runs (kill, interrupt) stays with require_enabled_plugin.
Result<std::vector<std::string>> require_active_plugin(std::string_view plugin_id);

// The grant "agent" must be among the permissions: "{}: missing agent grant".
Result<void> require_agent_grant(std::string_view plugin_id, const std::vector<std::string>& permissions);

// The run id of a plugin's agent run: "pa-{plugin}-{32 hex}". A given request id must be exactly 32
// ASCII hexadecimal characters and is used unchanged; without one a random version-4 UUID in 32
// lower-case digits stands in. The plugin id appears with its dots written as "_" (a run id holds
// only letters, digits, "-" and "_"; plugin ids never hold "_", so no two plugins share a form).
Result<std::string> agent_run_id(std::string_view plugin_id, const std::optional<std::string>& request_id);

// Whether the run id is one that agent_run_id could have made for this plugin.
bool run_owned_by_plugin(std::string_view plugin_id, std::string_view run_id);

// "host:workspace", and "host:workspace:remote" too when the meta object has the key "wsl".
Result<void> check_workspace_permission(std::string_view plugin_id, const std::vector<std::string>& permissions,
                                        const std::optional<Json>& meta);

// ---- network grants ----

// A decimal port 1..65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text);

struct NetworkGrant {
  enum class Ports { any, single, range };
  std::string host;  // ASCII lower case
  Ports ports = Ports::any;
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  friend bool operator==(const NetworkGrant&, const NetworkGrant&) = default;
};
// "network:<host>", "network:<host>:<port>" or "network:<host>:<low>-<high>"; "network:none" and
// anything else is no grant.
std::optional<NetworkGrant> parse_network_grant(std::string_view permission);
// Whether a grant admits the host (compared without ASCII case) and the port (none: no port given).
bool network_grant_covers(const std::vector<std::string>& permissions, std::string_view host,
                          std::optional<std::uint16_t> port);

// ---- processes that end with their plugin ----

// Files a started child under the plugin, inside a job that kills what is left of it on drop.
void register_plugin_process(std::string_view plugin_id, platform::Child child);
// Ends the plugin's filed processes; the number of entries removed.
std::uint64_t kill_plugin_processes(std::string_view plugin_id);
// Ends every filed process (the forced exit).
void kill_all_plugin_processes();

struct PluginExecKillResult {
  std::uint64_t killed = 0;
};
QUILM_JSON_RECORD(PluginExecKillResult);
// `plugin_exec_kill`: needs only an installed plugin, so a disabled one can still end its processes.
Result<PluginExecKillResult> plugin_exec_kill(std::string plugin_id);

}  // namespace quilm::plugin_caps
