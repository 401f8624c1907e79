// The built-in agent catalogue shipped in the resource folder ("agent-catalogs/agency-agents": a
// manifest, an index of agents, one prompt file each), the five commands that list, enable and
// resolve its agents, and the application's own agent, whose prompt is part of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/fwd.h"

namespace quilm::agent_catalog {

inline constexpr std::string_view kProviderId = "agency-agents";
inline constexpr std::string_view kOwnAgentId = "norv:velamor";

struct LocalizedText {
  std::string en;
  std::string zh_cn;
  // The Chinese text for "zh" and "zh-…" (any case, trimmed), else the English one.
  const std::string& pick(std::string_view locale) const;
};
QUILM_JSON_RECORD(LocalizedText);

struct CatalogDivision {
  std::string id;
  std::uint64_t order = 0;
  std::uint64_t count = 0;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  LocalizedText label;
};
QUILM_JSON_RECORD(CatalogDivision);

struct CatalogManifest {
  std::uint32_t schemaVersion = 0;
  std::string providerId;
  std::string displayName;
  std::string sourceUrl;
  std::string sourceRevision;
  std::string license;
  std::uint64_t divisionCount = 0;
  std::uint64_t agentCount = 0;
  std::vector<CatalogDivision> divisions;
};
QUILM_JSON_RECORD(CatalogManifest);

struct CatalogAgent {
  std::string id;
  std::string providerId;
  std::string divisionId;
  std::string sourceRevision;
  std::string promptPath;
  std::string promptHash;
  LocalizedText name;
  LocalizedText description;
  std::optional<std::string> emoji;
};
QUILM_JSON_RECORD(CatalogAgent);

struct CatalogAgentsDocument {
  std::uint32_t schemaVersion = 0;
  std::vector<CatalogAgent> agents;
};
QUILM_JSON_RECORD(CatalogAgentsDocument);

struct AgentCatalog {
  std::filesystem::path root;
  CatalogManifest manifest;
  std::vector<CatalogAgent> agents;
};

// The source address and revision the shipped catalogue must name (constants of the build).
std::string_view expected_source_url();
std::string_view expected_source_revision();

Result<void> validate_relative_path(std::string_view value, std::string_view label);
Result<void> validate_agent_id(std::string_view id);
// The candidates in order: <resources>/agent-catalogs/agency-agents, <resources>/resources/…,
// beside the executable, and the source checkout the program was built from.
std::vector<std::filesystem::path> catalog_candidates(
    const std::optional<std::filesystem::path>& resource_dir);
Result<AgentCatalog> load_catalog(const std::optional<std::filesystem::path>& resource_dir);
// The same over explicit candidates (tests).
Result<AgentCatalog> load_catalog_from(const std::vector<std::filesystem::path>& candidates);
Result<std::pair<CatalogAgent, std::string>> read_agent_prompt(const AgentCatalog& catalog,
                                                               std::string_view id);

// ---- views and commands ------------------------------------------------------------------------

struct BuiltInAgentProviderView {
  std::string id, displayName, sourceUrl, sourceRevision, license;
};
QUILM_JSON_RECORD(BuiltInAgentProviderView);
struct BuiltInAgentDivisionView {
  std::string id;
  std::uint64_t order = 0;
  std::optional<std::string> icon, color;
  std::string label;
  std::uint64_t count = 0, enabledCount = 0;
};
QUILM_JSON_RECORD(BuiltInAgentDivisionView);
struct BuiltInAgentView {
  std::string id, divisionId, name, description;
  std::optional<std::string> icon;
  bool enabled = false;
};
QUILM_JSON_RECORD(BuiltInAgentView);
struct BuiltInAgentCatalogView {
  BuiltInAgentProviderView provider;
  std::vector<BuiltInAgentDivisionView> divisions;
  std::vector<BuiltInAgentView> agents;
};
QUILM_JSON_RECORD(BuiltInAgentCatalogView);
struct BuiltInAgentPrompt {
  std::string id, prompt, promptHash;
};
QUILM_JSON_RECORD(BuiltInAgentPrompt);
struct ResolvedBuiltInAgent {
  std::string id, name;
  std::optional<std::string> icon;
  std::string prompt, promptHash;
};
QUILM_JSON_RECORD(ResolvedBuiltInAgent);

std::vector<std::string> sorted_unique_ids(const std::vector<std::string>& stored);
BuiltInAgentCatalogView catalog_view(const AgentCatalog& catalog, std::string_view locale,
                                     const std::vector<std::string>& enabled);
std::vector<std::string> apply_agent_enabled(std::vector<std::string> list, std::string_view id,
                                             bool enabled);
std::vector<std::string> apply_division_enabled(std::vector<std::string> list,
                                                const std::set<std::string>& ids, bool enabled);
ResolvedBuiltInAgent own_agent();

// The command bodies over an explicit resource folder, and the dispatcher's forms.
Result<BuiltInAgentCatalogView> list_built_in_agents_in(const std::optional<std::filesystem::path>& resources,
                                                        std::string locale);
Result<BuiltInAgentPrompt> get_built_in_agent_prompt_in(const std::optional<std::filesystem::path>& resources,
                                                        std::string agent_id);
// `changed` runs once a change is saved ("settings://changed" for the host's forms).
Result<void> set_built_in_agent_enabled_in(const std::optional<std::filesystem::path>& resources,
                                           std::string agent_id, bool enabled,
                                           const std::function<void()>& changed = {});
Result<void> set_built_in_agent_division_enabled_in(const std::optional<std::filesystem::path>& resources,
                                                    std::string division_id, bool enabled,
                                                    const std::function<void()>& changed = {});
Result<ResolvedBuiltInAgent> resolve_enabled_built_in_agent_in(
    const std::optional<std::filesystem::path>& resources, std::string agent_id);

Result<BuiltInAgentCatalogView> list_built_in_agents(host::Host& app, std::string locale);
Result<BuiltInAgentPrompt> get_built_in_agent_prompt(host::Host& app, std::string agent_id);
Result<void> set_built_in_agent_enabled(host::Host& app, std::string agent_id, bool enabled);
Result<void> set_built_in_agent_division_enabled(host::Host& app, std::string division_id, bool enabled);
Result<ResolvedBuiltInAgent> resolve_enabled_built_in_agent(host::Host& app, std::string agent_id);

}  // namespace quilm::agent_catalog
