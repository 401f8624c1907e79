// The command line of a local Codex run: the app-server with its per-run overrides. The model,
// the permission and the sandbox travel in the thread and turn requests instead.
#include <fmt/format.h>

#include "engine/adapters/adapters.h"
#include "engine/mcp_servers.h"
#include "engine/run_start.h"

namespace quilm::engine {

namespace {

// One of our own MCP servers for the app server. Its variables go into the app server's
// environment and are forwarded by name: the computer-use entry carries the overlay's token, and
// a command line is readable by every user of the machine.
void mount_own_server(EngineCommand& c, const McpServerSpec& server) {
  std::string args;
  for (const auto& a : server.args) {
    if (!args.empty()) args += ",";
    args += json_quote(a);
  }
  // Our own names are plain tokens, usable as a bare key of the override.
  const std::string& key = server.name;
  c.args.emplace_back("-c");
  c.args.push_back(fmt::format("mcp_servers.{}.command={}", key, json_quote(server.command)));
  c.args.emplace_back("-c");
  c.args.push_back(fmt::format("mcp_servers.{}.args=[{}]", key, args));
  if (server.env.empty()) return;
  std::string names;
  for (const auto& [k, v] : server.env) {
    if (!names.empty()) names += ",";
    names += json_quote(k);
    c.set_env(k, v);
  }
  c.args.emplace_back("-c");
  c.args.push_back(fmt::format("mcp_servers.{}.env_vars=[{}]", key, names));
}

}  // namespace

Result<EngineCommand> CodexEngine::build_session_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);
  // A run that asks for the computer-use or memory server must not start without it.
  std::vector<McpServerSpec> own;
  if (spec.computer_use) own.push_back(QTRY(describe_server(services().computer_use_server, kComputerUseServerNotInBuild)));
  if (spec.memory_bot) {
    McpServerSpec memory = QTRY(describe_server(services().memory_server, kMemoryServerNotInBuild));
    // Bound on its command line: the bot id is no secret, and an environment entry would need the
    // agent to pass it on.
    memory.args.emplace_back("--bot-id");
    memory.args.push_back(*spec.memory_bot);
    own.push_back(std::move(memory));
  }
  c.args.emplace_back("app-server");
  c.args.emplace_back("--enable");
  c.args.emplace_back("default_mode_request_user_input");
  if (spec.service_tier) {
    if (*spec.service_tier != "default" && *spec.service_tier != "priority") return fail("Invalid Codex service tier");
    c.args.emplace_back("-c");
    c.args.push_back(fmt::format("service_tier=\"{}\"", *spec.service_tier));
  }
  // Read as TOML: quoted, an effort cannot reach other keys or change the value's type.
  if (spec.effort) {
    c.args.emplace_back("-c");
    c.args.push_back("model_reasoning_effort=" + json_quote(*spec.effort));
  }
  for (const auto& server : own) mount_own_server(c, server);
  c.keep_stdin_open = true;
  return c;
}

}  // namespace quilm::engine
