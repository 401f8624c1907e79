// Skill folders: finding SKILL.md, reading its front matter, the tree signature, the rules that
// make relative paths from repositories, archives and the front end safe, copying and removing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills_hub/hub.h"

namespace quilm::skills_hub {

// The first folder whose "SKILL.md" (exactly) is a regular file, links followed.
std::optional<stdfs::path> first_dir_with_skill_md(const std::vector<stdfs::path>& folders);

namespace scan {
// folder/SKILL.md when it is a regular file (links followed), else folder/skill.md, else nothing.
std::optional<stdfs::path> find_skill_md(const stdfs::path& folder);
// (name, description); the name falls back to `fallback`, then to "Skill".
std::pair<std::string, std::string> read_skill_meta(std::string_view text, std::string_view fallback);
std::string front_matter_field(std::string_view text, std::string_view field);
}  // namespace scan

namespace core {
bool is_dir(const stdfs::path& p);  // links followed
}  // namespace core

namespace fsutil {
// SHA-256 over the sorted regular files (relative path, 0, "0", 0, bytes, 0); links and the names
// ".git", ".DS_Store", "Thumbs.db", ".gitignore" are left out. 64 lower-case hex digits.
std::string tree_signature(const stdfs::path& folder);

bool is_absolute_like(std::string_view text);
std::optional<std::string> normalize_rel_path(std::string_view text);
std::optional<std::string> visible_rel_path(std::string_view text);
std::optional<std::string> safe_name(std::string_view text);
stdfs::path lexical_absolute(const stdfs::path& p);
bool strictly_inside(const stdfs::path& base, const stdfs::path& p);
// The absolute path of `rel` under `root`, or nothing when `rel` is unsafe, lies outside, or an
// existing folder on the way (the root itself excepted) is a link or not a folder.
std::optional<stdfs::path> resolve_inside(const stdfs::path& root, std::string_view rel);
// resolve_inside under the hub's "managed" folder; "Invalid skill directory: {}" (internal).
HubResult<stdfs::path> managed_path(std::string_view rel);
bool is_symlink(const stdfs::path& p);

HubResult<void> guard_not_nested(const stdfs::path& source, const stdfs::path& dest);
// Replaces `dest` with a copy of `source`; no link below the source is followed or copied.
HubResult<void> copy_skill_tree(const stdfs::path& source, const stdfs::path& dest);
// Whatever is at `p` (a link as a link), never failing; no link is ever followed.
void remove_path(const stdfs::path& p);
void remove_empty_parents(const stdfs::path& p, const stdfs::path& stop);
}  // namespace fsutil

}  // namespace quilm::skills_hub
