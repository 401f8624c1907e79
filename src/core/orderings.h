// Comes-before rules shared by the lists the user sees (skills, files, bots, addresses, ...).
// Each is a strict weak ordering to hand to std::sort / std::stable_sort. "Ascending text" is
// byte-wise comparison of the UTF-8 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace quilm::orderings {

using Json = nlohmann::ordered_json;

// Skills: descending "installs" (missing or not a number counts as 0).
bool skills_by_installs(const Json& a, const Json& b);
// Skills: ascending text of "name" (numbers and booleans printed, anything else empty).
bool skills_by_name(const Json& a, const Json& b);
// Skills: descending integer "invocations" (missing counts as 0).
bool skills_by_invocations(const Json& a, const Json& b);
// Skill folders: ascending path text.
bool skill_folders_by_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Records with a text "id": ascending id.
bool by_text_id(const Json& a, const Json& b);
// Codex rollout files: ascending file name (no file name first), then the whole path.
bool rollout_files(const std::filesystem::path& a, const std::filesystem::path& b);

// Two-key and ranked orderings over plain values.
bool by_two_keys(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2);
bool by_rank_then_text(int rank_a, std::string_view a, int rank_b, std::string_view b);

struct BotKey {
  bool pinned = false;
  int64_t created_at = 0;
  std::string_view name;
};
// Bots: pinned first, then newest first, then ascending name.
bool bots(const BotKey& a, const BotKey& b);

struct DirEntryKey {
  bool is_dir = false;
  std::string_view name;
};
// Directory listings: folders before files, then ascending name.
bool directory_entries(const DirEntryKey& a, const DirEntryKey& b);

// The text of a JSON value as the name ordering sees it.
std::string name_text(const Json& v);

}  // namespace quilm::orderings
