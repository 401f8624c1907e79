/*
 * Decides which MCP entries may run on demand, stores that choice in the settings and lists the
 * chosen servers for a run. Entries of one engine that share a name compete by scope level: the
 * lowest level wins and the others count as shadowed. A choice is stored under a key made from the
 * entry id, with the workspace path in front for project entries, and only "onDemand" is written,
 * so a missing key means "eager". Reading, setting and mounting must all build that key through
 * the same function, or a saved choice would not be found again. The environment expansion used
 * for definitions is here too.
 */
#include "mcp/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/record.h"
#include "core/text.h"
#include "mcp/config.h"
#include "mcp/inventory.h"
#include "mcp/sources.h"
#include "settings/settings.h"

namespace quilm::mcp {

// clang-format off
QUILM_JSON_DEFINE(McpSetLaunchModeRequest,
    {"entryId", &R::entryId},
    {"mode", &R::mode},
    {"workspace", &R::workspace, json::flags::defaulted | json::flags::null_default});
// clang-format on

namespace config {

// The part after the last underscore decides, or the whole kind if it has none. For engine
// "claude", "claude_local" gives 0, "claude_project" 1 and "claude_user" 2; a "local" source of an
// engine other than the two named ranks as 2.
int scope_of_source(std::string_view engine, std::string_view kind) {
  const auto us = kind.rfind('_');
  const std::string_view tail = us == std::string_view::npos ? kind : kind.substr(us + 1);
  if (tail == "local") return (engine == "claude" || engine == "codebuddy") ? 0 : 2;
  if (tail == "project") return 1;
  return 2;
}

}  // namespace config

namespace launch {

namespace {

// Unreadable settings give an empty map, so entries show as eager and on_demand_servers mounts
// nothing.
std::map<std::string, std::string> stored_modes() {
  auto s = settings::load_settings();
  if (!s) return {};
  return s->mcpLaunchModes;
}

McpConfigSection everything(const std::optional<std::string>& workspace) {
  McpConfigSection all = config::claude_codex_section(workspace);
  sources::engine_section(all, workspace);
  return all;
}

}  // namespace

bool engine_supports_on_demand(std::string_view e) {
  return e == "claude" || e == "codebuddy" || e == "codex" || e == "omp";
}

// Compares plain ASCII ranges, so the answer does not depend on the locale and letters outside
// ASCII are refused.
bool is_name_token(std::string_view n) {
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The first matching test gives the reason, so the order decides what is reported: an
// "omp_project" entry with transport "http" answers "transport", not "workspace_file". No value
// means the entry itself allows on-demand mode; shadowing is judged separately because it depends
// on the other entries.
std::optional<std::string> on_demand_unsupported_reason(const McpConfigEntry& e) {
  if (!engine_supports_on_demand(e.engine)) return "engine";
  // A declared transport decides alone; the command is looked at only when none is declared.
  if (e.transport ? (*e.transport != "stdio" && *e.transport != "local") : !e.command) return "transport";
  if (e.source == "omp_project") return "workspace_file";
  if (e.engine == "omp" && !e.env_keys.empty()) return "workspace_env";
  if (e.source == "codex_project") return "project_trust";
  if (e.engine == "codex" && !is_name_token(e.name)) return "name";
  return std::nullopt;
}

// A reason in the entry itself goes before "shadowed", which could vanish once the other entry is
// removed.
std::optional<std::string> launch_mode_unsupported(const McpConfigEntry& e,
                                                   const std::set<std::string>& shadowed) {
  if (auto r = on_demand_unsupported_reason(e)) return r;
  if (shadowed.contains(e.id)) return "shadowed";
  return std::nullopt;
}

// The first pass finds the lowest level for each engine and name, the second collects the entries
// above it. If Claude has "git" in its local, project and user sources, the levels are 0, 1 and 2,
// so the project and user entries are shadowed. Entries on the same lowest level do not shadow
// each other.
std::set<std::string> shadowed_entries(const std::vector<McpConfigEntry>& entries) {
  std::map<std::pair<std::string, std::string>, int> lowest;
  for (const auto& e : entries) {
    const int level = config::scope_of_source(e.engine, e.source);
    auto [it, fresh] = lowest.try_emplace({e.engine, e.name}, level);
    if (!fresh) it->second = std::min(it->second, level);
  }
  std::set<std::string> out;
  for (const auto& e : entries)
    if (config::scope_of_source(e.engine, e.source) > lowest[{e.engine, e.name}]) out.insert(e.id);
  return out;
}

// An entry outside project scope is keyed by its id alone, so its choice holds in every workspace.
// A project entry with id X in workspace "/w" gets "/w|X", and no key at all without a workspace.
std::optional<std::string> launch_mode_key(std::string_view id, std::string_view scope,
                                           const std::optional<std::string>& workspace) {
  if (scope != "project") return std::string(id);
  if (!workspace) return std::nullopt;
  std::error_code ec;
  // The canonical path lets a workspace opened through a symbolic link share its choices with the
  // real folder. If it cannot be resolved, the path is used as given.
  std::filesystem::path canonical = std::filesystem::canonical(*workspace, ec);
  const std::string ws = ec ? *workspace : path_text(canonical);
  return ws + "|" + std::string(id);
}

// `entries` must be the full list, since shadowing is judged within it. Mode and reason are filled
// in independently: an entry that has become unsupported still shows its stored "onDemand" beside
// the reason.
void apply_launch_modes(std::vector<McpConfigEntry>& entries, const std::optional<std::string>& workspace,
                        const std::map<std::string, std::string>& modes) {
  const auto shadowed = shadowed_entries(entries);
  for (auto& e : entries) {
    e.launch_mode_unsupported = launch_mode_unsupported(e, shadowed);
    auto key = launch_mode_key(e.id, e.scope, workspace);
    auto it = key ? modes.find(*key) : modes.end();
    e.launch_mode = it != modes.end() && it->second == "onDemand" ? "onDemand" : "eager";
  }
}

void apply_launch_modes(std::vector<McpConfigEntry>& entries, const std::optional<std::string>& workspace) {
  apply_launch_modes(entries, workspace, stored_modes());
}

McpResult<void> set_launch_mode(const McpConfigEntry& entry, const std::vector<McpConfigEntry>& all,
                                std::string_view mode, const std::optional<std::string>& workspace) {
  if (mode != "onDemand" && mode != "eager")
    return std::unexpected(McpError::invalid_input("unknown launch mode: " + std::string(mode)));
  // Only switching to on demand is checked. Going back to eager stays possible for an entry that
  // has since become shadowed or unsupported.
  if (mode == "onDemand")
    if (auto reason = launch_mode_unsupported(entry, shadowed_entries(all)))
      return std::unexpected(McpError::unsupported("launch mode unsupported: " + *reason));
  auto key = launch_mode_key(entry.id, entry.scope, workspace);
  if (!key) return std::unexpected(McpError::invalid_input("project MCP entries need a workspace"));
  // Held from the load to the save until the function returns, so that another writer using this
  // lock cannot change the settings in between and have its change overwritten.
  auto lock = settings::lock_settings();
  auto s = settings::load_settings();
  if (!s) return std::unexpected(McpError::internal(s.error()));
  if (mode == "onDemand") {
    s->mcpLaunchModes[*key] = "onDemand";
  } else {
    s->mcpLaunchModes.erase(*key);
  }
  auto saved = settings::save_settings(*s);
  if (!saved) return std::unexpected(McpError::internal(saved.error()));
  return {};
}

// Picks one entry per name first and filters afterwards. The order matters: a disabled local entry
// still hides a user entry of the same name, and that user entry is not mounted in its place.
Result<std::vector<engine::McpMount>> on_demand_servers(std::string_view engine,
                                                        const std::string& workspace) {
  std::vector<engine::McpMount> out;
  if (!engine_supports_on_demand(engine)) return out;
  const auto modes = stored_modes();
  const std::optional<std::string> ws =
      workspace.empty() ? std::nullopt : std::optional<std::string>(workspace);
  McpConfigSection all = everything(ws);
  // Per name the entry the agent itself uses: the lowest scope level, the first of equals.
  std::vector<const McpConfigEntry*> chosen;
  // `chosen` points into all.entries, so that vector must not grow or be reordered until the loops
  // are done.
  for (const auto& e : all.entries) {
    if (e.engine != engine) continue;
    auto it = std::find_if(chosen.begin(), chosen.end(),
                           [&](const McpConfigEntry* c) { return c->name == e.name; });
    if (it == chosen.end()) {
      chosen.push_back(&e);
    } else if (config::scope_of_source(e.engine, e.source) <
               config::scope_of_source((*it)->engine, (*it)->source)) {
      *it = &e;
    }
  }
  for (const McpConfigEntry* e : chosen) {
    if (!e->enabled || on_demand_unsupported_reason(*e)) continue;
    auto key = launch_mode_key(e->id, e->scope, ws);
    if (!key) continue;
    auto it = modes.find(*key);
    if (it == modes.end() || it->second != "onDemand") continue;
    auto def = find_config_entry(e->id, ws);
    // One definition that cannot be read fails the whole list, with the entry id in the message,
    // so the run does not go on with a server silently missing.
    if (!def) return fail(e->id + ": " + def.error().message);
    Json mount = Json::object();
    // Command, arguments, environment and folder are passed on as the definition has them; no
    // placeholder is expanded here.
    mount["command"] = def->command ? Json(*def->command) : Json(nullptr);
    mount["args"] = def->args;
    if (!def->env.empty()) {
      Json env = Json::object();
      for (const auto& [k, v] : def->env) env[k] = v;
      mount["env"] = std::move(env);
    }
    if (def->cwd) mount["cwd"] = *def->cwd;
    out.emplace_back(e->name, std::move(mount));
  }
  return out;
}

// A transport that is not recognised falls through to the command and then the URL. So " sse " is
// trimmed and gives "http", while an unfamiliar word beside a command gives "stdio".
std::string transport_of(const McpServerDefinition& d) {
  if (d.transport) {
    const std::string t(text::trim(*d.transport));
    if (t == "stdio" || t == "local") return "stdio";
    if (t == "http" || t == "streamable-http" || t == "sse" || t == "remote") return "http";
  }
  if (d.command) return "stdio";
  if (d.url) return "http";
  return "unknown";
}

std::string expand_field(const McpServerDefinition& d, std::string_view text) {
  if (d.workspace_file) return std::string(text);
  return probe::expand_env(text);
}

}  // namespace launch

namespace probe {

// Goes through the text once and does not scan inserted values again, so a value that itself
// contains "${" stays as it is. With X unset, "a${X:-b}c" copies "a", splits "X:-b" into the name
// X and the default "b", and ends as "abc".
std::string expand_env(std::string_view text) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    // The first closing brace ends the placeholder, so a default cannot contain one. Without a
    // closing brace the rest is copied unchanged.
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    const auto dflt = inner.find(":-");
    const std::string_view name = dflt == std::string_view::npos ? inner : inner.substr(0, dflt);
    auto value = env::get(name);
    // An empty value counts as unset, as with ":-" in the shell, and so does one that is not valid
    // UTF-8, which would spoil the resulting text. Without a default the placeholder then
    // disappears.
    if (value && !value->empty() && text::is_valid_utf8(*value)) {
      out += *value;
    } else if (dflt != std::string_view::npos) {
      out.append(inner.substr(dflt + 2));
    }
    pos = close + 1;
  }
  return out;
}

}  // namespace probe

// Capturing `app` by reference is sound because the callback runs before the inner call returns.
McpResult<Json> mcp_set_launch_mode_command(host::Host& app, db::Db& db, McpSetLaunchModeRequest request) {
  return mcp_set_launch_mode(db, std::move(request), [&app] { settings::broadcast_settings_changed(app); });
}

// The lock taken in launch::set_launch_mode is released by the time `changed` runs, so the
// callback may load or lock the settings itself.
McpResult<Json> mcp_set_launch_mode(db::Db& db, McpSetLaunchModeRequest request,
                                    const std::function<void()>& changed) {
  auto ws = resolve_workspace(request.workspace, db);
  if (!ws) return std::unexpected(ws.error());
  McpConfigSection all = launch::everything(*ws);
  const McpConfigEntry* entry = find_entry_by_id(all.entries, request.entryId);
  if (!entry) return std::unexpected(McpError::not_found("MCP entry not found"));
  if (auto r = launch::set_launch_mode(*entry, all.entries, request.mode, *ws); !r)
    return std::unexpected(r.error());
  if (changed) changed();
  // Reads the settings again, so the reply shows what was stored. The whole list is passed because
  // shadowing depends on the other entries.
  launch::apply_launch_modes(all.entries, *ws);
  const McpConfigEntry* updated = find_entry_by_id(all.entries, request.entryId);
  if (!updated) return std::unexpected(McpError::not_found("MCP entry not found"));
  return to_json(*updated);
}

}  // namespace quilm::mcp
