// Programs a plugin runs on the user's machine: only a bare program name that an "exec:" grant of
// the plugin names exactly, found on the application's search path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::plugin_caps {

// The full path of a granted program: "{}: invalid binary name {}", "{}: missing exec grant exec:{}",
// "{}: binary not found on PATH: {}".
Result<std::string> resolve_exec_binary(std::string_view plugin_id, std::string_view name,
                                        const std::vector<std::string>& permissions);

enum class PluginLifecycle { detached, plugin };
// Absent or "detached", or "plugin".
Result<PluginLifecycle> parse_lifecycle(std::string_view plugin_id, const std::optional<std::string>& text);

// Refuses an environment entry of a plugin's program that would change which code it loads
// ("LD_*", "GCONV_PATH"): "{plugin}: environment entry {name} is not allowed: it changes which code
// {bin} loads". A name that is empty or holds '=' or NUL is refused too.
Result<void> check_env_entry(std::string_view plugin_id, std::string_view bin, std::string_view name);

// The value of the entry named exactly "PATH".
std::optional<std::string> env_path_value(const std::map<std::string, std::string>& env);

// The time-out of a run: 30000 ms when none is given, at least 1 ms, at most 300000 ms.
std::uint64_t clamp_run_timeout(std::optional<std::uint64_t> timeout_ms);

struct PluginExecRunResult {
  std::optional<std::int32_t> code;
  std::string stdout_text;
  std::string stderr_text;
};
QUILM_JSON_RECORD(PluginExecRunResult);

// `plugin_exec_run`: runs the program to its end (or its time-out) and answers the first 64 KiB of
// each output stream. Blocking: the dispatcher runs it on the blocking pool.
Result<PluginExecRunResult> plugin_exec_run(std::string plugin_id, std::string bin,
                                            std::vector<std::string> args,
                                            std::optional<std::map<std::string, std::string>> env,
                                            std::optional<std::uint64_t> timeout_ms);

// `plugin_exec_spawn`: starts the program in the background. A "plugin" lifecycle files it under the
// plugin (it ends when the plugin is disabled, quarantined, uninstalled or the application quits); a
// detached one is left alone.
Result<void> plugin_exec_spawn(std::string plugin_id, std::string bin, std::vector<std::string> args,
                               std::optional<std::map<std::string, std::string>> env,
                               std::optional<std::string> lifecycle);

}  // namespace quilm::plugin_caps
