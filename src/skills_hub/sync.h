// Moving a managed skill into the engines' skills folders and out again, and the inventory of
// every skill the hub can see on disk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills_hub/hub.h"

namespace quilm::skills_hub::target_sync {

// Makes `link` a directory link to `target`; false when the system refuses, which selects a copy.
using LinkFn = std::function<bool(const stdfs::path& target, const stdfs::path& link)>;

struct SyncHooks {
  LinkFn make_link;  // empty: symlink(2)
  const Clock* clock = nullptr;
};

Json list_skills(const Clock& clock = Clock::system());
HubResult<void> sync_one(std::string_view directory, std::string_view target, const SyncHooks& hooks = {});
// (all succeeded, one {"target","ok","error"} per id in the given order)
std::pair<bool, Json> sync_to_targets(std::string_view directory, const std::vector<std::string>& ids,
                                      const SyncHooks& hooks = {});
// One {"target","ok","kept","error"} per id.
Json remove_from_targets(std::string_view directory, const std::vector<std::string>& ids);
bool present_in_target(std::string_view directory, std::string_view target);
std::optional<size_t> find_entry(const Json& skills, std::string_view id_or_key);
std::optional<std::string> source_path_of(std::string_view directory);
HubResult<Json> skill_content(std::string_view rel);
void collect_skill_dirs(const stdfs::path& folder, const std::string& prefix, int depth,
                        std::vector<std::string>& out);

}  // namespace quilm::skills_hub::target_sync
