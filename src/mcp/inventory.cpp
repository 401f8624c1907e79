/*
 * Gathers the MCP servers of every known engine into one listing, and looks up the whole
 * definition of a single entry by its id. For the listing, the entries and errors of all sources
 * are collected once, given their launch modes, and then copied out per engine, with each engine's
 * runtime state, source files and availability added. The lookup goes the other way: the id is
 * split into source kind and name, the kind picks the file and its parser, and the name picks the
 * server in it. Neither path keeps anything between calls, so an id from an earlier listing may no
 * longer resolve.
 */
#include "mcp/inventory.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "engine/adapter.h"
#include "engine/adapters/engines.h"
#include "engine/tasks.h"
#include "mcp/config.h"
#include "mcp/launch.h"
#include "mcp/runtime.h"
#include "mcp/sources.h"
#include "mcp/toml_read.h"

namespace quilm::mcp {

namespace stdfs = std::filesystem;

// The order of the first three steps matters: engine_section appends to the same section, and the
// launch modes must be filled in before the loop below copies entries into the engine records.
McpInventory build_inventory(const std::vector<std::string>& engine_ids, const Json& detection,
                             const std::optional<std::string>& workspace) {
  McpConfigSection all = config::claude_codex_section(workspace);
  sources::engine_section(all, workspace);
  launch::apply_launch_modes(all.entries, workspace);
  McpInventory inv;
  // Clamped before the cast, since a negative clock value would turn into a huge unsigned number.
  inv.collected_at = static_cast<std::uint64_t>(std::max<std::int64_t>(util::now_ms(), 0));
  for (const std::string& id : engine_ids) {
    McpEngineInventory e;
    e.id = id;
    e.support = sources::support_level(id);
    e.runtime = id == "claude" ? runtime_section(workspace) : McpRuntimeSection::unsupported();
    for (const auto& entry : all.entries)
      if (entry.engine == id) e.config.entries.push_back(entry);
    // Sources sort by their plain text, names within a source without regard to case. The sort is
    // stable, so names such as "Git" and "git" in one source keep the order in which they were
    // gathered.
    std::stable_sort(e.config.entries.begin(), e.config.entries.end(), [](const auto& a, const auto& b) {
      if (a.source != b.source) return a.source < b.source;
      return text::to_lower(a.name) < text::to_lower(b.name);
    });
    // An error carries only its source kind, so its engine is worked out from that kind.
    for (const auto& err : all.errors)
      if (sources::engine_of_source(err.source) == id) e.config.errors.push_back(err);
    e.sources = config::claude_codex_sources(id, workspace);
    for (auto& s : sources::engine_source_infos(id, workspace)) e.sources.push_back(std::move(s));
    // The first record with this id decides. Without an array or a matching record, `available`
    // keeps its default.
    if (detection.is_array())
      for (const Json& d : detection)
        if (d.is_object() && d.value("id", std::string()) == id) {
          // A missing or non-boolean "available" counts as false; testing the type first keeps
          // get<bool>() from throwing.
          auto it = d.find("available");
          e.available = it != d.end() && it->is_boolean() && it->get<bool>();
          break;
        }
    inv.engines.push_back(std::move(e));
  }
  return inv;
}

McpResult<Json> mcp_inventory(db::Db& db, std::optional<std::string> workspace) {
  auto ws = resolve_workspace(workspace, db);
  if (!ws) return std::unexpected(ws.error());
  // Every engine that owns a source kind gets its row, not only the engines the front end offers
  // to chat with: a server written into Claude's, Codex's or OpenCode's files is managed here, and
  // the entry ids the switch, removal and probe take are the ones this listing shows. Detection
  // runs over the same list, so each row says whether its agent program is installed.
  const auto& walked = engine::registry::FACTORY_ENGINE_IDS;
  // An exception from detection becomes an ordinary failure here, so the caller gets an McpError
  // record and no exception from this step.
  Result<Json> detection = [&] {
    try {
      return Result<Json>(engine::engine_list_json(walked));
    } catch (const std::exception& e) {
      return Result<Json>(fail(std::string("engine detection task failed: ") + e.what()));
    }
  }();
  if (!detection) return std::unexpected(McpError::internal(detection.error()));
  std::vector<std::string> ids(walked.begin(), walked.end());
  return to_json(build_inventory(ids, *detection, *ws));
}

namespace {

// Read errors and parse errors come back in the same form, so callers need a single check. `jsonc`
// picks the parser for JSON with comments.
McpResult<Json> read_json_file(const stdfs::path& path, bool jsonc) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  return jsonc ? sources::read::parse_jsonc(*text, path) : parse_json_text(*text, path);
}

// Null stands for a missing container, a container that is no object, an unknown name and an entry
// that is no object; the callers report each as server_not_found. The pointer leads into
// `servers`, so that document must outlive it.
const Json* server_in(const Json* servers, const std::string& name) {
  if (!servers || !servers->is_object()) return nullptr;
  auto it = servers->find(name);
  if (it == servers->end() || !it->is_object()) return nullptr;
  return &*it;
}

const Json* object_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// The default key names, as Claude and Codex write a server.
const sources::McpSourceSpec& claude_codex_keys() {
  static const sources::McpSourceSpec keys;
  return keys;
}

// Reads a server from the table `servers_key` of a TOML file. A missing key and a value that is no
// table both give a null pointer from as_table(), so both end as server_not_found, while an
// unreadable or malformed file keeps its own error.
McpResult<McpServerDefinition> toml_definition(const stdfs::path& path, const std::string& servers_key,
                                               const std::string& name) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = toml_read::parse(*text, path);
  if (!parsed) return std::unexpected(parsed.error());
  const toml::table* servers = parsed->root[servers_key].as_table();
  const toml::table* server = servers ? (*servers)[name].as_table() : nullptr;
  if (!server) return std::unexpected(McpError::server_not_found(name));
  return toml_read::server_definition(*parsed, servers_key, name, *server);
}

}  // namespace

// Each branch either returns an error or sets `def`, and the workspace mark is added in one place
// at the end. Local and project kinds of Claude and Codex need a workspace; user kinds ignore it.
McpResult<McpServerDefinition> find_config_entry(std::string_view id,
                                                 const std::optional<std::string>& workspace) {
  auto split = split_entry_id(id);
  if (!split) return std::unexpected(split.error());
  const std::string& kind = split->kind;
  const std::string& name = split->name;
  // A placeholder that each branch below replaces or returns before.
  McpResult<McpServerDefinition> def = std::unexpected(McpError::internal("unreachable"));
  if (kind == "claude_user" || kind == "claude_local") {
    const stdfs::path f = config::claude_user_file();
    auto root = read_json_file(f, false);
    if (!root) return std::unexpected(root.error());
    const Json* servers = nullptr;
    if (kind == "claude_user") {
      servers = object_member(*root, "mcpServers");
    } else {
      auto ws = config::require_workspace(workspace);
      if (!ws) return std::unexpected(ws.error());
      // With no "projects" object or no record for this workspace, `servers` stays null and the
      // lookup ends as server_not_found.
      if (const Json* projects = object_member(*root, "projects"); projects && projects->is_object())
        if (const Json* record = config::find_project(*projects, *ws))
          servers = object_member(*record, "mcpServers");
    }
    const Json* server = server_in(servers, name);
    if (!server) return std::unexpected(McpError::server_not_found(name));
    def = sources::read::json_server_definition(claude_codex_keys(), *server);
  } else if (kind == "claude_project") {
    auto ws = config::require_workspace(workspace);
    if (!ws) return std::unexpected(ws.error());
    auto root = read_json_file(config::claude_project_file(*ws), false);
    if (!root) return std::unexpected(root.error());
    const Json* server = server_in(object_member(*root, "mcpServers"), name);
    if (!server) return std::unexpected(McpError::server_not_found(name));
    def = sources::read::json_server_definition(claude_codex_keys(), *server);
  } else if (kind == "codex_user" || kind == "codex_project") {
    stdfs::path path;
    if (kind == "codex_user") {
      path = config::codex_user_file();
    } else {
      auto ws = config::require_workspace(workspace);
      if (!ws) return std::unexpected(ws.error());
      path = config::codex_project_file(*ws);
    }
    def = toml_definition(path, "mcp_servers", name);
  } else {
    const sources::McpSourceSpec* row = sources::spec_for_kind(kind);
    if (!row) return std::unexpected(McpError::invalid_input("unknown MCP source"));
    // A single file is consulted: the first of the source's candidate locations that exists. A
    // server written only in a later candidate is not found.
    auto file = sources::first_existing_file(sources::source_locations(kind, workspace));
    if (!file) return std::unexpected(McpError::not_found("配置文件不存在，无法连接"));
    if (row->format == "toml") {
      def = toml_definition(*file, std::string(row->servers_key), name);
    } else if (row->format == "yaml") {
      auto servers = sources::read::collect_dsh_servers(*file);
      if (!servers) return std::unexpected(servers.error());
      auto it = std::find_if(servers->begin(), servers->end(),
                             [&](const sources::read::DshServer& s) { return s.name == name; });
      if (it == servers->end()) return std::unexpected(McpError::server_not_found(name));
      // A server listed without a config still counts as found and gives an empty definition.
      def = it->config ? sources::read::yaml_server_definition(*it->config) : McpServerDefinition{};
    } else {
      auto root = read_json_file(*file, sources::read::is_jsonc_path(*file));
      if (!root) return std::unexpected(root.error());
      // The key is copied into a std::string to get a terminated C string. That temporary lives
      // until the end of the statement, and the returned pointer leads into `root`, not into the
      // key.
      const Json* server = server_in(object_member(*root, std::string(row->servers_key).c_str()), name);
      if (!server) return std::unexpected(McpError::server_not_found(name));
      def = sources::read::json_server_definition(*row, *server);
    }
  }
  // Set for every format at once, from the source kind. launch::expand_field relies on this mark
  // to leave the text of workspace files unexpanded, so a new branch must not return a definition
  // before this line.
  if (def) def->workspace_file = is_workspace_file_source(kind);
  return def;
}

}  // namespace quilm::mcp
