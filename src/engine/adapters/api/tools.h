// The local tools of the engine "api": the catalogue offered to the model, the rule for which
// calls wait for the user's approval, the workspace guard, and running one call.
//
// Include only in .cpp files that use Asio (run_tool, run_command are coroutines).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/memory_services.h"
#include "settings/fwd.h"

namespace quilm::engine::api_tools {

// ---- catalogue and approval gate ----

Json function_tool(std::string_view name, std::string_view description, Json properties,
                   const std::vector<std::string>& required);
// The six local tools, in the order they are offered.
std::vector<Json> tool_definitions();
// Whether the call waits for the user: commands, writes, skill installs, MCP tools and git push.
bool requires_approval(std::string_view name, const Json& arguments);
// Closes the reply channels of approvals still parked under these ids (the end of a turn).
void drop_pending_approvals(const std::vector<std::string>& ids);

// ---- the workspace guard ----

// The form in which the guard compares paths (case kept: Linux file systems tell case apart).
std::string path_compare_key(const std::filesystem::path& path);
// The full path of `requested` inside the workspace, or "路径越界：…" (".." above the top) /
// "路径越界（仅允许工作区内）：…". Symbolic links on the way are resolved and must stay inside too.
Result<std::filesystem::path> resolve_workspace_path(std::string_view workspace, std::string_view requested);

// ---- the user profile of the memory store ----

// The memory store lives in another part of the application, which hands its services to runs
// (engine/memory_services.h). Without them the memory tools answer "the memory store is not
// available in this build".
using engine::AddedEntry;
using engine::MemoryServices;
using engine::ProfileEntry;
using engine::ProfileError;
inline constexpr std::string_view kMemoryNotInBuild = "the memory store is not available in this build";

Json memory_hit_json(const ProfileEntry& entry);
// Stores the texts the profile lacks (source "agent"); refused texts are skipped.
void import_memory_items(const MemoryServices& memory, db::Db& db, const std::vector<std::string>& texts);

// ---- commands ----

// What a stream held past the part kept as text: its bytes and characters (after the lossy UTF-8
// step) and whether any of them was not blank.
struct StreamRest {
  std::uint64_t bytes = 0;
  std::uint64_t chars = 0;
  bool non_blank = false;
};

// The kept texts are the whole streams up to a little more than the output limit; what lies past
// that is only counted, so a command that prints gigabytes costs bounded memory.
struct CommandOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool ok = false;
  bool timed_out = false;
  StreamRest stdout_rest = {};
  StreamRest stderr_rest = {};
};

// Appends the streams of `more` to those of `into`, as if one command had printed both.
void append_output(CommandOutcome& into, const CommandOutcome& more);

// Runs a program (argv, no shell in between) in `cwd`, collecting both streams, killing its whole
// process group at the timeout (at least one second).
runtime::Task<CommandOutcome> run_argv(std::vector<std::string> argv, std::filesystem::path cwd,
                                       std::uint32_t timeout_secs);
// The model's command line through "sh -c" in `cwd`.
runtime::Task<CommandOutcome> run_command(std::string command_line, std::filesystem::path cwd,
                                          std::uint32_t timeout_secs);
Json format_command_output(const CommandOutcome& outcome);
// The working folder of the command tools: the workspace made absolute.
std::filesystem::path working_folder(std::string_view workspace);

// The git tool's argument lists for one call (more than one run for "diff"), with the timeout.
struct GitPlan {
  std::vector<std::vector<std::string>> runs;  // each after "git -C <folder>"
  std::uint32_t timeout_secs = 30;
};
Result<GitPlan> git_plan(const Json& arguments);

// The timeout of "run_command": a non-negative integer, capped at 300, at least 1; else 120.
std::uint32_t command_timeout(const Json& arguments);

// ---- one call ----

// Installs a skill of the skill store by slug (blocking; run on the blocking pool).
using SkillInstaller = std::function<Result<Json>(const std::string& slug)>;

runtime::Task<Result<Json>> run_tool(std::string name, Json arguments, std::string workspace,
                                     std::shared_ptr<db::Db> db, MemoryServices memory,
                                     SkillInstaller install_skill = {});

}  // namespace quilm::engine::api_tools
