// The prompt library: the user's reusable prompts as markdown files in a global folder under the
// application home and in the workspace's ".quilm/prompts", with a small front-matter block for a
// description and an argument hint. Nothing is kept in memory; every call reads the folders.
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

namespace quilm::prompts {

struct CustomPromptEntry {
  std::string name;
  std::string path;
  std::optional<std::string> description;
  std::optional<std::string> argumentHint;
  std::string content;
  std::string scope;
  bool operator==(const CustomPromptEntry&) const = default;
};
QUILM_JSON_RECORD(CustomPromptEntry);

struct PromptsDirs {
  std::string workspace;
  std::string global;
};
QUILM_JSON_RECORD(PromptsDirs);

// What prompts_update changes: an absent or null key changes nothing.
struct PromptUpdates {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argumentHint;
  std::optional<std::string> content;
};
QUILM_JSON_RECORD(PromptUpdates);

struct ParsedPrompt {
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::string body;
  bool operator==(const ParsedPrompt&) const = default;
};

using ScopedDir = std::pair<std::filesystem::path, std::string>;

std::filesystem::path workspace_prompts_dir(const std::filesystem::path& workspace);
std::filesystem::path global_prompts_dir();
Result<std::vector<ScopedDir>> prompt_dirs(db::Db& db, std::string_view workspace);

ParsedPrompt parse_prompt_file(std::string_view text);
std::string render_prompt_file(const std::optional<std::string>& description,
                               const std::optional<std::string>& argument_hint, std::string_view content);
Result<std::string> validate_prompt_name(std::string_view name);
Result<void> ensure_prompt_path_allowed(const std::filesystem::path& prompt,
                                        const std::vector<ScopedDir>& dirs);
std::optional<CustomPromptEntry> read_prompt_entry(const std::filesystem::path& file, std::string_view scope);
std::optional<std::string> merge_optional_text(const std::optional<std::string>& given,
                                               const std::optional<std::string>& current);

// The six command bodies.
Result<PromptsDirs> prompts_dirs(db::Db& db, std::string path);
Result<std::vector<CustomPromptEntry>> prompts_list(db::Db& db, std::string path);
Result<CustomPromptEntry> prompts_create(db::Db& db, std::string path, std::string scope, std::string name,
                                         std::optional<std::string> description,
                                         std::optional<std::string> argument_hint, std::string content);
Result<CustomPromptEntry> prompts_update(db::Db& db, std::string path, std::string prompt_path,
                                         PromptUpdates updates);
Result<bool> prompts_delete(db::Db& db, std::string path, std::string prompt_path);
Result<CustomPromptEntry> prompts_move(db::Db& db, std::string path, std::string prompt_path,
                                       std::string scope);

// Once per application database, at start-up: the Codex prompts and the former per-workspace
// prompts into the library, never over a prompt already there.
Result<void> import_legacy_prompts(db::Db& db);
void copy_markdown_files(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quilm::prompts
