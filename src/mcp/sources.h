// The MCP configuration files of the agents other than Claude and Codex: one static table row per
// source kind (where its file is, which keys a server object uses, how its on/off switch is
// written, whether we may write it), the readers of their JSON, JSONC, TOML and YAML files, and the
// per-kind descriptor that the Claude and Codex readers and every writer consult too.
#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "mcp/records.h"

namespace quilm::mcp {

// false for "claude_local" (its servers live in the user's file), true for a kind without a
// descriptor, else whether the kind is project-scoped.
bool is_workspace_file_source(std::string_view kind);

namespace sources {

enum class EnabledStyle { Enabled, Disabled, AlwaysOn };

// The key names start as Claude and Codex write a server; a row changes the ones its agent spells
// otherwise (an empty alternative key: none).
struct McpSourceSpec {
  std::string_view command_key = "command", args_key = "args", env_key = "env", cwd_key = "cwd",
                   url_key = "url", alt_url_key, headers_key = "headers", transport_key = "type",
                   alt_transport_key;
  std::string_view kind, engine, scope, format, servers_key;
  std::string_view reason_code;  // empty: none
  EnabledStyle enabled_style = EnabledStyle::Enabled;
  bool array_command = false;
  bool writable = false;
};

// The 21 rows, in reading order.
const std::vector<McpSourceSpec>& source_table();
const McpSourceSpec* spec_for_kind(std::string_view kind);

struct McpSourceDescriptor {
  std::string kind, engine, scope;
  std::optional<std::string> readonly_reason, readonly_reason_code;
  bool writable = false;
};
// Built in for the five Claude and Codex kinds, else from the kind's row; none for other kinds.
std::optional<McpSourceDescriptor> descriptor_for_kind(std::string_view kind);
std::optional<std::string> engine_of_source(std::string_view kind);

// "none" for pi and minimax, "plugin" for dsh, "native" for the rest.
std::string support_level(std::string_view engine);

// Candidate files of a kind, preferred first; kinds that live in the workspace have none without one.
std::vector<std::filesystem::path> source_locations(std::string_view kind,
                                                    const std::optional<std::string>& workspace);
std::optional<std::filesystem::path> first_existing_file(const std::vector<std::filesystem::path>& paths);
std::optional<McpSourceInfo> source_info(const McpSourceSpec& row,
                                         const std::optional<std::string>& workspace);
std::vector<McpSourceInfo> engine_source_infos(std::string_view engine,
                                               const std::optional<std::string>& workspace);

// Reads every table source into the section (failures become its errors), then lets the OMP
// server lists override the switches of the OMP entries they name.
void engine_section(McpConfigSection& section, const std::optional<std::string>& workspace);

struct OmpServerLists {
  std::vector<std::string> disabled, enabled;
};
OmpServerLists read_omp_server_lists(const std::filesystem::path& path);

std::filesystem::path qoder_home(bool cn);
std::filesystem::path grok_home();

namespace read {

McpResult<std::vector<McpConfigEntry>> read_json_source(const McpSourceSpec& row,
                                                        const std::filesystem::path& path);
McpResult<std::vector<McpConfigEntry>> read_toml_source(const McpSourceSpec& row,
                                                        const std::filesystem::path& path);
McpResult<std::vector<McpConfigEntry>> read_dsh_profile(const std::filesystem::path& path);

struct DshServer {
  std::string name;
  std::optional<YAML::Node> config;  // the client's "config" mapping
  bool disabled = false;
};
// The MCP client plugins of a DSH profile (walked at most four levels deep), once per name, sorted.
McpResult<std::vector<DshServer>> collect_dsh_servers(const std::filesystem::path& path);
McpResult<std::vector<DshServer>> collect_dsh_servers_text(std::string_view text,
                                                           const std::filesystem::path& path);

// JSONC: comments and trailing commas removed, then parsed as JSON.
McpResult<Json> parse_jsonc(std::string_view text, const std::filesystem::path& path);
bool is_jsonc_path(const std::filesystem::path& path);

std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);

McpServerDefinition json_server_definition(const McpSourceSpec& row, const Json& server);
// From a TOML server table's inline text or table (validated by the caller).
McpServerDefinition yaml_server_definition(const YAML::Node& config);

}  // namespace read

}  // namespace sources
}  // namespace quilm::mcp
