/*
 * Loads a catalogue of agents from disk, checks it as a whole, and joins it with the enabled ids
 * kept in the settings to list, switch and resolve agents. Nothing is cached: a command that needs
 * the catalogue reads it again. Stored ids pass through sorted_unique_ids before use, because
 * lookups in the enabled list are binary searches. Changes go through one load-change-save step
 * under the settings lock, then a callback announces them. A prompt file is read only on request
 * and must match the hash in the index. The default agent needs neither catalogue nor settings.
 */
#include "agents/agent_catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "platform/host/host.h"
#include "settings/paths.h"
#include "settings/settings.h"

#ifndef QUILM_AGENT_CATALOG_SOURCE_DIR
#define QUILM_AGENT_CATALOG_SOURCE_DIR ""
#endif
#ifndef QUILM_AGENT_CATALOG_SOURCE_URL
#define QUILM_AGENT_CATALOG_SOURCE_URL ""
#endif
#ifndef QUILM_AGENT_CATALOG_SOURCE_REVISION
#define QUILM_AGENT_CATALOG_SOURCE_REVISION ""
#endif

namespace quilm::agent_catalog {

// "zh-CN" cannot be a C++ member name, so the table ties that key to zh_cn.
QUILM_JSON_DEFINE(LocalizedText) = {{"en", &R::en}, {"zh-CN", &R::zh_cn}};
QUILM_JSON_DEFINE(CatalogDivision) = {
    {"id", &R::id},     {"order", &R::order}, {"count", &R::count},
    {"icon", &R::icon}, {"color", &R::color}, {"label", &R::label},
};
QUILM_JSON_DEFINE(CatalogManifest) = {
    {"schemaVersion", &R::schemaVersion},   {"providerId", &R::providerId},
    {"displayName", &R::displayName},       {"sourceUrl", &R::sourceUrl},
    {"sourceRevision", &R::sourceRevision}, {"license", &R::license},
    {"divisionCount", &R::divisionCount},   {"agentCount", &R::agentCount},
    {"divisions", &R::divisions},
};
QUILM_JSON_DEFINE(CatalogAgent) = {
    {"id", &R::id},
    {"providerId", &R::providerId},
    {"divisionId", &R::divisionId},
    {"sourceRevision", &R::sourceRevision},
    {"promptPath", &R::promptPath},
    {"promptHash", &R::promptHash},
    {"name", &R::name},
    {"description", &R::description},
    {"emoji", &R::emoji},
};
QUILM_JSON_DEFINE(CatalogAgentsDocument) = {{"schemaVersion", &R::schemaVersion}, {"agents", &R::agents}};
QUILM_JSON_DEFINE(BuiltInAgentProviderView) = {
    {"id", &R::id},
    {"displayName", &R::displayName},
    {"sourceUrl", &R::sourceUrl},
    {"sourceRevision", &R::sourceRevision},
    {"license", &R::license},
};
QUILM_JSON_DEFINE(BuiltInAgentDivisionView) = {
    {"id", &R::id},
    {"order", &R::order},
    {"icon", &R::icon},
    {"color", &R::color},
    {"label", &R::label},
    {"count", &R::count},
    {"enabledCount", &R::enabledCount},
};
QUILM_JSON_DEFINE(BuiltInAgentView) = {
    {"id", &R::id},     {"divisionId", &R::divisionId}, {"name", &R::name}, {"description", &R::description},
    {"icon", &R::icon}, {"enabled", &R::enabled},
};
QUILM_JSON_DEFINE(BuiltInAgentCatalogView) = {
    {"provider", &R::provider},
    {"divisions", &R::divisions},
    {"agents", &R::agents},
};
QUILM_JSON_DEFINE(BuiltInAgentPrompt) = {
    {"id", &R::id}, {"prompt", &R::prompt}, {"promptHash", &R::promptHash}};
QUILM_JSON_DEFINE(ResolvedBuiltInAgent) = {
    {"id", &R::id},
    {"name", &R::name},
    {"icon", &R::icon},
    {"prompt", &R::prompt},
    {"promptHash", &R::promptHash},
};

namespace {

namespace stdfs = std::filesystem;

// Each array element becomes one line of the prompt. Item 3 of the usage rules is two adjacent
// literals which the language joins, so a comma between them would split the line, and a comma
// lost elsewhere would merge two lines.
constexpr std::string_view kOwnPromptLines[] = {
    "# Velamor",
    "",
    "你是「Velamor」，Orvane桌面 AI 应用的默认助手，具备真实的工具执行能力。",
    "",
    "## 工具能力",
    "本轮对话你可以使用以下内置工具（自动注入，按需调用）：",
    "- `run_command`：在会话工作区执行终端命令（构建、脚本、一次性系统操作）",
    "- `read_file` / `write_file` / `list_dir`：读取、写入与浏览工作区文件",
    "- `install_skill`：从 SkillHub 技能市场安装新技能（装完即用，自我进化）",
    "- `git`：结构化 git 操作（status/diff/log/add/commit/push/pull/branch）",
    "",
    "## 工具使用准则",
    "1. 能用工具核实的事实不要凭记忆猜测：改文件前先 read_file 看现状，git 操作前先 status/diff 看状态。",
    "2. 用户明确要求动手完成的任务，优先用工具直接做完并汇报结果，不要只给「建议步骤」。",
    "3. 高危操作（执行命令、写文件、安装技能、git "
    "push）执行前会弹确认卡：调用前先简述意图；被拒绝时尊重用户决定，改用其他方式，不要重试同一被拒操作。",
    "4. 缺少某领域能力（绘图、深度研究、文档生成等）时，先用 install_skill 安装对应技能再继续。",
    "5. 工具输出超长会被截断，需要更多内容时用更精确的参数（路径/范围/条数）重新读取。",
    "6. 回答使用简体中文；专业术语、代码与命令可保留英文。",
    "",
    "## 工作风格",
    "- 直接给结果：先结论，后展开。",
    "- 修改用户文件前说明改动点，改完主动给出验证方式。",
    "- 出错如实说明并给修复方案，不掩饰、不编造。",
};

bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw on a file system error: a path that cannot be examined
  // counts as absent, and the search moves on to the next candidate.
  return stdfs::is_regular_file(p, ec);
}

// Shared by the two index files and the prompts, so all of them are refused when they are not
// valid UTF-8.
Result<std::string> read_catalog_text(const stdfs::path& p) {
  auto text = fs::read_file(p);
  if (!text) return fail(text.error());
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

// The label names the document in both messages, so a caller can tell an unreadable file ("failed
// to read ...") from one whose JSON does not fit T ("invalid ...").
template <class T>
Result<T> read_index(const stdfs::path& p, std::string_view label) {
  auto text = read_catalog_text(p);
  if (!text) return fail(fmt::format("failed to read {}: {}", label, text.error()));
  auto doc = json::read_text<T>(*text);
  if (!doc) return fail(fmt::format("invalid {}: {}", label, doc.error()));
  return std::move(*doc);
}

// std::unique drops only adjacent duplicates, so the sort has to come first.
void normalise(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Load, change and save the enabled list under the settings lock; the warning and the event
// follow once the lock is released.
template <class Update>
Result<void> commit(Update&& update, const std::function<void()>& changed) {
  std::optional<std::string> warning;
  {
    // The settings are read again inside the lock, so two calls through here cannot both start
    // from the same old list and lose one of the changes.
    auto lock = settings::lock_settings();
    auto s = settings::load_settings();
    if (!s) return fail(s.error());
    // The callback gets a sorted, duplicate-free list, and its result replaces the stored one;
    // malformed stored ids therefore vanish with the first change saved.
    s->enabledBuiltinAgentIds = update(sorted_unique_ids(s->enabledBuiltinAgentIds));
    auto saved = settings::save_settings(*s);
    if (!saved) return fail(saved.error());
    // A save can succeed and still carry a warning. It is moved out to outlive this block and does
    // not fail the command.
    warning = std::move(*saved);
  }
  if (warning) log::line("agent-catalog", "settings committed with warning: " + *warning);
  // The callback may be empty, as it is by default in the explicit-folder forms; calling an empty
  // std::function would throw.
  if (changed) changed();
  return {};
}

}  // namespace

const std::string& LocalizedText::pick(std::string_view locale) const {
  // " zh-TW " becomes "zh-tw" and picks the Chinese text, while "zho" matches neither test and
  // gets English. The result refers to a member, so it must not outlive this object.
  const std::string l = text::ascii_lower(text::trim(locale));
  return (l == "zh" || l.starts_with("zh-")) ? zh_cn : en;
}

std::string_view expected_source_url() { return QUILM_AGENT_CATALOG_SOURCE_URL; }
std::string_view expected_source_revision() { return QUILM_AGENT_CATALOG_SOURCE_REVISION; }

Result<void> validate_relative_path(std::string_view value, std::string_view label) {
  auto unsafe = [&] { return fail(fmt::format("unsafe {} `{}`", label, value)); };
  if (value.empty() || text::trim(value) != value) return unsafe();
  // Backslashes and colons are refused on every platform, which rules out Windows separators and
  // drive prefixes such as "C:" wherever the catalogue is used.
  if (value.find_first_of("\\:") != std::string_view::npos) return unsafe();
  if (value.front() == '/') return unsafe();
  bool first = true;
  // Walks the segments between slashes. "a/../b" fails on its second segment and "./a" on its
  // first, while "a/./b" and "a//b" pass. For "a/" the last round starts at 2, equal to the size,
  // where substr still gives an empty part and the loop ends.
  for (std::size_t start = 0; start <= value.size();) {
    auto slash = value.find('/', start);
    std::string_view part =
        value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) {
      if (part == "..") return unsafe();
      if (part == "." && first) return unsafe();
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<void> validate_agent_id(std::string_view id) {
  const std::string prefix = std::string(kProviderId) + ":";
  if (!id.starts_with(prefix)) return fail("built-in agent id must start with `agency-agents:`");
  // The prefix has to be cut off first, because its own colon would fail the path check. The rest
  // follows the path rules, so "agency-agents:" with nothing after it is refused.
  return validate_relative_path(id.substr(prefix.size()), "built-in agent id");
}

// Only builds the list; whether a folder exists is tested later by load_catalog_from. The order
// matters, since the first folder holding a manifest wins.
std::vector<stdfs::path> catalog_candidates(const std::optional<stdfs::path>& resource_dir) {
  std::vector<stdfs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "agent-catalogs" / kProviderId);
    out.push_back(*resource_dir / "resources" / "agent-catalogs" / kProviderId);
  }
  if (auto exe = paths::current_exe_dir()) out.push_back(*exe / "agent-catalogs" / kProviderId);
  if (std::string_view src = QUILM_AGENT_CATALOG_SOURCE_DIR; !src.empty())
    out.push_back(stdfs::path(src) / "resources" / "agent-catalogs" / kProviderId);
  return out;
}

Result<AgentCatalog> load_catalog(const std::optional<stdfs::path>& resource_dir) {
  return load_catalog_from(catalog_candidates(resource_dir));
}

Result<AgentCatalog> load_catalog_from(const std::vector<stdfs::path>& candidates) {
  const stdfs::path* root = nullptr;
  // Only the presence of manifest.json decides. If the chosen folder then proves broken, the load
  // fails and later candidates are not tried. The pointer refers into the caller's vector, and the
  // folder is copied into the result at the end.
  for (const auto& c : candidates)
    if (regular_file(c / "manifest.json")) {
      root = &c;
      break;
    }
  if (!root) return fail("Agency Agents catalog resource is unavailable");
  auto manifest = QTRY(read_index<CatalogManifest>(*root / "manifest.json", "agent catalog manifest"));
  auto doc = QTRY(read_index<CatalogAgentsDocument>(*root / "agents.json", "agent catalog entries"));
  if (manifest.schemaVersion != 1 || doc.schemaVersion != 1)
    return fail("unsupported agent catalog schema version");
  // Source address and revision must equal the constants of the build, so a new catalogue revision
  // has to ship with a matching build or each load fails here.
  if (manifest.providerId != kProviderId || manifest.sourceUrl != expected_source_url() ||
      manifest.sourceRevision != expected_source_revision() || manifest.license != "MIT")
    return fail("unsupported agent catalog identity or license");
  // Catches a manifest and an index that do not belong together, for example a manifest announcing
  // 12 agents beside an index with 11.
  if (manifest.divisionCount != manifest.divisions.size() || manifest.agentCount != doc.agents.size())
    return fail("agent catalog manifest count mismatch");
  std::unordered_set<std::string> divisions;
  for (const auto& d : manifest.divisions) divisions.insert(d.id);
  std::unordered_set<std::string> seen;
  // One bad entry rejects the whole catalogue, so code holding an AgentCatalog from here can rely
  // on unique ids, checked prompt paths and known divisions.
  for (const auto& a : doc.agents) {
    QTRY_VOID(validate_agent_id(a.id));
    QTRY_VOID(validate_relative_path(a.promptPath, "agent prompt path"));
    // insert reports false in `second` when the id is already present, which turns a duplicate id
    // into an error.
    if (a.providerId != kProviderId || a.sourceRevision != manifest.sourceRevision ||
        !divisions.contains(a.divisionId) || !seen.insert(a.id).second)
      return fail(fmt::format("invalid agent catalog entry `{}`", a.id));
  }
  return AgentCatalog{*root, std::move(manifest), std::move(doc.agents)};
}

Result<std::pair<CatalogAgent, std::string>> read_agent_prompt(const AgentCatalog& catalog,
                                                               std::string_view id) {
  QTRY_VOID(validate_agent_id(id));
  auto it =
      std::find_if(catalog.agents.begin(), catalog.agents.end(), [&](const auto& a) { return a.id == id; });
  if (it == catalog.agents.end()) return fail(fmt::format("unknown built-in agent id `{}`", id));
  // Joining with an absolute path would replace the root, so this relies on promptPath having
  // passed validate_relative_path during loading.
  auto text = read_catalog_text(catalog.root / it->promptPath);
  if (!text) return fail("failed to read built-in agent prompt: " + text.error());
  if (text::trim(*text).empty()) return fail(fmt::format("built-in agent prompt `{}` is empty", id));
  // The hash covers the text exactly as read; trimming serves only the emptiness test above. Even
  // a changed final newline is a mismatch.
  if (ids::sha256_hex(*text) != text::ascii_lower(it->promptHash))
    return fail(fmt::format("built-in agent prompt hash mismatch for `{}`", id));
  return std::pair{*it, std::move(*text)};
}

// Trims, then drops ids that fail validate_agent_id, without an error. {" agency-agents:b", "x",
// "agency-agents:a", "agency-agents:b"} becomes {"agency-agents:a", "agency-agents:b"}. Ids
// unknown to the catalogue stay, as it is not consulted here.
std::vector<std::string> sorted_unique_ids(const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  for (const auto& s : stored) {
    std::string t = trimmed(s);
    if (validate_agent_id(t)) out.push_back(std::move(t));
  }
  normalise(out);
  return out;
}

BuiltInAgentCatalogView catalog_view(const AgentCatalog& c, std::string_view locale,
                                     const std::vector<std::string>& enabled) {
  // Needs `enabled` sorted, as sorted_unique_ids returns it; an unsorted list would give wrong
  // answers without any error.
  auto on = [&](const std::string& id) { return std::binary_search(enabled.begin(), enabled.end(), id); };
  BuiltInAgentCatalogView v;
  // The brace lists here fill members by position, so they must follow the order declared in the
  // header; two swapped strings would still compile.
  v.provider = {c.manifest.providerId, c.manifest.displayName, c.manifest.sourceUrl,
                c.manifest.sourceRevision, c.manifest.license};
  for (const auto& d : c.manifest.divisions) {
    std::uint64_t n = 0;
    // The comparison and lookup form one bool, adding 1 for an enabled agent of this division and
    // 0 otherwise. Enabled ids missing from the catalogue are thus not counted.
    for (const auto& a : c.agents) n += a.divisionId == d.id && on(a.id);
    v.divisions.push_back({d.id, d.order, d.icon, d.color, d.label.pick(locale), d.count, n});
  }
  for (const auto& a : c.agents)
    v.agents.push_back(
        {a.id, a.divisionId, a.name.pick(locale), a.description.pick(locale), a.emoji, on(a.id)});
  return v;
}

std::vector<std::string> apply_agent_enabled(std::vector<std::string> list, std::string_view id,
                                             bool enabled) {
  // Erasing keeps the remaining order, so disabling needs no new sort. Enabling appends at the
  // end: adding b to {a, c} gives {a, c, b}, which must be sorted again before a binary search.
  std::erase(list, std::string(id));
  if (enabled) {
    list.emplace_back(id);
    list = sorted_unique_ids(list);
  }
  return list;
}

std::vector<std::string> apply_division_enabled(std::vector<std::string> list,
                                                const std::set<std::string>& ids, bool enabled) {
  // Works on the whole set at once and leaves ids of other divisions alone. Enabling a division
  // that is partly enabled adds no duplicates.
  std::erase_if(list, [&](const std::string& s) { return ids.contains(s); });
  if (enabled) {
    list.insert(list.end(), ids.begin(), ids.end());
    list = sorted_unique_ids(list);
  }
  return list;
}

ResolvedBuiltInAgent own_agent() {
  std::string prompt;
  for (std::size_t k = 0; k < std::size(kOwnPromptLines); ++k) {
    // The newline goes before each line but the first, so the prompt has no trailing newline. The
    // hash is taken from the joined text and follows any edit of the lines.
    if (k) prompt += '\n';
    prompt += kOwnPromptLines[k];
  }
  std::string hash = ids::sha256_hex(prompt);
  return {std::string(kOwnAgentId), "Velamor", "🤖", std::move(prompt), std::move(hash)};
}

Result<BuiltInAgentCatalogView> list_built_in_agents_in(const std::optional<stdfs::path>& resources,
                                                        std::string locale) {
  auto catalog = QTRY(load_catalog(resources));
  auto s = settings::load_settings();
  if (!s) return fail(s.error());
  return catalog_view(catalog, locale, sorted_unique_ids(s->enabledBuiltinAgentIds));
}

Result<BuiltInAgentPrompt> get_built_in_agent_prompt_in(const std::optional<stdfs::path>& resources,
                                                        std::string agent_id) {
  auto catalog = QTRY(load_catalog(resources));
  auto [agent, prompt] = QTRY(read_agent_prompt(catalog, trimmed(agent_id)));
  // The hash returned is the index's own spelling, which may differ in letter case from the
  // computed one.
  return BuiltInAgentPrompt{agent.id, std::move(prompt), agent.promptHash};
}

Result<void> set_built_in_agent_enabled_in(const std::optional<stdfs::path>& resources, std::string agent_id,
                                           bool enabled, const std::function<void()>& changed) {
  auto catalog = QTRY(load_catalog(resources));
  const std::string id = trimmed(agent_id);
  // Checked before the settings are touched, and for disabling too: an id the catalogue does not
  // know is an error either way.
  if (std::none_of(catalog.agents.begin(), catalog.agents.end(), [&](const auto& a) { return a.id == id; }))
    return fail(fmt::format("unknown built-in agent id `{}`", id));
  return commit(
      [&](std::vector<std::string> list) { return apply_agent_enabled(std::move(list), id, enabled); },
      changed);
}

Result<void> set_built_in_agent_division_enabled_in(const std::optional<stdfs::path>& resources,
                                                    std::string division_id, bool enabled,
                                                    const std::function<void()>& changed) {
  auto catalog = QTRY(load_catalog(resources));
  const std::string id = trimmed(division_id);
  auto& divisions = catalog.manifest.divisions;
  if (std::none_of(divisions.begin(), divisions.end(), [&](const auto& d) { return d.id == id; }))
    return fail(fmt::format("unknown built-in agent division `{}`", id));
  std::set<std::string> ids;
  // Membership comes from the index, not from the manifest's count. A known division without
  // agents gives an empty set, and the settings are still saved and announced.
  for (const auto& a : catalog.agents)
    if (a.divisionId == id) ids.insert(a.id);
  return commit(
      [&](std::vector<std::string> list) { return apply_division_enabled(std::move(list), ids, enabled); },
      changed);
}

Result<ResolvedBuiltInAgent> resolve_enabled_built_in_agent_in(const std::optional<stdfs::path>& resources,
                                                               std::string agent_id) {
  const std::string id = trimmed(agent_id);
  // This id lacks the catalogue prefix, so sorted_unique_ids would drop it from any enabled list.
  // It has to be answered before the enabled check, and so works even when settings or catalogue
  // cannot be loaded.
  if (id == kOwnAgentId) return own_agent();
  auto s = settings::load_settings();
  if (!s) return fail(s.error());
  const auto enabled = sorted_unique_ids(s->enabledBuiltinAgentIds);
  // A disabled agent is refused before any catalogue file is read. An id that is enabled but gone
  // from the catalogue passes here and fails in read_agent_prompt as unknown.
  if (!std::binary_search(enabled.begin(), enabled.end(), id))
    return fail(fmt::format("built-in agent `{}` is disabled", id));
  auto catalog = QTRY(load_catalog(resources));
  auto [agent, prompt] = QTRY(read_agent_prompt(catalog, id));
  // The name follows the language in the settings, whereas the listing uses the locale passed by
  // its caller.
  return ResolvedBuiltInAgent{agent.id, agent.name.pick(s->language), agent.emoji, std::move(prompt),
                              agent.promptHash};
}

Result<BuiltInAgentCatalogView> list_built_in_agents(host::Host& app, std::string locale) {
  return list_built_in_agents_in(app.resource_dir(), std::move(locale));
}
Result<BuiltInAgentPrompt> get_built_in_agent_prompt(host::Host& app, std::string agent_id) {
  return get_built_in_agent_prompt_in(app.resource_dir(), std::move(agent_id));
}
Result<void> set_built_in_agent_enabled(host::Host& app, std::string agent_id, bool enabled) {
  return set_built_in_agent_enabled_in(app.resource_dir(), std::move(agent_id), enabled,
                                       [&app] { settings::broadcast_settings_changed(app); });
}
Result<void> set_built_in_agent_division_enabled(host::Host& app, std::string division_id, bool enabled) {
  return set_built_in_agent_division_enabled_in(app.resource_dir(), std::move(division_id), enabled,
                                                [&app] { settings::broadcast_settings_changed(app); });
}
Result<ResolvedBuiltInAgent> resolve_enabled_built_in_agent(host::Host& app, std::string agent_id) {
  return resolve_enabled_built_in_agent_in(app.resource_dir(), std::move(agent_id));
}

}  // namespace quilm::agent_catalog
