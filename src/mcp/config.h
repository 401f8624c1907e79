// The MCP servers of the Claude and Codex agents, read from their own files: the Claude user file
// (user servers, and per workspace a project record with local servers and switched-off names),
// the workspace's ".mcp.json" with the toggles of ".claude/settings.local.json", and Codex's
// config.toml in its home and in the workspace's ".codex" folder.
//
// Blocking file work: callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mcp/records.h"

namespace quilm::mcp::config {

// CLAUDE_CONFIG_DIR/.claude.json when the variable is set and that file exists, else
// ~/.claude.json.
std::filesystem::path claude_user_file();
std::filesystem::path codex_user_file();
std::filesystem::path claude_project_file(const std::filesystem::path& workspace);
std::filesystem::path claude_settings_local_file(const std::filesystem::path& workspace);
std::filesystem::path codex_project_file(const std::filesystem::path& workspace);

// The five kinds' entries and per-file errors, in the order claude_user, claude_local,
// claude_project, codex_user, codex_project. Never fails as a whole.
McpConfigSection claude_codex_section(const std::optional<std::string>& workspace);
std::vector<McpSourceInfo> claude_codex_sources(std::string_view engine,
                                                const std::optional<std::string>& workspace);
McpSourceInfo make_source_info(std::string_view kind, const std::filesystem::path& path);

McpResult<std::vector<McpConfigEntry>> read_claude_user_file(const std::filesystem::path& file,
                                                             std::string_view kind,
                                                             const std::optional<std::string>& workspace);

struct ProjectToggles {
  Json enabled = nullptr;   // "enabledMcpjsonServers"
  Json disabled = nullptr;  // "disabledMcpjsonServers"
  Json enable_all = false;  // "enableAllProjectMcpServers"
};
McpResult<ProjectToggles> read_project_toggles(const std::filesystem::path& settings_local);

McpResult<std::vector<McpConfigEntry>> make_entry(const Json* servers, const std::filesystem::path& file,
                                                  std::string_view kind, const std::string& version,
                                                  const ProjectToggles* toggles,
                                                  const std::vector<std::string>& disabled_names,
                                                  bool workspace_given);

McpResult<std::vector<McpConfigEntry>> read_toml_entries(const std::filesystem::path& file,
                                                         std::string_view kind);

// The workspace's record in the Claude user file's "projects" object. On Linux a key matches the
// workspace exactly, else with trailing slashes removed from both, else the canonical path of the
// workspace matched the same way. No case folding: two folders that differ in case are two
// folders here.
std::optional<std::string> project_key(const Json& projects, std::string_view workspace);
const Json* find_project(const Json& projects, std::string_view workspace);
Json* find_project(Json& projects, std::string_view workspace);
std::string normalize_project_key(std::string_view key);

std::vector<std::string> string_items(const Json* value);

// invalid_input "a workspace is required for project-scoped MCP config" when absent or empty.
McpResult<std::string> require_workspace(const std::optional<std::string>& workspace);

}  // namespace quilm::mcp::config
