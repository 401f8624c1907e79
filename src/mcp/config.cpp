#include "mcp/config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/text.h"
#include "engine/resolve.h"
#include "mcp/sources.h"
#include "mcp/toml_read.h"
#include "settings/paths.h"

namespace quilm::mcp::config {

namespace stdfs = std::filesystem;

stdfs::path claude_user_file() {
  if (auto dir = env::get("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) {
    stdfs::path p = stdfs::path(*dir) / ".claude.json";
    if (is_existing_file(p)) return p;
  }
  return paths::home_dir() / ".claude.json";
}

stdfs::path codex_user_file() { return engine::resolve_codex_home() / "config.toml"; }
stdfs::path claude_project_file(const stdfs::path& ws) { return ws / ".mcp.json"; }
stdfs::path claude_settings_local_file(const stdfs::path& ws) {
  return ws / ".claude" / "settings.local.json";
}
stdfs::path codex_project_file(const stdfs::path& ws) { return ws / ".codex" / "config.toml"; }

McpSourceInfo make_source_info(std::string_view kind, const stdfs::path& path) {
  return {std::string(kind), path_text(path), is_existing_file(path)};
}

std::vector<McpSourceInfo> claude_codex_sources(std::string_view engine,
                                                const std::optional<std::string>& workspace) {
  std::vector<McpSourceInfo> out;
  if (engine == "claude") {
    const stdfs::path f = claude_user_file();
    out.push_back(make_source_info("claude_user", f));
    out.push_back(make_source_info("claude_local", f));
    if (workspace) out.push_back(make_source_info("claude_project", claude_project_file(*workspace)));
  } else if (engine == "codex") {
    out.push_back(make_source_info("codex_user", codex_user_file()));
    if (workspace) out.push_back(make_source_info("codex_project", codex_project_file(*workspace)));
  }
  return out;
}

std::vector<std::string> string_items(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& i : *value)
    if (i.is_string()) out.push_back(i.get<std::string>());
  return out;
}

std::string normalize_project_key(std::string_view key) {
  std::string s(key);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> project_key(const Json& projects, std::string_view workspace) {
  if (!projects.is_object()) return std::nullopt;
  const std::string ws(workspace);
  if (projects.contains(ws)) return ws;
  auto match = [&](const std::string& wanted) -> std::optional<std::string> {
    for (const auto& [k, _] : projects.items())
      if (normalize_project_key(k) == wanted) return k;
    return std::nullopt;
  };
  if (auto k = match(normalize_project_key(ws))) return k;
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(stdfs::path(ws), ec);
  if (!ec)
    if (auto k = match(normalize_project_key(path_text(canonical)))) return k;
  return std::nullopt;
}

const Json* find_project(const Json& projects, std::string_view workspace) {
  auto key = project_key(projects, workspace);
  if (!key) return nullptr;
  return &projects.at(*key);
}

Json* find_project(Json& projects, std::string_view workspace) {
  auto key = project_key(projects, workspace);
  if (!key) return nullptr;
  return &projects.at(*key);
}

McpResult<std::string> require_workspace(const std::optional<std::string>& workspace) {
  if (!workspace || workspace->empty())
    return std::unexpected(McpError::invalid_input("a workspace is required for project-scoped MCP config"));
  return *workspace;
}

namespace {

const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// An entry of a Claude or Codex file with what every one of them shares; writable until the caller
// says otherwise.
McpConfigEntry entry_of(const sources::McpSourceDescriptor& d, std::string_view kind, const std::string& name,
                        const stdfs::path& file, const char* format, const std::string& version) {
  McpConfigEntry e;
  e.id = std::string(kind) + ":" + name;
  e.engine = d.engine;
  e.name = name;
  e.source = std::string(kind);
  e.scope = d.scope;
  e.workspace_file = is_workspace_file_source(kind);
  e.path = path_text(file);
  e.format = format;
  e.writable = true;
  e.version = version;
  return e;
}

}  // namespace

McpResult<std::vector<McpConfigEntry>> make_entry(const Json* servers, const stdfs::path& file,
                                                  std::string_view kind, const std::string& version,
                                                  const ProjectToggles* toggles,
                                                  const std::vector<std::string>& disabled_names,
                                                  bool workspace_given) {
  auto d = sources::descriptor_for_kind(kind);
  if (!d) return std::unexpected(McpError::internal("unknown MCP source"));
  std::vector<McpConfigEntry> out;
  if (!servers || !servers->is_object()) return out;
  std::vector<std::string> json_disabled;
  if (kind == "claude_project" && toggles) json_disabled = string_items(&toggles->disabled);
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  for (const auto& [key, value] : servers->items()) {
    std::string name(text::trim(key));
    if (name.empty() || !value.is_object()) continue;
    McpConfigEntry e = entry_of(*d, kind, name, file, "json", version);
    e.enabled = !has(disabled_names, name) && !has(json_disabled, name);
    e.transport = trimmed_string(member(value, "type"));
    e.command = trimmed_string(member(value, "command"));
    if (auto url = trimmed_string(member(value, "url"))) e.url = redact_url(*url);
    const Json* args = member(value, "args");
    e.args_count = args && args->is_array() ? args->size() : 0;
    e.env_keys = sorted_keys(member(value, "env"));
    e.header_keys = sorted_keys(member(value, "headers"));
    if ((kind == "claude_user" || kind == "claude_local") && !workspace_given) {
      e.writable = false;
      e.readonly_reason_code = "needs_workspace";
    }
    out.push_back(std::move(e));
  }
  return out;
}

McpResult<std::vector<McpConfigEntry>> read_claude_user_file(const stdfs::path& file, std::string_view kind,
                                                             const std::optional<std::string>& workspace) {
  auto text = read_text_file(file);
  if (!text) return std::unexpected(text.error());
  const std::string version = file_version(*text);
  auto root = parse_json_text(*text, file);
  if (!root) return std::unexpected(root.error());
  const Json* record = nullptr;
  std::vector<std::string> disabled;
  if (workspace) {
    if (const Json* projects = member(*root, "projects"); projects && projects->is_object()) {
      record = find_project(*projects, *workspace);
      if (record) disabled = string_items(member(*record, "disabledMcpServers"));
    }
  }
  auto entries =
      make_entry(member(*root, "mcpServers"), file, kind, version, nullptr, disabled, workspace.has_value());
  if (!entries) return entries;
  if (record) {
    auto local =
        make_entry(member(*record, "mcpServers"), file, "claude_local", version, nullptr, disabled, true);
    if (!local) return local;
    for (auto& e : *local) entries->push_back(std::move(e));
  }
  return entries;
}

McpResult<ProjectToggles> read_project_toggles(const stdfs::path& s) {
  ProjectToggles t;
  if (!is_existing_file(s)) return t;
  auto text = read_text_file(s);
  if (!text) return std::unexpected(text.error());
  auto root = parse_json_text(*text, s);
  if (!root) return std::unexpected(root.error());
  if (const Json* v = member(*root, "enabledMcpjsonServers")) t.enabled = *v;
  if (const Json* v = member(*root, "disabledMcpjsonServers")) t.disabled = *v;
  if (const Json* v = member(*root, "enableAllProjectMcpServers")) t.enable_all = *v;
  return t;
}

McpResult<std::vector<McpConfigEntry>> read_toml_entries(const stdfs::path& file, std::string_view kind) {
  auto d = sources::descriptor_for_kind(kind);
  if (!d) return std::unexpected(McpError::internal("unknown MCP source"));
  auto text = read_text_file(file);
  if (!text) return std::unexpected(text.error());
  const std::string version = file_version(*text);
  auto parsed = toml_read::parse(*text, file);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<McpConfigEntry> out;
  for (const auto& [key, table] : toml_read::servers(*parsed, "mcp_servers")) {
    std::string name(text::trim(key));
    if (name.empty() || !table) continue;
    McpConfigEntry e = entry_of(*d, kind, name, file, "toml", version);
    const toml::node* enabled = table->get("enabled");
    e.enabled = !(enabled && enabled->is_boolean() && !enabled->value<bool>().value_or(true));
    e.transport = toml_read::trimmed(table->get("type"));
    e.command = toml_read::trimmed(table->get("command"));
    if (auto url = toml_read::trimmed(table->get("url"))) e.url = redact_url(*url);
    const toml::node* args = table->get("args");
    e.args_count = args && args->is_array() ? args->as_array()->size() : 0;
    e.env_keys = toml_read::sorted_table_keys(table->get("env"));
    out.push_back(std::move(e));
  }
  return out;
}

McpConfigSection claude_codex_section(const std::optional<std::string>& workspace) {
  McpConfigSection section;
  auto append = [&](McpResult<std::vector<McpConfigEntry>> r, std::string_view kind,
                    const stdfs::path& path) {
    if (r) {
      for (auto& e : *r) section.entries.push_back(std::move(e));
    } else {
      section.errors.push_back({std::string(kind), path_text(path), r.error().message});
    }
  };
  const stdfs::path f = claude_user_file();
  if (is_existing_file(f)) append(read_claude_user_file(f, "claude_user", workspace), "claude_user", f);
  if (workspace) {
    const stdfs::path p = claude_project_file(*workspace);
    if (is_existing_file(p)) {
      auto project = [&]() -> McpResult<std::vector<McpConfigEntry>> {
        auto text = read_text_file(p);
        if (!text) return std::unexpected(text.error());
        const std::string version = file_version(*text);
        auto root = parse_json_text(*text, p);
        if (!root) return std::unexpected(root.error());
        auto toggles = read_project_toggles(claude_settings_local_file(*workspace));
        if (!toggles) return std::unexpected(toggles.error());
        // The workspace's record in the user file switches servers off too; any trouble with
        // that file has been reported above and counts as no names here.
        std::vector<std::string> disabled;
        if (auto ut = read_text_file(f)) {
          if (auto ur = parse_json_text(*ut, f)) {
            if (const Json* projects = member(*ur, "projects"); projects && projects->is_object())
              if (const Json* record = find_project(*projects, *workspace))
                disabled = string_items(member(*record, "disabledMcpServers"));
          }
        }
        return make_entry(member(*root, "mcpServers"), p, "claude_project", version, &*toggles, disabled,
                          true);
      }();
      append(std::move(project), "claude_project", p);
    }
  }
  const stdfs::path c = codex_user_file();
  if (is_existing_file(c)) append(read_toml_entries(c, "codex_user"), "codex_user", c);
  if (workspace) {
    const stdfs::path t = codex_project_file(*workspace);
    if (is_existing_file(t)) append(read_toml_entries(t, "codex_project"), "codex_project", t);
  }
  return section;
}

}  // namespace quilm::mcp::config
