// Bodies of the git commands that need more than the git area's own functions: the application's
// state, a failure turned into an empty answer, or a default the table cannot give.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "git/git.h"
#include "git/worktree.h"
#include "settings/fwd.h"

namespace quilm::app::dispatch::git_commands {

// The creation runs on the blocking pool; its progress goes to the application's windows.
Result<void> git_worktree_create(AppState& state, std::string creation_id,
                                 git_worktree::WorktreeCreateArgs args);
bool git_worktree_create_cancel(AppState& state, std::string creation_id);
// The workspace guard admits the path; the repository is made at the path as the caller wrote it.
Result<void> git_init(db::Db& db, std::string path);
Result<git_worktree::PrPreview> git_resolve_pr(std::string repo_path, std::string input,
                                               std::string suggested_branch, std::string worktree_path);
// Never fail: what cannot be read is left out, and an unexpected failure answers [].
std::vector<git::RepositorySummary> git_repository_summaries(std::vector<std::string> paths);
std::vector<git::WorkspaceOwner> git_workspace_owners(std::vector<std::string> paths);

}  // namespace quilm::app::dispatch::git_commands
