// The command line of a local Codex run: the app-server with its per-run overrides. The model,
// the permission and the sandbox travel in the thread and turn requests instead.
#include <fmt/format.h>

#include "engine/adapters/adapters.h"

namespace quilm::engine {

Result<EngineCommand> CodexEngine::build_session_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);
  // The computer-use and memory servers are described by parts of the application that this build
  // does not carry; a run that asks for them must not start without them.
  if (spec.computer_use) return fail("the computer-use MCP server is not available in this build");
  if (spec.memory_bot) return fail("the memory MCP server is not available in this build");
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
  c.keep_stdin_open = true;
  return c;
}

}  // namespace quilm::engine
