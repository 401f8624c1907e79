// The Claude launch: the command line, the gateway environment and the first standard-input
// message of one run, and the private files that carry its MCP servers.

#include <algorithm>
#include <set>

#include "core/env.h"
#include "core/text.h"
#include "engine/adapters/api/turn.h"
#include "engine/adapters/claude/claude.h"
#include "engine/images.h"
#include "engine/launch/lazy_mcp.h"
#include "engine/launch/staging.h"
#include "engine/run_start.h"
#include "engine/stream/staging.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace claude {
namespace {

// Both texts are returned as the launch failure: this one when the gateway access holds no key,
// the next when neither the user's environment nor that access gives a base address.
constexpr std::string_view kNotSignedIn =
    "尚未登录Orvane账号：请到「设置 → Orvane账号」登录后使用（CLI 将自动使用您的账号密钥调用Orvane聚合网关）";
constexpr std::string_view kNoGateway = "Orvane聚合网关地址未配置：请在设置中填写 gatewayBaseUrl";

// The modes handed to the base engine. ClaudeEngine::build_cli_command tests for bypass, manual
// and plan by name and treats whatever is left as auto, so a mode added here without a branch
// there would run with edits accepted.
const std::vector<std::string> kClaudePermissions = {"auto", "manual", "plan", "bypass"};
// Refused by name in a constrained run unless the constraint lists them: with {"Read", "Bash"} the
// refused ones are Edit, Write, NotebookEdit and Task.
constexpr std::string_view kGuardedTools[] = {"Bash", "Edit", "Write", "NotebookEdit", "Task"};

void push_all(std::vector<std::string>& args, std::initializer_list<std::string_view> items) {
  for (std::string_view a : items) args.emplace_back(a);
}

}  // namespace

// Directories are compared as text once trimmed, with no path normalisation, so "/a" and "/a/"
// count as two. With the workspace "/w" and the extras " /a ", "/w", "/a", the command gains a
// single "--add-dir /a".
void add_extra_dirs(const RunSpec& spec, EngineCommand& c) {
  std::set<std::string> seen;
  const std::string workspace = spec.cwd.string();
  for (const auto& dir : spec.extra_dirs) {
    std::string root(text::trim(dir.string()));
    // The insert comes last in the chain so that blanks and the workspace never enter the set. It
    // stores a copy, which leaves `root` free to be moved into the arguments below.
    if (root.empty() || root == workspace || !seen.insert(root).second) continue;
    c.args.push_back("--add-dir");
    c.args.push_back(std::move(root));
  }
}

// The last step of both launches. On failure the caller gets an error and no command, and with it
// would go the list of staged files; they are therefore removed here, before the error is
// returned.
Result<EngineCommand> with_first_message(const RunSpec& spec, EngineCommand c, bool keep_stdin_open) {
  auto message = images::user_message_with_images(spec.prompt, spec.image_paths, spec.cwd.string());
  if (!message) {
    remove_staging_paths(c.staging_paths);
    return fail(std::move(message).error());
  }
  c.stdin_text = std::move(*message);
  c.keep_stdin_open = keep_stdin_open;
  return c;
}

// The views point at literals, so they stay valid after the call. An effort outside the four
// steps, such as "low", gives none, and the caller then sets no token budget.
std::optional<std::string_view> thinking_tokens(std::string_view effort) {
  if (effort == "medium") return "16384";
  if (effort == "high") return "65536";
  if (effort == "xhigh") return "131072";
  if (effort == "max" || effort == "ultra") return "262144";
  return std::nullopt;
}

// The server's name is not part of the entry: the callers use it as the key under which they store
// this object. An empty environment leaves "env" out altogether.
Json mcp_server_json(const McpServerSpec& spec) {
  Json e = Json::object();
  e["command"] = spec.command;
  e["args"] = spec.args;
  if (!spec.env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : spec.env) env[k] = v;
    e["env"] = std::move(env);
  }
  return e;
}

// With neither feature asked for the list is empty, which the callers take as "write no config
// file". A server that cannot be described fails the whole launch instead of being left out.
Result<std::vector<McpServerSpec>> run_mcp_servers(const RunSpec& spec, const EngineServices& services) {
  std::vector<McpServerSpec> out;
  if (spec.computer_use)
    out.push_back(QTRY(describe_server(services.computer_use_server, kComputerUseServerNotInBuild)));
  if (spec.memory_bot) {
    McpServerSpec memory = QTRY(describe_server(services.memory_server, kMemoryServerNotInBuild));
    // The server serves one bot, the run's, bound on its command line as for Codex: the entry
    // then means the same whoever starts it.
    memory.args.emplace_back("--bot-id");
    memory.args.push_back(*spec.memory_bot);
    out.push_back(std::move(memory));
  }
  return out;
}

// `servers` is the finished map from name to entry; this wraps it in the "mcpServers" document and
// passes the file's path as an argument, so the environment values stay off the command line.
Result<void> stage_mcp_config(const stdfs::path& dir, const Json& servers, EngineCommand& command) {
  Json doc = Json::object();
  doc["mcpServers"] = servers;
  std::string text;
  // dump() throws on a string that is not valid UTF-8, which a path or an environment value can
  // hold. The catch turns that into an ordinary failed result.
  try {
    text = doc.dump();
  } catch (const std::exception&) {
    return fail("serialize MCP config: not valid UTF-8");
  }
  stdfs::path file = QTRY(launch::write_private_json(dir, "mcp", text, {"MCP config", "MCP config"}));
  // Noted on the command as soon as the file exists, since cleanup works from this list.
  command.staging_paths.push_back(file);
  command.args.push_back("--mcp-config");
  command.args.push_back(file.string());
  return {};
}

// Both engines come through here and differ only in the folder name. No servers means no file and
// no argument, so the command stays as it was.
Result<void> attach_on_demand(EngineCommand& command, const std::vector<McpMount>& servers,
                              std::string_view staging_folder) {
  if (servers.empty()) return {};
  std::vector<launch::McpLaunchServer> wrapped;
  for (const auto& m : servers) wrapped.push_back(launch::from_mount(m));
  // The file holds the servers' environment values: 0600, gone with the run's staging.
  auto file = QTRY(launch::on_demand_config_json(wrapped, staging_folder));
  command.staging_paths.push_back(file);
  command.args.push_back("--mcp-config");
  command.args.push_back(file.string());
  return {};
}

}  // namespace claude

ClaudeEngine::ClaudeEngine()
    : ClaudeStreamEngine({"claude", true, false, Transport::never, true, true, true, true, true,
                          claude::kClaudePermissions}) {}

// The order matters for cleanup: the credentials, the address and the server descriptions can fail
// while nothing is staged yet. Once the config file is written, the first message is the one step
// left that can fail, and with_first_message removes the file itself. A new step that can fail
// belongs before the staging, or must clean up too.
Result<EngineCommand> ClaudeEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);

  // The gateway and the key: the key only ever in the child's environment.
  const openai_api::GatewayAccess access = openai_api::gateway_access();
  if (!access.api_key) return fail(std::string(claude::kNotSignedIn));
  c.set_env("ANTHROPIC_AUTH_TOKEN", *access.api_key);
  // A base address of the user's own wins; a blank one counts as none, so that the key never goes
  // to the program's built-in default host.
  const std::optional<std::string> own_base = env::get("ANTHROPIC_BASE_URL");
  if (!own_base || text::trim(*own_base).empty()) {
    if (!access.base_url) return fail(std::string(claude::kNoGateway));
    c.set_env("ANTHROPIC_BASE_URL", *access.base_url);
  }

  claude::push_all(c.args, {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                            "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio"});

  // Filled in two places, by the auto mode and by the MCP servers, and written out once both are
  // known.
  std::vector<std::string> auto_allowed;
  if (spec.tool_constraints) {
    const auto& allowed = *spec.tool_constraints;
    claude::push_all(c.args, {"--permission-mode", "plan", "--allowedTools"});
    c.args.insert(c.args.end(), allowed.begin(), allowed.end());
    c.args.push_back("--disallowedTools");
    for (std::string_view t : claude::kGuardedTools)
      if (std::find(allowed.begin(), allowed.end(), t) == allowed.end()) c.args.emplace_back(t);
  } else {
    const std::string mode = resolve_permission(spec.permission);
    if (mode == "bypass") {
      c.args.push_back("--dangerously-skip-permissions");
    } else if (mode == "manual") {
      claude::push_all(c.args, {"--permission-mode", "default"});
    } else if (mode == "plan") {
      claude::push_all(c.args, {"--permission-mode", "plan"});
    } else {
      claude::push_all(c.args, {"--permission-mode", "acceptEdits"});
      auto_allowed = {"WebSearch", "WebFetch"};
    }
  }

  const std::vector<McpServerSpec> servers = QTRY(claude::run_mcp_servers(spec, services()));
  if (!servers.empty()) {
    Json map = Json::object();
    for (const auto& s : servers) map[s.name] = claude::mcp_server_json(s);
    QTRY_VOID(claude::stage_mcp_config(launch::claude_staging_dir(), map, c));
    // A rule of the form "mcp__" plus a server name admits all of that server's tools, so the part
    // after the prefix has to equal the key the server has in the map.
    if (spec.computer_use) auto_allowed.push_back("mcp__quilm-computer");
    if (spec.memory_bot) auto_allowed.push_back("mcp__quilm-memory");
  }
  if (!auto_allowed.empty()) {
    c.args.push_back("--allowedTools");
    c.args.insert(c.args.end(), auto_allowed.begin(), auto_allowed.end());
  }

  c.add_option("--model", spec.model);
  if (spec.effort) {
    c.args.push_back("--effort");
    c.args.push_back(*spec.effort);
    c.set_env("CLAUDE_CODE_EFFORT_LEVEL", *spec.effort);
    if (auto tokens = claude::thinking_tokens(*spec.effort))
      c.set_env("MAX_THINKING_TOKENS", std::string(*tokens));
  }
  claude::add_extra_dirs(spec, c);
  c.add_option("--resume", spec.session_id);

  // Standard input stays open because "--permission-prompt-tool stdio" makes the program ask for
  // permission in its output and wait for the answer on its input.
  return claude::with_first_message(spec, std::move(c), true);
}

Result<void> ClaudeEngine::attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                             const stdfs::path&) {
  return claude::attach_on_demand(command, servers, "claude-staging");
}

}  // namespace quilm::engine
