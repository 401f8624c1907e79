// The skill the application ships itself: copied into every engine that is present, marked so
// later runs know which copies they wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "skills_hub/hub.h"

namespace quilm::skills_hub {

// The marker written into a folder the application manages inside an engine's folders.
struct ManagedMeta {
  std::string managedBy;
  std::string skill;
  std::string sourceHash;
  std::vector<std::string> files;
};
Json to_json(const ManagedMeta& m);
std::optional<ManagedMeta> managed_meta_from_json(const Json& j);

enum class ConfigWriteStatus { written, current, conflict, failed };
std::string_view to_text(ConfigWriteStatus s);

struct SkillTargetReport {
  std::string root;
  std::string path;
  ConfigWriteStatus action = ConfigWriteStatus::failed;
  std::optional<std::string> error;
};
Json to_json(const SkillTargetReport& r);

struct SkillInstallReport {
  std::optional<std::string> source;
  std::vector<SkillTargetReport> targets;
};
Json to_json(const SkillInstallReport& r);

namespace creator_skill {

inline constexpr std::string_view kMarker = ".quilm-managed.json";

stdfs::path marker_path(const stdfs::path& folder);
// Where the shipped skill may be, in order of preference.
std::vector<stdfs::path> source_candidates(const std::optional<stdfs::path>& resource_dir);
using ShippedFile = std::pair<std::string, std::string>;  // relative path, bytes
Result<void> write_managed_marker(const stdfs::path& dest, const std::vector<ShippedFile>& files,
                                  const std::string& hash);
SkillInstallReport install_from(const std::optional<stdfs::path>& source);
SkillInstallReport install_creator_skill(const std::optional<stdfs::path>& resource_dir);

}  // namespace creator_skill
}  // namespace quilm::skills_hub
