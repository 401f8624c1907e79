// What the git area offers of its command-line side: the git runner, worktree listing, creation and
// removal, the merged-branch test and pull-request previews. These run the `git` and `gh` programs
// found on PATH; each function blocks (run it on the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "git/git.h"
#include "git/worktree_creations.h"

struct git_repository;

namespace quilm::git_worktree {

// ---- the git runner ----

struct GitRunOutput {
  std::string out;
  std::string err;
  uint32_t exit_code = 0;
  bool canceled = false;
};

// Runs `git -C <repo> args...` (git from PATH, standard input empty, both outputs drained while it
// runs) and waits for its exit or for `cancel`; a cancel ends git's whole process tree. Errors only
// when git cannot be started ("spawn git: …") or awaited ("wait git: …").
Result<GitRunOutput> run_git(const std::string& repo, const std::vector<std::string>& args,
                             const std::shared_ptr<CancellationToken>& cancel = nullptr);

// Trimmed; over 300 bytes cut at a character boundary and ended with "…".
std::string truncate_output(std::string_view text);

// ---- listing ----

struct WorktreeInfo {
  std::string path;
  std::optional<std::string> branch;
  std::string head;
  bool is_main = false;
  bool locked = false;
  std::optional<std::string> lock_reason;
  bool prunable = false;
};
QUILM_JSON_RECORD(WorktreeInfo);

std::vector<WorktreeInfo> parse_porcelain_list(std::string_view text);
Result<std::vector<WorktreeInfo>> list_worktrees(const std::string& repo);
// The body of `git_worktree_list`.
Result<std::vector<WorktreeInfo>> worktree_list(const std::string& repo_path);

// ---- small helpers ----

// (message, kind) of a failed open: "not_a_repo" or "repo_open_failed".
std::pair<std::string, std::string> open_error_kind(const std::string& repo, const git::OpenFailure& failure);
std::optional<std::pair<std::string, std::string>> find_remote_branch(git_repository* repo,
                                                                      const std::string& ref);
bool sparse_excludes_all(const std::string& folder);
std::string normalize_path(const std::string& path);
std::string lexical_normalize(const std::string& path);
bool same_path(const std::string& a, const std::string& b);
std::optional<uint64_t> parse_pr_input(std::string_view input);
// "owner/name" of a GitHub remote URL in one of its four usual forms.
std::optional<std::string> parse_github_remote(std::string_view url);

// ---- creation ----

struct WorktreeCreateArgs {
  std::string repo_path;
  std::string parent_workspace_id;
  std::string branch;
  std::string worktree_path;
  std::optional<std::string> base_ref;
  std::optional<uint64_t> pr_number;
  std::optional<std::string> pr_title;
  std::optional<std::string> pr_url;
  bool existing_branch = false;
};
QUILM_JSON_RECORD(WorktreeCreateArgs);

// What worktree creation needs of later areas, filled by the application at start-up.
struct WorktreeServices {
  // Registers `path` as a workspace of `kind` below `parent_id` with `metadata`; the error text is
  // the command's message.
  std::function<Result<void>(const std::string& path, const Json& metadata, const std::string& kind,
                             const std::string& parent_id)>
      upsert_workspace;
  // Sends one event to the application's windows (never to web-access clients).
  std::function<void(std::string_view event, const Json& payload)> emit;
};

inline constexpr std::string_view kCreateProgressEvent = "worktree://create-progress";

void emit_create_progress(const WorktreeServices& services, const std::string& creation_id,
                          std::string_view stage, std::optional<std::string> message = std::nullopt,
                          std::optional<std::string> error_kind = std::nullopt,
                          std::optional<std::string> error = std::nullopt);
void discard_worktree(const std::string& repo, const std::string& worktree);
Result<void> create_worktree(const WorktreeServices& services, WorktreeCreations& creations,
                             const std::string& creation_id, const WorktreeCreateArgs& args);

// ---- removal ----

struct WorktreeRemoveResult {
  bool orphan_directory = false;
  bool branch_deleted = false;
  std::optional<std::string> branch_kept_reason;
};
QUILM_JSON_RECORD(WorktreeRemoveResult);

std::optional<std::string> read_gitdir_link(const std::string& folder);
Result<WorktreeRemoveResult> remove_worktree(const std::string& repo_path, const std::string& worktree_path,
                                             const std::optional<std::string>& branch, bool delete_branch);

// ---- merged test, owners, pull requests ----

Result<bool> branch_merged(const std::string& repo_path, const std::string& branch, const std::string& base);

struct WorkspaceOwnerOf {
  std::string path;
  std::string login;
};
std::optional<WorkspaceOwnerOf> workspace_owner(const std::string& path);

struct PrPreview {
  uint64_t number = 0;
  std::string repo;
  bool degraded = true;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<int64_t> additions;
  std::optional<int64_t> deletions;
  std::optional<std::string> state;
  bool branch_conflict = false;
  bool dir_conflict = false;
};
QUILM_JSON_RECORD(PrPreview);

// `gh` is given at most this long.
inline constexpr std::chrono::milliseconds kGhLimit{3000};
Result<PrPreview> resolve_pr(const std::string& repo_path, const std::string& input,
                             const std::string& suggested_branch, const std::string& worktree_path,
                             std::chrono::milliseconds gh_limit = kGhLimit);

// Ends every `gh` still running from a preview that stopped waiting for it (at quit).
void end_pending_gh();

}  // namespace quilm::git_worktree
