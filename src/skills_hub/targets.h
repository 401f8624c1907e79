// The engines the hub serves: where each keeps its skills, which folders hold skills an engine or
// a plugin provides, and the views the front end shows.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills_hub/hub.h"

namespace quilm::skills_hub::core {

struct Target {
  std::string_view id;
  std::string_view label;
  bool offered;
};

inline constexpr std::string_view kBuiltinSkill = "quilm-plugin-creator";

// Fourteen rows, always walked in this order.
const std::array<Target, 14>& target_table();
const Target* find_target(std::string_view id);
std::vector<stdfs::path> target_homes(const Target& t);
// The first listed variable that is set and not empty, taken as it stands; else ~/<folder>/agent.
stdfs::path agent_dir_home(const std::vector<std::string_view>& vars, std::string_view folder);
std::vector<stdfs::path> skills_roots(const Target& t);
// "Unsupported target: {}" (invalid_input) at the first unknown id.
HubResult<void> validate_targets(const std::vector<std::string>& ids);
Json target_views();
// (folder, "system" | "plugin")
std::vector<std::pair<stdfs::path, std::string>> provided_skill_roots();
// "builtin", "system", "plugin", or nothing when the hub may manage the name.
std::optional<std::string> provided_skill_kind(std::string_view name);
int source_kind_rank(std::string_view kind);

}  // namespace quilm::skills_hub::core
