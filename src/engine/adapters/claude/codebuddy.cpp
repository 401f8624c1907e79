// The CodeBuddy launch. The program reads and writes Claude's stream-json, so its output goes
// through the Claude reader (on this adapter's own state); its command line differs in the
// permission and tool arguments, and its MCP servers go into a private settings file.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/text.h"
#include "core/text_optional.h"
#include "engine/adapters/claude/claude.h"
#include "engine/launch/staging.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace {

const std::vector<std::string> kCodebuddyPermissions = {"auto", "plan", "bypass"};
// What a tool-constrained run forbids unless the constraint names it.
constexpr std::string_view kForbiddenUnlessNamed[] = {
    "Bash", "PowerShell", "Edit", "Write", "NotebookEdit", "Task", "Agent", "Workflow", "TeamCreate"};

// The permission flags: without tool constraints the run's permission `mode` (auto also allows web
// search and fetch), with them plan mode restricted to the named tools, the rest of the tools that
// change things refused outright.
void add_permission_flags(EngineCommand& c, const std::string& mode,
                          const std::optional<std::vector<std::string>>& constraints,
                          std::vector<std::string> extra_allowed) {
  if (!constraints) {
    if (mode == "bypass") {
      c.args.push_back("-y");
    } else if (mode == "plan") {
      c.args.push_back("--permission-mode");
      c.args.push_back("plan");
    } else {
      c.args.push_back("--permission-mode");
      c.args.push_back("auto");
      extra_allowed.push_back("WebSearch");
      extra_allowed.push_back("WebFetch");
    }
    if (!extra_allowed.empty()) {
      c.args.push_back("--allowedTools");
      c.args.insert(c.args.end(), extra_allowed.begin(), extra_allowed.end());
    }
    return;
  }
  std::vector<std::string> tools = *constraints;
  tools.insert(tools.end(), extra_allowed.begin(), extra_allowed.end());
  c.args.push_back("--permission-mode");
  c.args.push_back("plan");
  c.args.push_back("--tools");
  c.args.push_back(fmt::format("{}", fmt::join(tools, ",")));
  c.args.push_back("--allowedTools");
  c.args.insert(c.args.end(), tools.begin(), tools.end());
  std::vector<std::string> forbidden;
  for (std::string_view t : kForbiddenUnlessNamed)
    if (std::find(constraints->begin(), constraints->end(), t) == constraints->end())
      forbidden.emplace_back(t);
  if (!forbidden.empty()) {
    c.args.push_back("--disallowedTools");
    c.args.insert(c.args.end(), forbidden.begin(), forbidden.end());
  }
}

}  // namespace

CodebuddyEngine::CodebuddyEngine()
    : ClaudeStreamEngine({"codebuddy", false, false, Transport::never, true, true, true, true, true,
                          kCodebuddyPermissions}) {}

Result<EngineCommand> CodebuddyEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);
  for (std::string_view a : {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                             "--verbose", "--include-partial-messages"})
    c.args.emplace_back(a);

  std::optional<std::vector<std::string>> constraints;
  if (spec.tool_constraints) {
    std::vector<std::string> names;
    for (const auto& n : *spec.tool_constraints)
      if (std::string_view t = text::trim(n); !t.empty()) names.emplace_back(t);
    if (names.empty()) return fail("tool constraints must not be empty");
    constraints = std::move(names);
  }

  std::vector<std::string> extra_allowed;
  const std::vector<McpServerSpec> servers = QTRY(claude::run_mcp_servers(spec, services()));
  if (spec.computer_use) extra_allowed.push_back("mcp__quilm-computer");
  if (spec.memory_bot) extra_allowed.push_back("mcp__quilm-memory");
  if (!servers.empty()) {
    Json map = Json::object();
    for (const auto& s : servers) map[s.name] = claude::mcp_server_json(s);
    Json doc = Json::object();
    doc["mcpServers"] = std::move(map);
    stdfs::path file = QTRY(codebuddy::prepare_private_settings(launch::codebuddy_staging_dir(), "mcp", doc));
    c.staging_paths.push_back(file);
    c.args.push_back("--mcp-config");
    c.args.push_back(file.string());
  }

  const std::string mode = constraints ? std::string() : resolve_permission(spec.permission);
  add_permission_flags(c, mode, constraints, std::move(extra_allowed));

  c.add_option("--model", text::trimmed_non_blank(spec.model));
  if (auto effort = text::trimmed_non_blank(spec.effort))
    c.add_option("--effort", *effort == "ultra" ? "max" : *effort);
  claude::add_extra_dirs(spec, c);
  c.add_option("-r", spec.session_id);

  // The program takes one message per run; its input closes after it.
  return claude::with_first_message(spec, std::move(c), false);
}

Result<void> CodebuddyEngine::attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                                const stdfs::path&) {
  return claude::attach_on_demand(command, servers, "codebuddy-staging");
}

}  // namespace quilm::engine
