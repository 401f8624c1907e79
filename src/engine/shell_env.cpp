/*
 * Finds environment variables that a user's login shell sets but this process may lack, and caches
 * them. login_shell picks the shell, capture_login_env runs the probe script in it, and
 * parse_probe_output reads the values from between markers in its output. The process-wide cache
 * holds values under one key, a fingerprint of engine id, models text and shell, and its lookup
 * and store functions take the cache's lock.
 */
#include "engine/shell_env.h"

#include <algorithm>
#include <filesystem>

#include "core/env.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/engine_command.h"
#include "engine/timed_child.h"

namespace quilm::engine::shell_env {

namespace stdfs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The names arrive as arguments, so none is pasted into the script text. An unset name still
// prints its two markers around an empty line. The markers must equal kStartMarker and kEndMarker,
// which the parser searches for.
constexpr std::string_view kScript =
    "\n"
    "for key in \"$@\"; do\n"
    "  printf '%s%s\\n' \"__QUILM_ENV_START__\" \"$key\"\n"
    "  value=$(/usr/bin/printenv -- \"$key\" 2>/dev/null || true)\n"
    "  printf '%s\\n' \"$value\"\n"
    "  printf '%s%s\\n' \"__QUILM_ENV_END__\" \"$key\"\n"
    "done\n";

}  // namespace

std::string_view probe_script() { return kScript; }

// /bin/bash is tried only when SHELL is unset. A SHELL that is set but unsuitable, such as
// "/usr/bin/fish" or a bare "zsh", gives none rather than the fallback.
std::optional<ShellEnvProbe> login_shell() {
  if (auto shell = env::get("SHELL")) {
    stdfs::path p(*shell);
    std::string name = p.filename().string();
    if ((name == "zsh" || name == "bash") && p.is_absolute()) return ShellEnvProbe{*shell, {}, true};
    return std::nullopt;
  }
  std::error_code ec;
  if (stdfs::exists("/bin/bash", ec)) return ShellEnvProbe{"/bin/bash", {}, true};
  return std::nullopt;
}

// Letters are ASCII only, whatever the locale: "_A1" passes, while "1A" and the empty text fail.
bool is_env_var_name(std::string_view t) {
  if (t.empty()) return false;
  if (t[0] != '_' && !is_ascii_letter(t[0])) return false;
  return std::all_of(t.begin() + 1, t.end(),
                     [](char c) { return c == '_' || is_ascii_letter(c) || is_ascii_digit(c); });
}

bool key_present(const EngineCommand& command, std::string_view name) {
  if (command.env_change(name)) return true;
  auto own = env::get(name);
  // A variable that is set but empty counts as absent.
  return own && !own->empty();
}

std::map<std::string, std::string> parse_probe_output(std::string_view output,
                                                      const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& name : names) {
    // The newline closes the name, so a search for "API" cannot stop at the marker of "API_KEY".
    // Anything start-up files print outside the markers is ignored.
    std::string start = std::string(kStartMarker) + name + "\n";
    std::string end = std::string(kEndMarker) + name + "\n";
    size_t s = output.find(start);
    if (s == std::string_view::npos) continue;
    size_t from = s + start.size();
    size_t e = output.find(end, from);
    if (e == std::string_view::npos) continue;
    std::string_view value = text::trim(output.substr(from, e - from));
    if (value.empty()) continue;
    out[name] = std::string(value);
  }
  return out;
}

runtime::Task<std::optional<std::map<std::string, std::string>>> capture_login_env(
    ShellEnvProbe request, std::vector<std::string> names, std::chrono::milliseconds timeout) {
  // One bad name fails the whole request before a shell starts. None means failure, while an empty
  // map means that nothing was asked for or found.
  if (!std::all_of(names.begin(), names.end(), [](const std::string& n) { return is_env_var_name(n); }))
    co_return std::nullopt;
  if (names.empty()) co_return std::map<std::string, std::string>{};

  TimedRun run;
  run.spawn.argv.push_back(request.shell);
  if (request.login) {
    run.spawn.argv.emplace_back("-l");
    run.spawn.argv.emplace_back("-i");
  }
  run.spawn.argv.emplace_back("-c");
  run.spawn.argv.emplace_back(kScript);
  // The first argument after the script becomes $0. Without this filler the first variable name
  // would land there and be missing from "$@".
  run.spawn.argv.emplace_back("quilm-env");
  for (const auto& n : names) run.spawn.argv.push_back(n);
  auto vars = env::snapshot();
  // The request's own variables are applied last and so win over inherited ones.
  for (const auto& [k, v] : request.env) vars[k] = v;
  run.spawn.env = std::move(vars);
  run.capture_out = true;
  run.capture_err = false;
  run.timeout = timeout;
  run.cap = 4 * 1024 * 1024;

  auto done = co_await run_timed(std::move(run));
  if (!done || !done->status.success()) co_return std::nullopt;
  co_return parse_probe_output(text::from_utf8_lossy(done->out), names);
}

// A 64-bit FNV-1a hash, written as 16 hex digits with leading zeros.
std::string fingerprint(const std::vector<std::string_view>& texts) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto take = [&](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (std::string_view t : texts) {
    for (unsigned char c : t) take(c);
    // Closes each text with a byte that valid UTF-8 never contains, so {"ab", "c"} and {"a", "bc"}
    // feed different bytes to the hash.
    take(0xFF);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, since each step takes the lowest four bits.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

}  // namespace quilm::engine::shell_env

namespace quilm::engine {

ShellEnvCache& shell_env_cache() {
  static ShellEnvCache cache;
  return cache;
}

std::string shell_env_cache_key(std::string_view engine_id, std::string_view models_text,
                                std::string_view shell) {
  return shell_env::fingerprint({engine_id, models_text, shell});
}

std::optional<std::string> shell_env_cache_lookup(ShellEnvCache& cache, std::string_view key,
                                                  std::string_view name) {
  std::lock_guard lk(cache.mu);
  // Values stored under another key belong to a different engine, models text or shell, so they
  // count as a miss.
  if (cache.key != key) return std::nullopt;
  auto it = cache.values.find(std::string(name));
  if (it == cache.values.end()) return std::nullopt;
  return it->second;
}

void shell_env_cache_store(ShellEnvCache& cache, std::string_view key,
                           const std::map<std::string, std::string>& captured) {
  std::lock_guard lk(cache.mu);
  // Only one key is held at a time: storing under a new one drops the old values, even when
  // nothing was captured.
  if (cache.key != key) {
    cache.key = std::string(key);
    cache.values.clear();
  }
  // Added to what the key already holds: the launcher only asks the shell for the names the cache
  // lacks, so replacing the map would forget the names it did not ask for and start the shell
  // again on the next run.
  for (const auto& [name, value] : captured)
    if (!value.empty()) cache.values[name] = value;
}

}  // namespace quilm::engine
