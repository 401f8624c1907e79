// Variables that only a login shell knows.
//
// A desktop application does not inherit what the user exports in the start-up files of a login
// shell (API keys, base addresses, tool homes). Before an agent starts, the run asks the user's
// login shell for the values of the names the agent may need and that neither the prepared command
// nor our own environment provides. The shell runs a fixed script that prints each value between
// markers, so whatever the start-up files print around it does not disturb the answer.
//
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/task.h"
#include "engine/fwd.h"

namespace quilm::engine {

namespace shell_env {

inline constexpr std::string_view kStartMarker = "__QUILM_ENV_START__";
inline constexpr std::string_view kEndMarker = "__QUILM_ENV_END__";

// How to ask: the shell program, extra variables for it, and whether it starts as a login,
// interactive shell (the default request does).
struct ShellEnvProbe {
  std::string shell;
  std::vector<std::pair<std::string, std::string>> env;
  bool login = true;
};

// The user's shell when it is one whose start-up files we know how to run (bash or zsh, named by
// an absolute SHELL), else /bin/bash when SHELL is unset and that exists; otherwise none.
std::optional<ShellEnvProbe> login_shell();

// "_" or an ASCII letter, then "_", ASCII letters and digits.
bool is_env_var_name(std::string_view text);

// Whether the command's own environment changes name the variable (set or removed), or else our
// own environment has it with a non-empty value. Only the names for which this is false are
// probed.
bool key_present(const EngineCommand& command, std::string_view name);

// The script the shell runs ("$@" are the names); also used for the remote probe.
std::string_view probe_script();

// Reads the markers of the probe script out of the shell's output: the trimmed value of every name
// whose two markers are found and whose value is not blank.
std::map<std::string, std::string> parse_probe_output(std::string_view output,
                                                      const std::vector<std::string>& names);

// Asks the shell for the names' values. None when a name is not a variable name (nothing starts),
// when the shell cannot be started, fails or does not finish within `timeout`; an empty map for an
// empty list of names (nothing starts). The shell and whatever it started are killed when the
// probe times out or the awaiting task is dropped.
runtime::Task<std::optional<std::map<std::string, std::string>>> capture_login_env(
    ShellEnvProbe request, std::vector<std::string> names,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// 64-bit FNV-1a over each text's bytes followed by one 0xFF byte, as 16 lower-case hex digits (the
// key of the login-shell cache).
std::string fingerprint(const std::vector<std::string_view>& texts);

}  // namespace shell_env

// What the login shell answered, kept for the process so that a run does not start the shell for
// names it already knows. The values belong to one key (a fingerprint of the engine, its models
// file and the shell); a different key starts afresh.
struct ShellEnvCache {
  std::mutex mu;
  std::string key;
  std::map<std::string, std::string> values;
};
// The process-wide cache.
ShellEnvCache& shell_env_cache();
// The key: FNV-1a 64 over the engine id, the models file text and the shell path, each followed
// by one 0xFF byte, as 16 lower-case hexadecimal digits.
std::string shell_env_cache_key(std::string_view engine_id, std::string_view models_text,
                                std::string_view shell);
// The cached value of a name, only when the cache holds that key.
std::optional<std::string> shell_env_cache_lookup(ShellEnvCache& cache, std::string_view key,
                                                  std::string_view name);
// Keeps the captured non-empty values under the key (a new key first drops what the cache held).
void shell_env_cache_store(ShellEnvCache& cache, std::string_view key,
                           const std::map<std::string, std::string>& captured);

}  // namespace quilm::engine
