// Reading a repository tree: which files are skill files, which folder holds a requested skill.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "skills_hub/client.h"
#include "skills_hub/hub.h"

namespace quilm::skills_hub {

namespace discover {
// "skill.md", or ending in "/skill.md", ASCII letters folded.
bool is_skill_file_path(std::string_view path);
std::string skill_dir_of(std::string_view path);
// Blob entries whose path is `folder` or lies below it, in tree order.
Json entries_under(const Json& tree, std::string_view folder);
bool dir_has_skill_md(const Json& tree, std::string_view folder);
std::string normalize_skill_name(std::string_view text);
std::optional<std::string> best_skill_dir(const Json& tree, std::string_view requested);
std::optional<std::string> resolve_skill_dir(const Json& tree, std::string_view folder);

inline constexpr size_t kMaxSkillFilesPerRepo = 200;
inline constexpr int64_t kCacheLifetimeMs = 3'600'000;

std::string repo_fingerprint(const Json& repos);
// A discovered skill, nothing (skipped) or a rate-limit failure.
HubTry<std::optional<Json>> read_repo_skill(const http::Client& c, const std::string& owner,
                                            const std::string& name, const std::string& branch,
                                            const std::string& tree_path);
HubTry<Json> discover_repo(const http::Client& c, const Json& repo);
Json dedupe_and_sort(const Json& skills);
std::optional<std::pair<Json, int64_t>> read_cache(std::string_view fingerprint, const Clock& clock);
HubResult<void> write_cache(std::string_view fingerprint, const Json& skills, const Clock& clock);
HubTry<Json> discover(bool force, const Clock& clock = Clock::system());
}  // namespace discover

namespace updates_popular {
// SHA-256 over the sorted "path:sha" lines of the blobs under `directory`, or nothing.
std::optional<std::string> source_signature(const Json& tree, std::string_view directory);
}  // namespace updates_popular

}  // namespace quilm::skills_hub
