// The public skill store: catalogue sections, search, and installing a store skill's package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "skills_hub/hub.h"

namespace quilm::skills_hub {

struct SkillhubEntry {
  std::string slug, name, description, version;
  uint64_t downloads = 0, stars = 0;
  std::optional<std::string> category, publisher, iconUrl, homepage;
  bool verified = false;
  bool installed = false;
};
Json to_json(const SkillhubEntry& e);

namespace scan {
// The managed copy named by the slug holds a SKILL.md (or skill.md).
bool has_skill_md(std::string_view slug);
}  // namespace scan

namespace skillhub {

// Limits of a package: a passed limit fails the install before anything reaches "managed".
inline constexpr size_t kMaxPackageBytes = size_t(16) << 20;
inline constexpr size_t kMaxMemberBytes = 2'097'152;
inline constexpr size_t kMaxUnpackedBytes = size_t(32) << 20;
inline constexpr size_t kMaxMembers = 1000;

std::optional<std::string> normalize_slug(std::string_view text);
std::string percent_encode(std::string_view text);
std::optional<SkillhubEntry> showcase_entry(const Json& item);
std::optional<SkillhubEntry> search_entry(const Json& item);

Result<Json> fetch_json(const std::string& url);
Result<std::string> download_package(const std::string& url);
Result<std::vector<SkillhubEntry>> catalog(std::string_view section);
Result<std::vector<SkillhubEntry>> search(std::string_view query);
// Unpacks into the hub's "tmp", then swaps the copy into "managed". Refuses to replace a skill of
// that folder name that came from elsewhere, or a store copy changed since it was installed.
Result<Json> install_blocking(std::string_view slug, const std::string& package,
                              const Clock& clock = Clock::system());
Result<Json> install_skill(std::string_view slug, const Clock& clock = Clock::system());

// The one-time start-up install of the first five "hot" skills, marked by ".skillhub-preinstalled"
// in the hub home; a failed catalogue leaves no marker, so the next start tries again.
void preinstall(const Clock& clock = Clock::system());

// The command bodies.
Result<Json> catalog_command(std::string section);
Result<Json> search_command(std::string q);
Result<Json> install_command(std::string slug);

}  // namespace skillhub
}  // namespace quilm::skills_hub
