/*
 * Switches one MCP server on or off, or removes it, by rewriting the configuration file that
 * governs it. A switch passes from mcp_set_enabled, which resolves the workspace, to
 * config::set_enabled, which splits the entry id into kind and name and picks a routine by kind.
 * That routine hands write_agent_file a callback that turns the current text into the new text,
 * then reads the entry back so the caller gets what is stored. Removal runs through
 * templates::remove_server, which ties the path to its claimed source before the text is edited.
 * The callbacks derive everything from the text they are given, so they can run again on newer
 * text.
 */
#include "mcp/switch.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/text.h"
#include "core/toml_edit.h"
#include "mcp/config.h"
#include "mcp/sources.h"
#include "mcp/toml_read.h"
#include "settings/workspace_guard.h"

namespace quilm::mcp {

namespace stdfs = std::filesystem;

// clang-format off
QUILM_JSON_DEFINE(McpSetEnabledRequest,
    {"entryId", &R::entryId},
    {"enabled", &R::enabled},
    {"version", &R::version},
    {"workspace", &R::workspace, json::flags::defaulted | json::flags::null_default});
// The workspace is consulted only for a claude_local removal; the project sources derive theirs
// from the file's own path.
QUILM_JSON_DEFINE(McpRemoveTarget,
    {"source", &R::source},
    {"name", &R::name},
    {"file", &R::file},
    {"workspace", &R::workspace, json::flags::defaulted | json::flags::null_default});
// clang-format on

namespace {

// Sent only when a built-in server is to be turned off; a request to turn one on passes through to
// the normal switch.
constexpr std::string_view kBuiltinOff =
    "Orvane默认 MCP（orvane-aigc / orvane-oa）为应用内置能力，不可停用或移除";
constexpr std::string_view kBuiltinRemove =
    "Orvane默认 MCP（orvane-aigc / orvane-oa）为应用内置能力，不可移除";

// The result points into the document, so a change made through it shows up when the root is
// serialised. A missing key gives null and is not inserted, which lets callers test for it without
// altering the file's content.
Json* writable_member(Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &*it;
}

// The JSON writers' text: two-space indentation, members in their order.
std::string json_text(const Json& doc, bool final_newline) {
  std::string out = json::dump_pretty(doc);
  // The switch writers ask for the final newline, the removal in json_without does not.
  if (final_newline) out.push_back('\n');
  return out;
}

// An absent file is an ENOENT error and not an empty document, so switching a server through this
// path cannot create its configuration file.
McpResult<Json> parse_current(const std::optional<std::string>& text, const stdfs::path& path) {
  if (!text) return std::unexpected(McpError::from_io(path, ENOENT));
  return parse_json_text(*text, path);
}

std::optional<stdfs::path> ws_path(const std::optional<std::string>& ws) {
  if (!ws) return std::nullopt;
  return stdfs::path(*ws);
}

// Compares the text with the version the caller last saw. A redo pass skips the comparison, and
// absent text passes here because the callers report the missing file themselves.
McpResult<void> check_first(const std::optional<std::string>& text, std::string_view expected, bool redo) {
  if (redo || !text) return {};
  return config::check_version(*text, expected);
}

// TOML "enabled" of one server; the document is edited in place.
McpResult<void> set_enabled_in(toml_edit::Document& doc, const toml_read::Parsed& parsed,
                               const std::string& name, bool on) {
  // The parsed tree serves only for the lookups; the change goes into the document, whose text is
  // what gets written.
  const toml::table* servers = parsed.root["mcp_servers"].as_table();
  if (!servers) return std::unexpected(McpError::not_found("配置文件中没有 mcp_servers 表"));
  // The server must already be a table, so that setting its switch does not bring a new, otherwise
  // empty server into being.
  if (!(*servers)[name].as_table()) return std::unexpected(McpError::server_not_found(name));
  // set_raw takes TOML source text, hence the bare words true and false instead of a quoted
  // string.
  auto r = doc.set_raw({"mcp_servers", name}, "enabled", on ? "true" : "false");
  if (!r) return std::unexpected(McpError::internal(r.error()));
  return {};
}

// Builds the source text of a one-line TOML array: two items a and b become the two quoted strings
// between brackets, parted by a comma, and no items give an empty pair of brackets.
std::string toml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += toml_edit::quote_string(items[i]);
  }
  return out + "]";
}

}  // namespace

namespace config {

// Drops every occurrence before adding, so repeating a switch changes nothing more and duplicates
// collapse. With items a, b, a and the name a, adding gives b, a and removing gives b.
std::vector<std::string> toggle_name(std::vector<std::string> items, const std::string& name, bool add) {
  items.erase(std::remove(items.begin(), items.end(), name), items.end());
  if (add) items.push_back(name);
  return items;
}

// A missing key counts as an empty list, but a value of another type is an error, because writing
// the list back would replace whatever the user has there.
McpResult<std::vector<std::string>> read_string_list(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::vector<std::string>{};
  if (!it->is_array()) return std::unexpected(McpError::format(std::string(key) + " 不是数组，未做修改"));
  return string_items(&*it);
}

// An emptied list takes its key out of the object instead of leaving an empty array behind, which
// matches how read_string_list treats a missing key.
void write_string_list(Json& object, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) {
    object.erase(std::string(key));
    return;
  }
  Json arr = Json::array();
  for (const auto& i : items) arr.push_back(i);
  object[std::string(key)] = std::move(arr);
}

McpResult<void> set_toml_enabled(const stdfs::path& file, const std::string& name, bool on,
                                 std::string_view expected_version, const std::optional<stdfs::path>& ws) {
  AgentWrite w;
  w.workspace = ws;
  w.edit = [&](const std::optional<std::string>& text, bool redo) -> McpResult<std::string> {
    if (!text) return std::unexpected(McpError::from_io(file, ENOENT));
    // The version is compared before parsing, so a file that changed since the caller read it is
    // reported as such and not as a syntax error or a missing server.
    if (auto c = check_first(text, expected_version, redo); !c) return std::unexpected(c.error());
    auto parsed = toml_read::parse(*text, file);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto r = set_enabled_in(parsed->doc, *parsed, name, on); !r) return std::unexpected(r.error());
    return parsed->doc.text();
  };
  auto r = write_agent_file(file, w);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Fetches the entry again after a write with the ordinary readers, so the returned state is what a
// later listing would derive from the file and not what the switch meant to store.
McpResult<McpConfigEntry> reload_entry(const stdfs::path& file, std::string_view kind,
                                       const std::string& name, const std::optional<std::string>& workspace) {
  McpResult<std::vector<McpConfigEntry>> entries = std::vector<McpConfigEntry>{};
  if (file.extension() == ".toml") {
    entries = read_toml_entries(file, kind);
  } else if (kind == "claude_project") {
    McpConfigSection s = claude_codex_section(workspace);
    // The section covers several Claude and Codex sources; only an error of the project's own
    // source fails the reload, so an unrelated broken file does not hide a switch that was
    // written.
    for (const auto& e : s.errors)
      if (e.source == "claude_project") return std::unexpected(McpError::internal(e.message));
    entries = std::move(s.entries);
  } else {
    // One file holds both the user-wide and the local servers, so it is read the same way for both
    // kinds and the id comparison below picks the right entry.
    entries = read_claude_user_file(file, "claude_user", workspace);
  }
  if (!entries) return std::unexpected(entries.error());
  // The kind is part of the id, which keeps apart servers of the same name: claude_user:x and
  // claude_local:x are different entries.
  const std::string id = std::string(kind) + ":" + name;
  for (auto& e : *entries)
    if (e.id == id) return std::move(e);
  return std::unexpected(McpError::not_found(fmt::format("MCP server \"{}\" not found after write", name)));
}

namespace {

// What a switch is asked to do.
struct Switch {
  std::string kind;
  std::string name;
  bool on = false;
  // This view and the workspace reference below borrow from the caller of set_enabled, so a Switch
  // must not be kept beyond that call.
  std::string_view expected_version;
  const std::optional<std::string>& workspace;
};

// Codex keeps each server's switch in its TOML table ("enabled"), user-wide or in the project.
McpResult<McpConfigEntry> set_codex_enabled(const Switch& sw) {
  stdfs::path t;
  // Stays empty for codex_user, so the write is given no workspace; a project file gets the
  // required workspace as its boundary.
  std::optional<std::string> ws;
  if (sw.kind == "codex_user") {
    t = codex_user_file();
  } else {
    auto w = require_workspace(sw.workspace);
    if (!w) return std::unexpected(w.error());
    ws = *w;
    t = codex_project_file(*w);
  }
  if (auto r = set_toml_enabled(t, sw.name, sw.on, sw.expected_version, ws_path(ws)); !r)
    return std::unexpected(r.error());
  return reload_entry(t, sw.kind, sw.name, ws);
}

// Claude's user-wide and local servers are switched per project: the project's record in
// ~/.claude.json lists the disabled ones ("disabledMcpServers").
McpResult<McpConfigEntry> set_claude_user_enabled(const Switch& sw) {
  // Needed even for a user-wide server, since the list to be changed sits in one project's record.
  auto ws = require_workspace(sw.workspace);
  if (!ws) return std::unexpected(ws.error());
  const std::string& name = sw.name;
  const stdfs::path f = claude_user_file();
  AgentWrite w;
  w.edit = [&](const std::optional<std::string>& text, bool redo) -> McpResult<std::string> {
    if (auto c = check_first(text, sw.expected_version, redo); !c) return std::unexpected(c.error());
    auto root = parse_current(text, f);
    if (!root) return std::unexpected(root.error());
    // Both pointers lead into root, so the list written through record below is part of the
    // document serialised at the end.
    Json* projects = writable_member(*root, "projects");
    Json* record = projects && projects->is_object() ? find_project(*projects, *ws) : nullptr;
    auto holds = [&](Json* servers) { return servers && servers->is_object() && servers->contains(name); };
    // The server may be defined user-wide or in this project's record. A name found in neither is
    // refused, so the disabled list does not gain an entry for an unknown server.
    if (!holds(writable_member(*root, "mcpServers")) &&
        !(record && holds(writable_member(*record, "mcpServers"))))
      return std::unexpected(McpError::server_not_found(name));
    // A project without a record is refused instead of being given one, even when the server
    // itself exists user-wide.
    if (!record) return std::unexpected(McpError::not_found("配置文件中没有这个项目的记录，未做修改"));
    if (!record->is_object()) return std::unexpected(McpError::format("projects 条目不是对象，未做修改"));
    auto list = read_string_list(*record, "disabledMcpServers");
    if (!list) return std::unexpected(list.error());
    // The list names disabled servers, so the switch is inverted: with a and b listed, turning b
    // on leaves a, and then turning a on removes the key.
    write_string_list(*record, "disabledMcpServers", toggle_name(std::move(*list), name, !sw.on));
    return json_text(*root, true);
  };
  auto r = write_agent_file(f, w);
  if (!r) return std::unexpected(r.error());
  return reload_entry(f, sw.kind, name, *ws);
}

// A project's .mcp.json servers are switched in the project's .claude/settings.local.json (the
// enabled and disabled lists); .mcp.json itself is only read, for the version and the name.
McpResult<McpConfigEntry> set_claude_project_enabled(const Switch& sw) {
  auto ws = require_workspace(sw.workspace);
  if (!ws) return std::unexpected(ws.error());
  const std::string& name = sw.name;
  const stdfs::path p = claude_project_file(*ws);
  const stdfs::path s = claude_settings_local_file(*ws);
  // Read outside the write callback because this file is not the one being written. The caller's
  // version belongs to .mcp.json, so the check happens here and not against the settings file.
  auto text = read_text_file(p);
  if (!text) return std::unexpected(text.error());
  // An empty expected version skips the comparison.
  if (!sw.expected_version.empty() && file_version(*text) != sw.expected_version)
    return std::unexpected(McpError::conflict(std::string(kConflictText)));
  auto project = parse_json_text(*text, p);
  if (!project) return std::unexpected(project.error());
  Json* servers = writable_member(*project, "mcpServers");
  if (!servers || !servers->is_object() || !servers->contains(name))
    return std::unexpected(McpError::server_not_found(name));
  AgentWrite w;
  w.workspace = stdfs::path(*ws);
  // The settings file need not exist yet; the callback then starts from an empty object, and this
  // setting covers a .claude folder that is absent too.
  w.create_parents = true;
  // The redo flag is unused, because there is no version to compare for the settings file and both
  // lists are rebuilt from whatever text arrives.
  w.edit = [&](const std::optional<std::string>& current, bool) -> McpResult<std::string> {
    Json root = Json::object();
    if (current) {
      auto parsed = parse_json_text(*current, s);
      if (!parsed) return std::unexpected(parsed.error());
      if (!parsed->is_object())
        return std::unexpected(McpError::format("settings.local.json 根节点不是对象"));
      root = std::move(*parsed);
    }
    // The name ends up on exactly one of the two lists. With a enabled and b disabled, turning b
    // on gives a, b as the enabled list and removes the disabled key.
    auto enabled = read_string_list(root, "enabledMcpjsonServers");
    if (!enabled) return std::unexpected(enabled.error());
    auto disabled = read_string_list(root, "disabledMcpjsonServers");
    if (!disabled) return std::unexpected(disabled.error());
    write_string_list(root, "enabledMcpjsonServers", toggle_name(std::move(*enabled), name, sw.on));
    write_string_list(root, "disabledMcpjsonServers", toggle_name(std::move(*disabled), name, !sw.on));
    return json_text(root, true);
  };
  auto r = write_agent_file(s, w);
  if (!r) return std::unexpected(r.error());
  // Reads back through the .mcp.json path: its extension keeps reload_entry off the TOML branch,
  // and the kind then selects the combined section.
  return reload_entry(p, "claude_project", name, *ws);
}

// OMP's own server lists win over a server's switch: a server on them is switched in OMP.
McpResult<void> refuse_omp_listed(const Switch& sw) {
  // The user-level file is consulted even when a project's server is being switched. Without such
  // a file there are no lists, so nothing is refused.
  auto omp = sources::first_existing_file(sources::source_locations("omp_user", sw.workspace));
  if (!omp) return {};
  auto lists = sources::read_omp_server_lists(*omp);
  auto has = [&](const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), sw.name) != v.end();
  };
  // Being on either list is enough to refuse, even if the requested state is the one the list
  // already imposes.
  if (has(lists.disabled) || has(lists.enabled))
    return std::unexpected(McpError::readonly(fmt::format(
        "omp_server_list: \"{}\" is on OMP's disabledServers/enabledServers list; use /mcp enable or "
        "/mcp disable in OMP",
        sw.name)));
  return {};
}

// Grok's TOML: the server's own switch and the top-level "disabled_mcp_servers" list.
McpResult<std::string> grok_switched(const Switch& sw, const stdfs::path& file,
                                     const std::optional<std::string>& text, bool redo) {
  if (!text) return std::unexpected(McpError::from_io(file, ENOENT));
  if (auto c = check_first(text, sw.expected_version, redo); !c) return std::unexpected(c.error());
  auto parsed = toml_read::parse(*text, file);
  if (!parsed) return std::unexpected(parsed.error());
  // The server's own switch and the list further down are changed in the same document, so they
  // agree after one write. Turning b off while the list holds a gives b enabled = false and the
  // list a, b.
  if (auto r = set_enabled_in(parsed->doc, *parsed, sw.name, sw.on); !r) return std::unexpected(r.error());
  std::vector<std::string> list;
  if (const toml::node* n = parsed->root.get("disabled_mcp_servers")) {
    // Returning here also discards the switch already set in the document, as its text is handed
    // on only at the end.
    if (!n->is_array())
      return std::unexpected(McpError::format("disabled_mcp_servers 不是数组，未解析该字段"));
    list = toml_read::string_items(n);
  }
  list = toggle_name(std::move(list), sw.name, !sw.on);
  // The empty path addresses the top level of the document. An emptied list is taken out instead
  // of being written as an empty array.
  auto r = list.empty() ? parsed->doc.remove({}, "disabled_mcp_servers")
                        : parsed->doc.set_raw({}, "disabled_mcp_servers", toml_list(list));
  if (!r) return std::unexpected(McpError::internal(r.error()));
  return parsed->doc.text();
}

// OMP's and OpenCode's JSON: the server's "enabled" or "disabled" member, as the source names it.
McpResult<std::string> json_switched(const Switch& sw, const sources::McpSourceSpec& row,
                                     const stdfs::path& file, const std::optional<std::string>& text,
                                     bool redo) {
  if (auto c = check_first(text, sw.expected_version, redo); !c) return std::unexpected(c.error());
  auto root = parse_current(text, file);
  if (!root) return std::unexpected(root.error());
  Json* servers = writable_member(*root, row.servers_key);
  if (!servers || !servers->is_object())
    return std::unexpected(McpError::not_found(fmt::format("配置文件中没有 {} 表", row.servers_key)));
  Json* server = writable_member(*servers, sw.name);
  if (!server || !server->is_object()) return std::unexpected(McpError::server_not_found(sw.name));
  // Only the member this source uses is written, and created if absent. For the Disabled style the
  // value is inverted: turning a server on stores disabled as false.
  switch (row.enabled_style) {
    case sources::EnabledStyle::Enabled:
      (*server)["enabled"] = sw.on;
      break;
    case sources::EnabledStyle::Disabled:
      (*server)["disabled"] = !sw.on;
      break;
    case sources::EnabledStyle::AlwaysOn:
      return std::unexpected(McpError::readonly("该来源没有原生启停开关"));
  }
  return json_text(*root, true);
}

// The other engines' writable kinds: the first existing file of the source, switched in place, then
// the entry read back from it.
McpResult<McpConfigEntry> set_source_enabled(const Switch& sw, const sources::McpSourceDescriptor& d) {
  const std::string& kind = sw.kind;
  const sources::McpSourceSpec* row = sources::spec_for_kind(kind);
  // The candidates come preferred first, so the file changed is the first one that exists; the
  // later ones are left alone.
  auto file = sources::first_existing_file(sources::source_locations(kind, sw.workspace));
  if (!row || !file) return std::unexpected(McpError::not_found("配置文件不存在，未做修改"));
  // Asked once before the write, for the user and the project source of OMP alike, because a
  // change to the server's own member would be overridden by the lists.
  if (row->engine == "omp")
    if (auto refused = refuse_omp_listed(sw); !refused) return std::unexpected(refused.error());
  // Only a project-scoped source confines the write to the workspace; a user-wide file is written
  // without that boundary.
  const std::optional<stdfs::path> ws = d.scope == "project" ? ws_path(sw.workspace) : std::nullopt;
  AgentWrite w;
  w.workspace = ws;
  if (kind == "grok_user") {
    w.edit = [&](const std::optional<std::string>& text, bool redo) {
      return grok_switched(sw, *file, text, redo);
    };
  } else if (kind == "omp_user" || kind == "omp_project" || kind == "opencode_user" ||
             kind == "opencode_project") {
    // The readers accept comments, but the writer serialises the parsed value, which no longer has
    // them. The refusal comes before the callback is set, so the file stays untouched.
    if (sources::read::is_jsonc_path(*file))
      return std::unexpected(McpError::readonly("JSONC 文件带注释，写入会丢注释，未做修改"));
    w.edit = [&](const std::optional<std::string>& text, bool redo) {
      return json_switched(sw, *row, *file, text, redo);
    };
  } else {
    // A kind whose descriptor says writable still needs an editing branch above; without one it
    // stops here, before any write.
    return std::unexpected(McpError::readonly("this MCP source is read-only in the current build"));
  }
  auto written = write_agent_file(*file, w);
  if (!written) return std::unexpected(written.error());
  // The reader follows the row's format, with JSON as the fallback for every format other than
  // toml and yaml.
  McpResult<std::vector<McpConfigEntry>> entries =
      row->format == "toml"   ? sources::read::read_toml_source(*row, *file)
      : row->format == "yaml" ? sources::read::read_dsh_profile(*file)
                              : sources::read::read_json_source(*row, *file);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries)
    if (e.name == sw.name) return std::move(e);
  return std::unexpected(McpError::not_found(fmt::format("写入后未找到 MCP 服务「{}」", sw.name)));
}

}  // namespace

McpResult<McpConfigEntry> set_enabled(std::string_view id, bool on, std::string_view expected_version,
                                      const std::optional<std::string>& workspace) {
  // Only the first colon separates, so a server name may contain more of them: codex_user:a:b
  // gives the kind codex_user and the name a:b.
  const auto colon = id.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(McpError::invalid_input("invalid MCP entry id"));
  const std::string kind(id.substr(0, colon));
  auto d = sources::descriptor_for_kind(kind);
  if (!d) return std::unexpected(McpError::invalid_input("unknown MCP source"));
  // This gate stands before all the routines below, which do not check the descriptor's writable
  // flag themselves. The explanation falls back from the readable reason to its code and then to a
  // general text.
  if (!d->writable)
    return std::unexpected(McpError::readonly(d->readonly_reason        ? *d->readonly_reason
                                              : d->readonly_reason_code ? *d->readonly_reason_code
                                                                        : "this MCP source is read-only"));
  const std::string name(text::trim(id.substr(colon + 1)));
  if (name.empty()) return std::unexpected(McpError::invalid_input("MCP server name must not be empty"));

  const Switch sw{kind, name, on, expected_version, workspace};
  // The five Claude and Codex kinds have routines of their own; the remaining writable kinds are
  // handled from their table row.
  if (kind == "codex_user" || kind == "codex_project") return set_codex_enabled(sw);
  if (kind == "claude_user" || kind == "claude_local") return set_claude_user_enabled(sw);
  if (kind == "claude_project") return set_claude_project_enabled(sw);
  return set_source_enabled(sw, *d);
}

}  // namespace config

McpResult<Json> mcp_set_enabled(db::Db& db, McpSetEnabledRequest request) {
  if (!request.enabled) {
    const auto colon = request.entryId.find(':');
    // The name alone decides, whatever the source kind, and before the workspace is resolved. An
    // id without a colon falls through to config::set_enabled, which rejects it as invalid.
    if (colon != std::string::npos &&
        templates::is_builtin_name(std::string_view(request.entryId).substr(colon + 1)))
      return std::unexpected(McpError::readonly(std::string(kBuiltinOff)));
  }
  auto ws = resolve_workspace(request.workspace, db);
  if (!ws) return std::unexpected(ws.error());
  auto entry = config::set_enabled(request.entryId, request.enabled, request.version, *ws);
  if (!entry) return std::unexpected(entry.error());
  return to_json(*entry);
}

Result<void> mcp_remove(db::Db& db, McpRemoveTarget target) { return templates::remove_server(target, &db); }

namespace templates {

// Trims as config::set_enabled does, so an id with blanks around the name is still recognised. The
// comparison is exact and case-sensitive.
bool is_builtin_name(std::string_view name) {
  const std::string_view n = text::trim(name);
  return n == "orvane-aigc" || n == "orvane-oa" || n == "orvane-shop";
}

namespace {

// Compares resolved paths, so a symbolic link or a parent segment in the target's path still
// matches. weakly_canonical also accepts a path that does not exist, which leaves a missing file
// to the later existence check.
bool same_file(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return stdfs::weakly_canonical(a, ec) == stdfs::weakly_canonical(b, ec) && !ec;
}

// Without a database no project file can be removed from, as nothing else here can confirm the
// workspace; the user-wide sources do not come through this check.
Result<void> admitted(db::Db* db, const stdfs::path& folder) {
  if (!db) return fail("需要应用数据库来确认工作区");
  auto r = files::resolve_workspace_path(folder.string(), *db);
  if (!r) return fail(r.error());
  return {};
}

// Accepts just the characters TOML allows in an unquoted key: my-server_2 passes, while a.b, a
// name with a blank and the empty name do not.
bool toml_key_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

namespace {

// The file must be the source's own (a project file inside a workspace the application admits);
// the folder the write must stay inside for a project file.
Result<std::optional<stdfs::path>> check_remove_target(const McpRemoveTarget& target, const stdfs::path& file,
                                                       db::Db* db) {
  const std::string& source = target.source;
  std::optional<stdfs::path> workspace;
  // Both kinds live in the same user file, so they share the check and leave the workspace empty.
  if (source == "claude_user" || source == "claude_local") {
    if (!same_file(file, config::claude_user_file()))
      return fail("该配置文件不是此来源的文件: " + target.file);
  } else if (source == "codex_user") {
    if (!same_file(file, config::codex_user_file()))
      return fail("该配置文件不是此来源的文件: " + target.file);
  } else if (source == "claude_project") {
    if (file.filename() != ".mcp.json") return fail("该配置文件不是此来源的文件: " + target.file);
    if (auto a = admitted(db, file.parent_path()); !a) return std::unexpected(a.error());
    workspace = stdfs::canonical(file.parent_path());
  } else if (source == "codex_project") {
    // The workspace is two levels above the file: /w/.codex/config.toml belongs to /w, and both
    // trailing names must match before that folder is derived.
    if (file.filename() != "config.toml" || file.parent_path().filename() != ".codex")
      return fail("该配置文件不是此来源的文件: " + target.file);
    if (auto a = admitted(db, file.parent_path().parent_path()); !a) return std::unexpected(a.error());
    workspace = stdfs::canonical(file.parent_path().parent_path());
  } else {
    return fail(fmt::format("暂不支持移除该来源（{}）", source));
  }
  return workspace;
}

// Codex's config.toml without the server's table (kept as written otherwise).
Result<std::string> toml_without(const McpRemoveTarget& target, const std::string& text) {
  const std::string& name = target.name;
  // The text is parsed twice: this document makes the edit while keeping the rest of the text, and
  // the table below answers what exists.
  auto doc = toml_edit::Document::parse(text);
  if (!doc) return fail("TOML 解析失败: " + doc.error());
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string("TOML 解析失败: ") + std::string(e.description()));
  }
  const toml::table* servers = root["mcp_servers"].as_table();
  // An inline mcp_servers table is turned down with the same message as a missing one, since the
  // removal below addresses the server as a table of its own.
  if (!servers || servers->is_inline()) return fail("config.toml 无 mcp_servers 表");
  if (!servers->contains(name)) return fail(fmt::format("`{}` 不存在于 {}", name, target.file));
  if (auto r = doc->remove({"mcp_servers"}, name); !r) return fail(r.error());
  return doc->text();
}

// Claude's JSON without the server: a local entry out of the named workspace's record (else the
// first record that has it), a user or project entry out of "mcpServers".
Result<std::string> json_without(const McpRemoveTarget& target, const std::string& text,
                                 const std::optional<std::string>& local_ws) {
  const std::string& name = target.name;
  const std::string& source = target.source;
  auto parsed = json::parse(text);
  if (!parsed) return fail("JSON 解析失败: " + parsed.error());
  Json& root = *parsed;
  if (source == "claude_local") {
    Json* projects = writable_member(root, "projects");
    if (!projects || !projects->is_object()) return fail("~/.claude.json 缺少 projects");
    Json* record = nullptr;
    // A named workspace is binding: if its record lacks the server, the removal fails and no other
    // project's record is searched.
    if (local_ws) {
      record = config::find_project(*projects, *local_ws);
      Json* servers = record ? writable_member(*record, "mcpServers") : nullptr;
      if (!servers || !servers->is_object() || !servers->contains(name)) record = nullptr;
    } else {
      // Stops at the first record that has the server; further projects with a server of that name
      // keep theirs.
      for (auto& [_, r] : projects->items()) {
        Json* servers = writable_member(r, "mcpServers");
        if (servers && servers->is_object() && servers->contains(name)) {
          record = &r;
          break;
        }
      }
    }
    if (!record) return fail(fmt::format("`{}` 不存在于任何工作区本地配置", name));
    (*record)["mcpServers"].erase(name);
  } else {
    Json* servers = writable_member(root, "mcpServers");
    // Affects only the wording of the errors; user and project files are edited alike.
    const bool user = source == "claude_user";
    if (!servers || !servers->is_object())
      return fail(user ? "mcpServers 字段缺失或不是对象" : ".mcp.json 缺少 mcpServers");
    if (!servers->contains(name))
      return fail(user ? fmt::format("`{}` 不存在于用户级配置", name)
                       : fmt::format("`{}` 不存在于该工作区配置", name));
    // Removing the last server leaves mcpServers behind as an empty object.
    servers->erase(name);
  }
  return json_text(root, false);
}

}  // namespace

Result<void> remove_server(const McpRemoveTarget& target, db::Db* db) {
  const std::string& name = target.name;
  if (name.empty()) return fail("缺少要移除的 server 名称");
  if (target.file.empty()) return fail("缺少配置文件路径（请刷新列表后重试）");
  if (is_builtin_name(name)) return fail(std::string(kBuiltinRemove));
  const std::string& source = target.source;
  const stdfs::path file(target.file);
  // Set for a project file: the write stays inside it.
  Result<std::optional<stdfs::path>> workspace = check_remove_target(target, file, db);
  // The path comes from the request, so it is matched to its source before the file is looked at
  // or read.
  if (!workspace) return fail(std::move(workspace).error());
  if (!is_existing_file(file)) return fail("配置文件不存在: " + target.file);
  // Applies to Codex only, where the name serves as a TOML key; the JSON sources look the name up
  // as a plain string.
  if (source.starts_with("codex") && !toml_key_name(name)) return fail("server 名称包含 TOML 键不支持字符");
  // The record a "claude_local" removal edits: the named workspace's when one is given.
  std::optional<std::string> local_ws;
  // A blank workspace counts as none, in which case json_without searches the records of all
  // projects.
  if (source == "claude_local" && target.workspace && !text::trim(*target.workspace).empty()) {
    if (!db) return fail("需要应用数据库来确认工作区");
    auto r = files::resolve_workspace_path(text::trim(*target.workspace), *db);
    if (!r) return fail(r.error());
    local_ws = path_text(*r);
  }

  // The file is saved aside once before the first write; a refusal out of the edit is a plain text.
  std::string refusal;
  bool backed_up = false;
  config::AgentWrite w;
  w.workspace = *workspace;
  // A removal request carries no version, so the edit applies to the text as it is now and fails
  // only if the server is gone or the text cannot be edited.
  w.edit = [&](const std::optional<std::string>& text, bool) -> McpResult<std::string> {
    auto refuse = [&](std::string t) -> McpResult<std::string> {
      // Kept outside the callback as well, so that the plain wording is still at hand after the
      // error has passed through write_agent_file.
      refusal = std::move(t);
      return std::unexpected(McpError::internal(refusal));
    };
    if (!text) return refuse("配置文件不存在: " + target.file);
    Result<std::string> out =
        source.starts_with("codex") ? toml_without(target, *text) : json_without(target, *text, local_ws);
    if (!out) return refuse(std::move(out).error());
    // The copy is made only once the new text exists, so a refused removal leaves no backup; a
    // failed backup stops the write.
    if (!backed_up) {
      if (auto b = backup_before_write(file); !b) return refuse(b.error());
      backed_up = true;
    }
    return std::move(*out);
  };
  auto r = config::write_agent_file(file, w);
  // An empty refusal means the failure arose outside the callback's own checks, so the writer's
  // message is used instead.
  if (!r) return fail(refusal.empty() ? r.error().message : refusal);
  return {};
}

}  // namespace templates

}  // namespace quilm::mcp
