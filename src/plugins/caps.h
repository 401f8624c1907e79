// What a plugin may do through the host: the gate every capability call passes, the network and
// agent grants, agent run ids, workspace registration rights and the table of processes that end
// with their plugin.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/fwd.h"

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
Result<void> check_workspace_permission(std::string_view plugin_id,
                                        const std::vector<std::string>& permissions,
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

// ---- network requests ----

// The first URL of a request: http or https, a host, a grant for its host and port.
Result<void> check_url_grant(std::string_view plugin_id, const std::vector<std::string>& permissions,
                             const http::UrlParts& url);
// A redirect target: the same, and no user information in it.
Result<void> check_redirect(std::string_view plugin_id, const std::vector<std::string>& permissions,
                            const http::UrlParts& url);
// GET, POST, PUT, PATCH, DELETE or HEAD after trimming and upper-casing: "method not allowed: {}".
Result<std::string> parse_http_method(std::string_view text);
// The plugin's headers as a request's: an invalid name or a value holding CR, LF or NUL is dropped;
// of names equal but for case the later replaces the earlier.
http::Headers build_headers(const std::map<std::string, std::string>& headers);

struct NextHop {
  http::UrlParts url;
  std::string method;
  bool keep_body = true;
};
// Where a response sends the request next: 301/302/303/307/308 with a Location (valid UTF-8) that
// resolves against the current URL; nothing when the response is final.
std::optional<NextHop> next_redirect(int status, const std::optional<std::string>& location,
                                     const http::UrlParts& current, std::string_view method);
// The headers of the next hop: credentials dropped when the origin changes, the content headers
// when the body is dropped.
http::Headers redirect_headers(http::Headers headers, const http::UrlParts& from, const http::UrlParts& to,
                               bool body_kept);

struct PluginHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};
QUILM_JSON_RECORD(PluginHttpResponse);

inline constexpr std::size_t kPluginHttpBodyCap = 8u << 20;
inline constexpr std::chrono::seconds kPluginHttpLimit{30};

// The client of a plugin's outside requests: it follows no redirect itself (each hop is checked
// against the plugin's grants by its caller), takes at most `max_body_bytes` of answer and gives up
// after `timeout`.
http::ClientOptions no_redirect_client(std::chrono::milliseconds timeout, std::size_t max_body_bytes);

// One exchange and its redirects (at most ten followed), every hop checked against the grants, the
// body capped at 8 MiB, all of it within `limit`: "{}: request timed out" past it.
Result<PluginHttpResponse> http_request(std::string_view plugin_id,
                                        const std::vector<std::string>& permissions, std::string method,
                                        const http::UrlParts& url, http::Headers headers,
                                        std::optional<std::string> body,
                                        std::chrono::milliseconds limit = kPluginHttpLimit);

// `plugin_http_request`. Blocking: the dispatcher runs it on the blocking pool.
Result<PluginHttpResponse> plugin_http_request(std::string plugin_id, std::string method, std::string url,
                                               std::optional<std::map<std::string, std::string>> headers,
                                               std::optional<std::string> body);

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
