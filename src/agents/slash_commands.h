// The user's slash commands and skills for the composer's completion: markdown command files in
// the well-known command folders of the workspace and of the global agent folders, skill folders
// holding a SKILL.md, and the skills folders plugins keep in the Codex plugin cache. Read only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::slash_commands {

struct SlashCommandEntry {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> argumentHint;
  std::string source;  // "workspace", "global" or "plugin"
  std::string kind;    // "command" or "skill"
  bool operator==(const SlashCommandEntry&) const = default;
};
QUILM_JSON_RECORD(SlashCommandEntry);

struct SlashCommandFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  bool operator==(const SlashCommandFrontMatter&) const = default;
};

using SourcedDir = std::pair<std::filesystem::path, std::string>;

// The command body (run on the blocking pool by the dispatcher).
Result<std::vector<SlashCommandEntry>> list_slash_commands(db::Db& db, std::string path);
Result<std::vector<SlashCommandEntry>> collect_slash_commands(db::Db& db, std::string_view workspace);
// Both folder lists for a resolved workspace, existing folders only, each folder once.
std::vector<SlashCommandEntry> collect_in(const std::filesystem::path& workspace);

std::vector<SlashCommandEntry> walk_command_dir(const std::filesystem::path& folder,
                                                const std::filesystem::path& root, std::string_view source);
void walk_skill_dir(const std::filesystem::path& folder, std::string_view source, int depth,
                    std::vector<SlashCommandEntry>& out);
// The "skills" folders under <base>/plugins/cache (down to depth 8), sorted by path, each with the
// source "plugin". The skills hub lists plugin skills through this same function.
std::vector<SourcedDir> plugin_command_dirs(const std::filesystem::path& base);

SlashCommandFrontMatter parse_front_matter(std::string_view text);
void apply_front_matter_line(std::string_view line, std::optional<std::string>& description,
                             std::optional<std::string>& argument_hint);
std::optional<std::string> unquote_value(std::string_view text);
std::vector<SlashCommandEntry> dedupe_and_sort(const std::vector<std::vector<SlashCommandEntry>>& lists);

}  // namespace quilm::slash_commands
