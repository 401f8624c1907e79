/*
 * Finds the MCP configuration files of the engines in a fixed table and reads them into entries of
 * one shape. A table row gives the format, the key names and the write rule of a kind,
 * source_locations its candidate paths, and engine_section reads the first that exists with the
 * reader for its format. Entries carry masked URLs and only the keys of env and headers, while the
 * two definition builders keep the full values. Claude and Codex kinds have descriptors but no
 * row, so engine_section does not read them.
 */
#include "mcp/sources.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/text.h"
#include "engine/resolve.h"
#include "mcp/toml_read.h"
#include "settings/paths.h"

namespace quilm::mcp {

namespace stdfs = std::filesystem;

namespace sources {

namespace {

using ES = EnabledStyle;

// Rows differ only in a few key names; the helper fills the rest.
McpSourceSpec row(std::string_view kind, std::string_view engine, std::string_view scope,
                  std::string_view format, std::string_view servers_key, std::string_view reason,
                  bool writable, ES style) {
  McpSourceSpec r;
  r.kind = kind;
  r.engine = engine;
  r.scope = scope;
  r.format = format;
  r.servers_key = servers_key;
  r.reason_code = reason;
  r.enabled_style = style;
  r.writable = writable;
  return r;
}

// The order of the rows is the order in which engine_section appends entries and
// engine_source_infos lists sources. Keys that row does not take keep the defaults of
// McpSourceSpec.
std::vector<McpSourceSpec> build_table() {
  std::vector<McpSourceSpec> t;
  auto kimi = [&](std::string_view kind, std::string_view scope, std::string_view reason) {
    McpSourceSpec r = row(kind, "kimi", scope, "json", "mcpServers", reason, false, ES::Enabled);
    r.transport_key = "transport";
    r.alt_transport_key = "type";
    t.push_back(r);
  };
  kimi("kimi_user", "user", "unverified_write");
  kimi("kimi_local", "project", "unverified_write");
  kimi("kimi_project", "project", "shared_project_file");
  t.push_back(row("grok_user", "grok", "user", "toml", "mcp_servers", "", true, ES::Enabled));
  t.push_back(row("grok_project", "grok", "project", "toml", "mcp_servers", "grok_project_toggle", false,
                  ES::Enabled));
  t.push_back(row("omp_user", "omp", "user", "json", "mcpServers", "", true, ES::Enabled));
  t.push_back(row("omp_project", "omp", "project", "json", "mcpServers", "", true, ES::Enabled));
  // Program and arguments come as one array here, such as ["npx", "-y", "srv"]; array_command
  // tells the readers to split it.
  for (std::string_view kind : {std::string_view("opencode_user"), std::string_view("opencode_project")}) {
    McpSourceSpec r = row(kind, "opencode", kind == "opencode_user" ? "user" : "project", "json", "mcp", "",
                          true, ES::Enabled);
    r.env_key = "environment";
    r.array_command = true;
    t.push_back(r);
  }
  for (std::string_view kind : {std::string_view("agy_user"), std::string_view("agy_project")}) {
    McpSourceSpec r = row(kind, "agy", kind == "agy_user" ? "user" : "project", "json", "mcpServers",
                          "unverified_write", false, ES::Disabled);
    // The readers try url_key first, so "serverUrl" wins when a server has both keys.
    r.url_key = "serverUrl";
    r.alt_url_key = "url";
    t.push_back(r);
  }
  auto qoder = [&](std::string_view prefix, std::string_view engine) {
    t.push_back(row(prefix == "qoder" ? "qoder_user" : "qoder_cn_user", engine, "user", "json", "mcpServers",
                    "unverified_write", false, ES::Disabled));
    t.push_back(row(prefix == "qoder" ? "qoder_local" : "qoder_cn_local", engine, "project", "json",
                    "mcpServers", "unverified_write", false, ES::Disabled));
    t.push_back(row(prefix == "qoder" ? "qoder_project" : "qoder_cn_project", engine, "project", "json",
                    "mcpServers", "shared_project_file", false, ES::Disabled));
  };
  qoder("qoder", "qoder");
  qoder("qoder_cn", "qoder-cn");
  // The servers key stays blank because the "yaml" format sends this row to read_dsh_profile,
  // which finds servers by plugin name instead.
  t.push_back(row("dsh_profile", "dsh", "user", "yaml", "", "dsh_plugin", false, ES::Disabled));
  t.push_back(row("codebuddy_user", "codebuddy", "user", "json", "mcpServers", "unverified_write", false,
                  ES::Enabled));
  t.push_back(row("codebuddy_local", "codebuddy", "project", "json", "mcpServers", "unverified_write", false,
                  ES::Enabled));
  t.push_back(row("codebuddy_project", "codebuddy", "project", "json", "mcpServers", "shared_project_file",
                  false, ES::Enabled));
  return t;
}

bool is_claude_codex_kind(std::string_view kind) {
  return kind == "claude_user" || kind == "claude_local" || kind == "claude_project" ||
         kind == "codex_user" || kind == "codex_project";
}

// A variable that is set but empty counts as unset; taken as it is, it would give a relative path.
std::optional<std::string> set_env(std::string_view name) {
  auto v = env::get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// Built on the first call and constant afterwards, so the pointers spec_for_kind hands out stay
// valid.
const std::vector<McpSourceSpec>& source_table() {
  static const std::vector<McpSourceSpec> table = build_table();
  return table;
}

const McpSourceSpec* spec_for_kind(std::string_view kind) {
  for (const auto& r : source_table())
    if (r.kind == kind) return &r;
  return nullptr;
}

// Describes a kind whether or not it has a table row; none for an unknown kind. A blank reason
// code in the row becomes an absent one, which keeps it out of the JSON.
std::optional<McpSourceDescriptor> descriptor_for_kind(std::string_view kind) {
  if (is_claude_codex_kind(kind)) {
    McpSourceDescriptor d;
    d.kind = std::string(kind);
    d.engine = kind.starts_with("claude") ? "claude" : "codex";
    d.scope = (kind == "claude_user" || kind == "codex_user") ? "user" : "project";
    d.writable = true;
    return d;
  }
  const McpSourceSpec* r = spec_for_kind(kind);
  if (!r) return std::nullopt;
  McpSourceDescriptor d;
  d.kind = std::string(r->kind);
  d.engine = std::string(r->engine);
  d.scope = std::string(r->scope);
  if (!r->reason_code.empty()) d.readonly_reason_code = std::string(r->reason_code);
  d.writable = r->writable;
  return d;
}

std::optional<std::string> engine_of_source(std::string_view kind) {
  auto d = descriptor_for_kind(kind);
  if (!d) return std::nullopt;
  return d->engine;
}

std::string support_level(std::string_view engine) {
  if (engine == "pi" || engine == "minimax") return "none";
  if (engine == "dsh") return "plugin";
  return "native";
}

stdfs::path qoder_home(bool cn) { return paths::home_dir() / (cn ? ".qoder-cn" : ".qoder"); }
stdfs::path grok_home() { return engine::home_from_env("GROK_HOME", ".grok"); }

// The order is the priority, because first_existing_file takes the first hit; existence is not
// checked here. The result is empty for an unknown kind, for the Claude and Codex kinds and for a
// project kind without a workspace, and callers then skip the kind.
std::vector<stdfs::path> source_locations(std::string_view kind,
                                          const std::optional<std::string>& workspace) {
  const stdfs::path home = paths::home_dir();
  std::optional<stdfs::path> ws;
  if (workspace) ws = stdfs::path(*workspace);
  std::vector<stdfs::path> out;
  auto in_ws = [&](std::initializer_list<std::string_view> rels) {
    if (!ws) return;
    for (std::string_view rel : rels) out.push_back(*ws / rel);
  };
  if (kind == "kimi_user") {
    out.push_back(engine::home_from_env("KIMI_CODE_HOME", ".kimi-code") / "mcp.json");
  } else if (kind == "kimi_local") {
    in_ws({".kimi-code/mcp.json"});
  } else if (kind == "kimi_project" || kind == "qoder_project" || kind == "qoder_cn_project" ||
             kind == "codebuddy_project") {
    // Four engines share this one file, so a server in it gives an entry under each of the four
    // kinds, told apart by the kind in the id.
    in_ws({".mcp.json"});
  } else if (kind == "grok_user") {
    out.push_back(grok_home() / "config.toml");
  } else if (kind == "grok_project") {
    in_ws({".grok/config.toml"});
  } else if (kind == "omp_user") {
    stdfs::path dir;
    if (auto v = set_env("OMP_CODING_AGENT_DIR")) {
      dir = *v;
    } else if (auto p = set_env("PI_CODING_AGENT_DIR")) {
      dir = *p;
    } else {
      dir = home / ".omp" / "agent";
    }
    out.push_back(dir / "mcp.json");
  } else if (kind == "omp_project") {
    in_ws({".omp/mcp.json"});
  } else if (kind == "opencode_user") {
    const stdfs::path dir = engine::home_from_env("XDG_CONFIG_HOME", ".config") / "opencode";
    // With both files present opencode.json is taken and opencode.jsonc is not read. The order
    // matters because entries from a .jsonc file are read-only.
    out.push_back(dir / "opencode.json");
    out.push_back(dir / "opencode.jsonc");
  } else if (kind == "opencode_project") {
    in_ws({"opencode.json", "opencode.jsonc", ".opencode/opencode.json", ".opencode/opencode.jsonc"});
  } else if (kind == "agy_user") {
    out.push_back(home / ".gemini" / "config" / "mcp_config.json");
    out.push_back(engine::home_from_env("ANTIGRAVITY_HOME", ".gemini/antigravity-cli") / "config" /
                  "mcp_config.json");
  } else if (kind == "agy_project") {
    in_ws({".agents/mcp_config.json"});
  } else if (kind == "qoder_user") {
    out.push_back(qoder_home(false) / "settings.json");
  } else if (kind == "qoder_local") {
    in_ws({".qoder/settings.local.json"});
  } else if (kind == "qoder_cn_user") {
    out.push_back(qoder_home(true) / "settings.json");
  } else if (kind == "qoder_cn_local") {
    in_ws({".qoder-cn/settings.local.json"});
  } else if (kind == "dsh_profile") {
    const stdfs::path dir = engine::home_from_env("DSH_HOME", ".dsh") / "profiles" / "web";
    out.push_back(dir / "cordis.yml");
    out.push_back(dir / "cordis.patch.yml");
  } else if (kind == "codebuddy_user") {
    out.push_back(engine::home_from_env("CODEBUDDY_CONFIG_DIR", ".codebuddy") / "mcp.json");
  } else if (kind == "codebuddy_local") {
    in_ws({".codebuddy/mcp.json"});
  }
  return out;
}

std::optional<stdfs::path> first_existing_file(const std::vector<stdfs::path>& paths) {
  for (const auto& p : paths)
    if (is_existing_file(p)) return p;
  return std::nullopt;
}

// When no candidate exists the first one is reported with exists false: opencode_user then names
// opencode.json. None when there are no candidates at all, as for a project kind without a
// workspace.
std::optional<McpSourceInfo> source_info(const McpSourceSpec& r,
                                         const std::optional<std::string>& workspace) {
  auto candidates = source_locations(r.kind, workspace);
  if (candidates.empty()) return std::nullopt;
  auto existing = first_existing_file(candidates);
  const stdfs::path& p = existing ? *existing : candidates.front();
  return McpSourceInfo{std::string(r.kind), path_text(p), existing.has_value()};
}

std::vector<McpSourceInfo> engine_source_infos(std::string_view engine,
                                               const std::optional<std::string>& workspace) {
  std::vector<McpSourceInfo> out;
  for (const auto& r : source_table()) {
    if (r.engine != engine) continue;
    if (auto info = source_info(r, workspace)) out.push_back(std::move(*info));
  }
  return out;
}

// Gives empty lists on a read or parse failure, which engine_section takes as no override. The
// error is not lost there, since the omp_user row has already read the same file and recorded it.
OmpServerLists read_omp_server_lists(const stdfs::path& path) {
  OmpServerLists out;
  auto text = config::read_text_file(path);
  if (!text) return out;
  auto parsed = parse_json_text(*text, path);
  if (!parsed || !parsed->is_object()) return out;
  auto items = [&](const char* key) {
    std::vector<std::string> v;
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_array()) return v;
    for (const Json& i : *it)
      if (i.is_string()) v.push_back(i.get<std::string>());
    return v;
  };
  out.disabled = items("disabledServers");
  out.enabled = items("enabledServers");
  return out;
}

// Appends, so entries already in the section stay. An unreadable file costs only its own entries:
// the error is recorded and the loop goes on. The omp lists come last because they change entries
// the loop must have added first.
void engine_section(McpConfigSection& section, const std::optional<std::string>& workspace) {
  for (const auto& r : source_table()) {
    auto file = first_existing_file(source_locations(r.kind, workspace));
    if (!file) continue;
    McpResult<std::vector<McpConfigEntry>> entries = r.format == "toml"   ? read::read_toml_source(r, *file)
                                                     : r.format == "yaml" ? read::read_dsh_profile(*file)
                                                                          : read::read_json_source(r, *file);
    if (entries) {
      for (auto& e : *entries) section.entries.push_back(std::move(e));
    } else {
      section.errors.push_back({std::string(r.kind), path_text(*file), entries.error().message});
    }
  }
  auto omp = first_existing_file(source_locations("omp_user", workspace));
  if (!omp) return;
  const OmpServerLists lists = read_omp_server_lists(*omp);
  if (lists.disabled.empty() && lists.enabled.empty()) return;
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  // The user file's lists apply to omp_project entries as well, since the test is on the engine. A
  // name in both lists ends up off. A name only in the enabled list is on even if its own entry
  // says "enabled": false, and a name in neither keeps its values.
  for (auto& e : section.entries) {
    if (e.engine != "omp") continue;
    const bool off = has(lists.disabled, e.name);
    if (!off && !has(lists.enabled, e.name)) continue;
    e.enabled = !off;
    // The list now decides and not the entry's own flag, so the entry becomes read-only and this
    // code replaces the reason it had.
    e.writable = false;
    e.readonly_reason.reset();
    e.readonly_reason_code = "omp_server_list";
  }
}

namespace read {

namespace {

// The JSON and TOML readers pass a trimmed name, which matters because split_entry_id trims too: "
// foo " in kimi_user becomes "kimi_user:foo" and can be found again. The version covers the whole
// file, so its entries share it.
McpConfigEntry base_entry(const McpSourceSpec& r, const std::string& name, const stdfs::path& path,
                          const std::string& version, std::string_view format) {
  McpConfigEntry e;
  e.id = std::string(r.kind) + ":" + name;
  e.engine = std::string(r.engine);
  e.name = name;
  e.source = std::string(r.kind);
  e.scope = std::string(r.scope);
  e.workspace_file = is_workspace_file_source(r.kind);
  e.path = path_text(path);
  e.format = std::string(format);
  e.version = version;
  auto d = descriptor_for_kind(r.kind);
  e.writable = d && d->writable;
  if (d) {
    e.readonly_reason = d->readonly_reason;
    e.readonly_reason_code = d->readonly_reason_code;
  }
  return e;
}

// Null for a blank key, so a row can leave an alternative key empty without a test in the readers.
// The pointer leads into the object and lives only as long as it does.
const Json* member(const Json& object, std::string_view key) {
  if (key.empty() || !object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A scalar comes back as its text, so serverName: 42 gives "42"; a null, a list, a map or a blank
// value gives none.
std::optional<std::string> yaml_text(const YAML::Node& map, const char* key) {
  if (!map || !map.IsMap()) return std::nullopt;
  YAML::Node v = map[key];
  if (!v || !v.IsScalar()) return std::nullopt;
  std::string t(text::trim(v.Scalar()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> yaml_map_keys(const YAML::Node& map, const char* key) {
  std::vector<std::string> out;
  if (!map || !map.IsMap()) return out;
  YAML::Node v = map[key];
  if (!v || !v.IsMap()) return out;
  for (const auto& kv : v)
    if (kv.first.IsScalar()) out.push_back(kv.first.Scalar());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps file order. A pair whose value is not a scalar is dropped, so a bare TOKEN: without a
// value is listed by yaml_map_keys but absent here.
Pairs yaml_pairs(const YAML::Node& map, const char* key) {
  Pairs out;
  if (!map || !map.IsMap()) return out;
  YAML::Node v = map[key];
  if (!v || !v.IsMap()) return out;
  for (const auto& kv : v)
    if (kv.first.IsScalar() && kv.second.IsScalar()) out.emplace_back(kv.first.Scalar(), kv.second.Scalar());
  return out;
}

}  // namespace

bool is_jsonc_path(const stdfs::path& path) {
  return text::ascii_lower(path.extension().string()) == ".jsonc";
}

// None means no usable answer, and the caller supplies its default. Strings count in any case and
// with blanks around them, so " True " gives true; numbers do not, so 1 gives none while "1" gives
// true.
std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const std::string t = text::ascii_lower(text::trim(v->get_ref<const std::string&>()));
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
  }
  return std::nullopt;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  return trimmed_string(member(object, key));
}

namespace {

// Inside a string literal: copies the byte at `i` to `out`, with the byte an escape protects (`i`
// moves past it); false when the byte closes the string.
bool copy_string_byte(std::string_view in, std::size_t& i, std::string& out) {
  const char c = in[i];
  out.push_back(c);
  // Both bytes are taken together so that an escaped quote does not end the string. In a\\" the
  // second backslash is used up here, which leaves the quote free to close it.
  if (c == '\\' && i + 1 < in.size()) {
    out.push_back(in[++i]);
    return true;
  }
  return c != '"';
}

}  // namespace

McpResult<Json> parse_jsonc(std::string_view in, const stdfs::path& path) {
  // Pass one: comments out, strings kept whole.
  std::string s;
  s.reserve(in.size());
  bool in_string = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      in_string = copy_string_byte(in, i, s);
      continue;
    }
    if (c == '"') {
      in_string = true;
      s.push_back(c);
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      const auto nl = in.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl - 1;  // the line break itself is kept
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      const auto end = in.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else {
      s.push_back(c);
    }
  }
  if (in_string)
    return std::unexpected(
        McpError::format(fmt::format("{}: unterminated string in JSONC", path_text(path))));
  // Pass two: a comma followed only by blanks and a closing bracket goes.
  std::string out;
  out.reserve(s.size());
  in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      in_string = copy_string_byte(s, i, out);
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
      // Only the comma is left out; the blanks after it are copied by the next rounds. Of two
      // commas in a row just the last goes: [1,,] becomes [1,], which the parser rejects.
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;
    }
    out.push_back(c);
  }
  return parse_json_text(out, path);
}

McpResult<std::vector<McpConfigEntry>> read_json_source(const McpSourceSpec& r, const stdfs::path& path) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  // Taken from the raw text, before comments are stripped, because check_version compares against
  // the file as it stands.
  const std::string version = config::file_version(*text);
  const bool jsonc = is_jsonc_path(path);
  auto root = jsonc ? parse_jsonc(*text, path) : parse_json_text(*text, path);
  if (!root) return std::unexpected(root.error());
  std::vector<McpConfigEntry> out;
  const Json* servers = member(*root, r.servers_key);
  if (!servers || !servers->is_object()) return out;
  for (const auto& [key, value] : servers->items()) {
    std::string name(text::trim(key));
    if (name.empty() || !value.is_object()) continue;
    McpConfigEntry e = base_entry(r, name, path, version, "json");
    std::uint64_t extra_args = 0;
    const Json* cmd = member(value, r.command_key);
    // For ["npx", "-y", "srv"] the command is "npx" and extra_args is 2, added below to the length
    // of a separate args list. Without array_command an array leaves the command empty.
    if (cmd && cmd->is_array() && r.array_command) {
      if (!cmd->empty()) {
        e.command = trimmed_string(&(*cmd)[0]);
        extra_args = cmd->size() - 1;
      }
    } else {
      e.command = json_string(value, r.command_key);
    }
    const Json* args = member(value, r.args_key);
    e.args_count = (args && args->is_array() ? args->size() : 0) + extra_args;
    auto url = json_string(value, r.url_key);
    if (!url) url = json_string(value, r.alt_url_key);
    if (url) e.url = redact_url(*url);
    e.transport = json_string(value, r.transport_key);
    if (!e.transport) e.transport = json_string(value, r.alt_transport_key);
    e.env_keys = sorted_keys(member(value, r.env_key));
    e.header_keys = sorted_keys(member(value, r.headers_key));
    // A missing or unreadable flag leaves the server on in either style: "enabled" defaults to
    // true, "disabled" to false and is then negated.
    switch (r.enabled_style) {
      case EnabledStyle::Enabled:
        e.enabled = json_bool(value, "enabled").value_or(true);
        break;
      case EnabledStyle::Disabled:
        e.enabled = !json_bool(value, "disabled").value_or(false);
        break;
      case EnabledStyle::AlwaysOn:
        e.enabled = true;
        break;
    }
    // Overrides what base_entry took from the row: the opencode rows are writable, yet an entry
    // from opencode.jsonc is not.
    if (jsonc) {
      e.writable = false;
      e.readonly_reason_code = "jsonc_readonly";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Key names are fixed in this reader, so changing servers_key or transport_key in a grok row has
// no effect here.
McpResult<std::vector<McpConfigEntry>> read_toml_source(const McpSourceSpec& r, const stdfs::path& path) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  const std::string version = config::file_version(*text);
  auto parsed = toml_read::parse(*text, path);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string> disabled;
  if (const toml::node* d = parsed->root.get("disabled_mcp_servers")) {
    // Fails the whole file, so engine_section records one error and no entries for it.
    if (!d->is_array())
      return std::unexpected(McpError::format("disabled_mcp_servers 不是数组，未解析该字段"));
    disabled = toml_read::string_items(d);
  }
  // A project file is switched off by the user file's list too.
  if (r.kind == "grok_project") {
    // A user file that cannot be read or parsed is passed over, because the grok_user row reads
    // the same path and reports its own error. A name in this list turns the project's server off
    // even if the project says enabled = true.
    const stdfs::path user = grok_home() / "config.toml";
    if (auto ut = config::read_text_file(user)) {
      if (auto up = toml_read::parse(*ut, user)) {
        if (const toml::node* d = up->root.get("disabled_mcp_servers"); d && d->is_array())
          for (auto& n : toml_read::string_items(d)) disabled.push_back(std::move(n));
      }
    }
  }
  std::vector<McpConfigEntry> out;
  for (const auto& [key, table] : toml_read::servers(*parsed, "mcp_servers")) {
    std::string name(text::trim(key));
    if (name.empty() || !table) continue;
    McpConfigEntry e = base_entry(r, name, path, version, "toml");
    const auto* enabled = table->get("enabled");
    // Only a real boolean false counts. The string "false" leaves the server on, unlike in JSON,
    // where json_bool accepts it.
    const bool off = enabled && enabled->is_boolean() && !enabled->value<bool>().value_or(true);
    e.enabled = !off && std::find(disabled.begin(), disabled.end(), name) == disabled.end();
    e.command = toml_read::trimmed(table->get("command"));
    if (auto url = toml_read::trimmed(table->get("url"))) e.url = redact_url(*url);
    e.transport = toml_read::trimmed(table->get("type"));
    const toml::node* args = table->get("args");
    e.args_count = args && args->is_array() ? args->as_array()->size() : 0;
    e.env_keys = toml_read::sorted_table_keys(table->get("env"));
    e.header_keys = toml_read::sorted_table_keys(table->get("headers"));
    out.push_back(std::move(e));
  }
  return out;
}

// Walks the document with an explicit stack. The last node pushed is visited first, so of two
// items in one list with the same server name the later is kept and the earlier dropped. Sorting
// at the end hides the order of the walk.
McpResult<std::vector<DshServer>> collect_dsh_servers_text(std::string_view text, const stdfs::path& path) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(McpError::format(fmt::format("{}: invalid YAML: {}", path_text(path), e.what())));
  }
  std::vector<DshServer> out;
  std::vector<std::pair<YAML::Node, int>> stack{{root, 0}};
  // Aliases can make a document a graph; the visit budget keeps a hostile one from running long.
  std::size_t budget = 100000;
  // Running out of budget is not an error: the servers found so far are returned.
  while (!stack.empty() && budget-- > 0) {
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    // With a list as root at depth 0, its items are at 1, an item's "insert" list at 2 and that
    // list's items at 3. A further "insert" list is at 4, and its items, at 5, are not visited.
    if (depth > 4 || !node) continue;
    if (node.IsMap()) {
      // Children are pushed before the node itself is examined, so the continue statements below
      // do not lose them.
      for (const char* k : {"insert", "before", "after"})
        if (YAML::Node v = node[k]) stack.emplace_back(v, depth + 1);
      YAML::Node n = node["name"];
      if (n && n.IsScalar() && n.Scalar() == "@deepseek-ai/dsh-mcp-client") {
        YAML::Node cfg = node["config"];
        std::optional<YAML::Node> config;
        if (cfg && cfg.IsMap()) config = cfg;
        std::optional<std::string> name = config ? yaml_text(*config, "serverName") : std::nullopt;
        if (!name) {
          // The node's id stands in when serverName is missing or blank; with neither, the server
          // is skipped.
          YAML::Node id = node["id"];
          if (id && id.IsScalar()) name = id.Scalar();
        }
        if (!name) continue;
        const bool known =
            std::any_of(out.begin(), out.end(), [&](const DshServer& s) { return s.name == *name; });
        if (known) continue;
        bool disabled = false;
        if (YAML::Node d = node["disabled"]; d && d.IsScalar()) {
          try {
            // Text that is not a YAML boolean throws, and the server then stays enabled.
            disabled = d.as<bool>();
          } catch (const YAML::Exception&) {
          }
        }
        out.push_back({*name, config, disabled});
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) stack.emplace_back(item, depth + 1);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DshServer& a, const DshServer& b) { return a.name < b.name; });
  return out;
}

McpResult<std::vector<DshServer>> collect_dsh_servers(const stdfs::path& path) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  return collect_dsh_servers_text(*text, path);
}

// Reads the text itself and not through collect_dsh_servers, because the version has to come from
// the same bytes the servers are parsed from.
McpResult<std::vector<McpConfigEntry>> read_dsh_profile(const stdfs::path& path) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  const std::string version = config::file_version(*text);
  auto servers = collect_dsh_servers_text(*text, path);
  if (!servers) return std::unexpected(servers.error());
  // Dereferenced below without a test, so build_table has to keep its dsh_profile row.
  const McpSourceSpec* r = spec_for_kind("dsh_profile");
  std::vector<McpConfigEntry> out;
  for (const auto& s : *servers) {
    McpConfigEntry e = base_entry(*r, s.name, path, version, "yaml");
    e.workspace_file = false;
    e.enabled = !s.disabled;
    if (s.config) {
      const YAML::Node& c = *s.config;
      e.transport = yaml_text(c, "transport");
      e.command = yaml_text(c, "command");
      if (auto url = yaml_text(c, "url")) e.url = redact_url(*url);
      if (YAML::Node a = c["args"]; a && a.IsSequence()) e.args_count = a.size();
      e.env_keys = yaml_map_keys(c, "env");
      e.header_keys = yaml_map_keys(c, "headers");
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Gives the unmasked values of one server object. In a command array, items that are not strings
// are skipped, the first string is the command and the rest go to args, ahead of a separate args
// list: command ["npx", "-y"] with args ["srv"] runs "npx" with "-y" and "srv".
McpServerDefinition json_server_definition(const McpSourceSpec& r, const Json& server) {
  McpServerDefinition d;
  const Json* cmd = member(server, r.command_key);
  if (cmd && cmd->is_array() && r.array_command) {
    bool first = true;
    for (const Json& item : *cmd) {
      if (!item.is_string()) continue;
      if (first) {
        d.command = item.get<std::string>();
        first = false;
      } else {
        d.args.push_back(item.get<std::string>());
      }
    }
    if (d.command && text::trim(*d.command).empty()) d.command.reset();
  } else {
    d.command = json_string(server, r.command_key);
  }
  if (const Json* args = member(server, r.args_key); args && args->is_array())
    for (const Json& a : *args)
      if (a.is_string()) d.args.push_back(a.get<std::string>());
  // Pairs whose value is not a string are left out, so env can be shorter than the env_keys of the
  // entry.
  auto pairs = [&](std::string_view key) {
    Pairs out;
    if (const Json* o = member(server, key); o && o->is_object())
      for (const auto& [k, v] : o->items())
        if (v.is_string()) out.emplace_back(k, v.get<std::string>());
    return out;
  };
  d.env = pairs(r.env_key);
  d.cwd = json_string(server, r.cwd_key);
  d.url = json_string(server, r.url_key);
  if (!d.url) d.url = json_string(server, r.alt_url_key);
  d.headers = pairs(r.headers_key);
  d.transport = json_string(server, r.transport_key);
  if (!d.transport) d.transport = json_string(server, r.alt_transport_key);
  return d;
}

// The node must be a map, as the config kept by collect_dsh_servers_text is: yaml_text and
// yaml_pairs check this themselves, the args lookup does not.
McpServerDefinition yaml_server_definition(const YAML::Node& c) {
  McpServerDefinition d;
  d.command = yaml_text(c, "command");
  if (YAML::Node a = c["args"]; a && a.IsSequence())
    for (const auto& item : a)
      if (item.IsScalar()) d.args.push_back(item.Scalar());
  d.env = yaml_pairs(c, "env");
  d.cwd = yaml_text(c, "cwd");
  d.url = yaml_text(c, "url");
  d.headers = yaml_pairs(c, "headers");
  d.transport = yaml_text(c, "transport");
  return d;
}

}  // namespace read

}  // namespace sources

// claude_local has to be answered first, as its descriptor has the scope "project" and would give
// true. An unknown kind counts as a workspace file.
bool is_workspace_file_source(std::string_view kind) {
  if (kind == "claude_local") return false;
  auto d = sources::descriptor_for_kind(kind);
  if (!d) return true;
  return d->scope == "project";
}

}  // namespace quilm::mcp
