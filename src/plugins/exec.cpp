/*
 * Runs programs on behalf of plugins: plugin_exec_run waits for the child and returns its exit
 * code and output, while plugin_exec_spawn starts it, discards its output and returns. Both build
 * their options through command_for, which checks environment names, the plugin's state, the exec
 * grant and the program lookup in that order, so a refusal comes before a process exists. The
 * lifecycle then decides whether a spawned child is registered under the plugin or detached from
 * the application.
 */
#include "plugins/exec.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/resolve.h"
#include "platform/process.h"
#include "plugins/caps.h"
#include "plugins/fsutil.h"
#include "plugins/manifest.h"

namespace quilm::plugin_caps {

namespace {

// In bytes, 64 * 1024, and applied to stdout and stderr separately, so one run can return up to
// twice this much raw output.
constexpr std::size_t kOutputCap = 65536;

// The application's environment with the plugin's entries on top and PATH made of the plugin's own
// PATH folders first, then the application's search path.
std::map<std::string, std::string> child_env(const std::optional<std::map<std::string, std::string>>& extra) {
  auto vars = env::snapshot();
  std::optional<std::string> path;
  if (extra) {
    for (const auto& [k, v] : *extra) vars[k] = v;
    path = env_path_value(*extra);
  }
  // This must come after the loop, which may have copied the plugin's raw PATH into vars. Left
  // like that, a plugin PATH of "/p/bin" would hide the application's own folders from the child.
  vars["PATH"] = engine::resolve::merge_search_path(path);
  return vars;
}

Result<platform::SpawnOptions> command_for(std::string_view plugin_id, const std::string& bin,
                                           std::vector<std::string> args,
                                           const std::optional<std::map<std::string, std::string>>& env) {
  if (env)
    for (const auto& [name, value] : *env) QTRY_VOID(check_env_entry(plugin_id, bin, name));
  auto permissions = QTRY(require_active_plugin(plugin_id));
  const auto program = QTRY(resolve_exec_binary(plugin_id, bin, permissions));
  const auto command = engine::resolve::command_for_program(program);
  platform::SpawnOptions o;
  // The resolved command can bring leading arguments of its own, and the caller's follow them:
  // program "P" with "x" and caller arguments "y", "z" gives "P", "x", "y", "z".
  o.argv.push_back(command.program);
  o.argv.insert(o.argv.end(), command.args.begin(), command.args.end());
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  o.program = command.program;
  o.env = child_env(env);
  // A child that reads its input gets end of file at once instead of waiting for data that nobody
  // sends.
  o.in = platform::Stdio::null();
  return o;
}

// The cut is made on raw bytes before decoding, so it can fall inside a multi-byte character; the
// lossy conversion copes with the broken rest.
std::string output_text(const std::string& bytes) {
  return text::from_utf8_lossy(std::string_view(bytes).substr(0, std::min(bytes.size(), kOutputCap)));
}

}  // namespace

Result<std::string> resolve_exec_binary(std::string_view plugin_id, std::string_view name,
                                        const std::vector<std::string>& permissions) {
  if (!plugins::manifest::is_bare_program_name(name))
    return fail(fmt::format("{}: invalid binary name {}", plugin_id, plugins::fsutil::quoted(name)));
  const std::string grant = fmt::format("exec:{}", name);
  // The grant must match exactly, without patterns or prefixes: "exec:tool" allows "tool" but not
  // "tool2".
  if (std::find(permissions.begin(), permissions.end(), grant) == permissions.end())
    return fail(fmt::format("{}: missing exec grant exec:{}", plugin_id, name));
  auto found = engine::resolve::resolve_program(name, std::nullopt);
  if (!found) return fail(fmt::format("{}: binary not found on PATH: {}", plugin_id, name));
  return text::from_utf8_lossy(found->string());
}

Result<PluginLifecycle> parse_lifecycle(std::string_view plugin_id, const std::optional<std::string>& text) {
  // No text means detached. The comparison is exact, so "Plugin" or an empty string is an error
  // and not a default.
  if (!text || *text == "detached") return PluginLifecycle::detached;
  if (*text == "plugin") return PluginLifecycle::plugin;
  return fail(fmt::format("{}: invalid lifecycle {} (expected \"detached\" or \"plugin\")", plugin_id,
                          plugins::fsutil::quoted(*text)));
}

Result<void> check_env_entry(std::string_view plugin_id, std::string_view bin, std::string_view name) {
  // The dynamic loader's variables and GCONV_PATH choose libraries that the granted program loads:
  // an exec grant would become a grant to run any code. PATH stays allowed: the granted program is
  // resolved on the application's own search path before the plugin's entries apply.
  if (name.starts_with("LD_") || name == "GCONV_PATH")
    return fail(fmt::format("{}: environment entry {} is not allowed: it changes which code {} loads",
                            plugin_id, name, bin));
  // An environment entry is passed as "NAME=value" ended by a zero byte. A name "A=B" with value
  // "c" would reach the child as variable "A" with value "B=c".
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return fail(
        fmt::format("{}: invalid environment entry name {}", plugin_id, plugins::fsutil::quoted(name)));
  return {};
}

std::optional<std::string> env_path_value(const std::map<std::string, std::string>& env) {
  auto it = env.find("PATH");
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// Unset gives 30000 ms, 0 is raised to 1, and 600000 is lowered to 300000, so a run always has a
// finite limit.
std::uint64_t clamp_run_timeout(std::optional<std::uint64_t> timeout_ms) {
  return std::clamp<std::uint64_t>(timeout_ms.value_or(30000), 1, 300000);
}

QUILM_JSON_DEFINE(PluginExecRunResult) = {
    {"code", &R::code},
    {"stdout", &R::stdout_text},
    {"stderr", &R::stderr_text},
};

Result<PluginExecRunResult> plugin_exec_run(std::string plugin_id, std::string bin,
                                            std::vector<std::string> args,
                                            std::optional<std::map<std::string, std::string>> env,
                                            std::optional<std::uint64_t> timeout_ms) {
  auto options = QTRY(command_for(plugin_id, bin, std::move(args), env));
  const auto timeout = clamp_run_timeout(timeout_ms);
  platform::RunOptions run;
  run.cap = kOutputCap;
  run.timeout = std::chrono::milliseconds(timeout);
  // The run kills the child's whole tree at the time-out and when it fails half way.
  auto captured = platform::run_captured(std::move(options), run);
  if (!captured) return fail(fmt::format("{}: failed to start {}: {}", plugin_id, bin, captured.error()));
  // The message shows the clamped limit, not the requested one, and output captured up to then is
  // dropped. A non-zero exit code, by contrast, is no error here: it is returned in code.
  if (captured->timed_out) return fail(fmt::format("{}: {} timed out after {}ms", plugin_id, bin, timeout));
  PluginExecRunResult out;
  out.code = captured->status.code;
  out.stdout_text = output_text(captured->out.data);
  out.stderr_text = output_text(captured->err.data);
  return out;
}

Result<void> plugin_exec_spawn(std::string plugin_id, std::string bin, std::vector<std::string> args,
                               std::optional<std::map<std::string, std::string>> env,
                               std::optional<std::string> lifecycle) {
  auto options = QTRY(command_for(plugin_id, bin, std::move(args), env));
  // Parsed before the spawn, so an invalid lifecycle fails the call without leaving a program
  // running.
  const auto mode = QTRY(parse_lifecycle(plugin_id, lifecycle));
  // Nothing reads a spawned child's output, and a pipe without a reader would block the child once
  // it filled up.
  options.out = platform::Stdio::null();
  options.err = platform::Stdio::null();
  options.kill_on_drop = mode == PluginLifecycle::plugin;
  // A detached program is the user's from now on: neither the death signal nor the tree mark that
  // the application's exit sweeps for, so it outlives the application however that ends.
  options.independent = mode == PluginLifecycle::detached;
  auto child = platform::spawn(options);
  if (!child) return fail(fmt::format("{}: failed to start {}: {}", plugin_id, bin, child.error().reason));
  // Ownership leaves this function either way: the process registry takes the handle under the
  // plugin's id, or detach gives the child up.
  if (mode == PluginLifecycle::plugin) {
    register_plugin_process(plugin_id, std::move(*child));
  } else {
    child->detach();
  }
  return {};
}

}  // namespace quilm::plugin_caps
