// The command line of a local Codex run: the app-server with its per-run overrides. The model,
// the permission and the sandbox travel in the thread and turn requests instead.
#include <fmt/format.h>

#include <cctype>
#include <string_view>

#include "core/env.h"
#include "engine/adapters/adapters.h"
#include "engine/mcp_servers.h"
#include "engine/run_start.h"
#include "engine/shell_env.h"

namespace quilm::engine {

namespace {

// A server key the overrides can name bare: TOML's bare-key characters only.
bool bare_key(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  return true;
}

// One of our own MCP servers for the app server, as "-c" overrides. Its variables go into the app
// server's environment and are forwarded by name with "env_vars": the computer-use entry carries
// the overlay's token, and a command line is readable by every user of the machine. The app
// server passes its own environment to the agent's tools as well, so a variable that would change
// a value the agent already gets (from the command or from ours) refuses the run instead.
Result<void> mount_own_server(EngineCommand& c, const McpServerSpec& server) {
  if (!bare_key(server.name)) return fail(fmt::format("invalid MCP server name `{}` for codex", server.name));
  std::string args;
  for (const auto& a : server.args) {
    if (!args.empty()) args += ", ";
    args += json_quote(a);
  }
  std::string names;
  for (const auto& [k, v] : server.env) {
    if (!shell_env::is_env_var_name(k))
      return fail(fmt::format("MCP server {}: invalid environment variable name `{}`", server.name, k));
    const auto set_here = c.env_change(k);
    const auto inherited = env::get(k);
    if ((set_here && *set_here != v) || (!set_here && inherited && *inherited != v))
      return fail(fmt::format(
          "MCP server {} needs {} set to its own value, which would change the value codex itself gets",
          server.name, k));
    if (!names.empty()) names += ", ";
    names += json_quote(k);
  }
  for (const auto& [k, v] : server.env) c.set_env(k, v);
  c.args.emplace_back("-c");
  c.args.push_back(fmt::format("mcp_servers.{}.command={}", server.name, json_quote(server.command)));
  c.args.emplace_back("-c");
  c.args.push_back(fmt::format("mcp_servers.{}.args=[{}]", server.name, args));
  if (!names.empty()) {
    c.args.emplace_back("-c");
    c.args.push_back(fmt::format("mcp_servers.{}.env_vars=[{}]", server.name, names));
  }
  return {};
}

}  // namespace

Result<EngineCommand> CodexEngine::build_session_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);
  // A run that asks for the computer-use or memory server must not start without it.
  std::vector<McpServerSpec> own;
  if (spec.computer_use)
    own.push_back(QTRY(describe_server(services().computer_use_server, kComputerUseServerNotInBuild)));
  if (spec.memory_bot) {
    McpServerSpec memory = QTRY(describe_server(services().memory_server, kMemoryServerNotInBuild));
    // Bound on its command line: the bot id is no secret, and an environment entry would need the
    // agent to pass it on.
    memory.args.emplace_back("--bot-id");
    memory.args.push_back(*spec.memory_bot);
    own.push_back(std::move(memory));
  }
  // The servers' overrides stand before the subcommand, as options of the codex program itself.
  for (const auto& server : own) QTRY_VOID(mount_own_server(c, server));
  c.args.emplace_back("app-server");
  c.args.emplace_back("--enable");
  c.args.emplace_back("default_mode_request_user_input");
  if (spec.service_tier) {
    if (*spec.service_tier != "default" && *spec.service_tier != "priority")
      return fail("Invalid Codex service tier");
    c.args.emplace_back("-c");
    c.args.push_back(fmt::format("service_tier=\"{}\"", *spec.service_tier));
  }
  // Read as TOML: quoted, an effort cannot reach other keys or change the value's type.
  if (spec.effort) {
    c.args.emplace_back("-c");
    c.args.push_back("model_reasoning_effort=" + json_quote(*spec.effort));
  }
  c.keep_stdin_open = true;
  return c;
}

}  // namespace quilm::engine
