/*
 * Puts checks and fallbacks around the git functions, which do the real work. Creating and
 * cancelling a worktree share the creation registry in the application state, and the creation id
 * links the two calls. Repository creation passes the workspace guard first, while the two listing
 * calls turn an exception into an empty list.
 */
#include "app/dispatch/git_commands.h"

#include <exception>

#include "app/app_state.h"
#include "core/log.h"
#include "settings/workspace_guard.h"

namespace quilm::app::dispatch::git_commands {

Result<void> git_worktree_create(AppState& state, std::string creation_id,
                                 git_worktree::WorktreeCreateArgs args) {
  // Stands in when the state has no services. It is static because the reference below binds to it
  // without a copy.
  static const git_worktree::WorktreeServices kNone;
  // The registry is required and its absence is an error, whereas missing services only mean
  // defaults.
  if (!state.worktree_creations) return fail("worktree creation is not available in this build");
  const git_worktree::WorktreeServices& services = state.worktree_services ? *state.worktree_services : kNone;
  return git_worktree::create_worktree(services, *state.worktree_creations, creation_id, args);
}

bool git_worktree_create_cancel(AppState& state, std::string creation_id) {
  // Without a registry no creation can be running, so the answer is false and not a failure.
  if (!state.worktree_creations) return false;
  return git_worktree::cancel_creation(*state.worktree_creations, creation_id);
}

Result<void> git_init(db::Db& db, std::string path) {
  // QTRY leaves with the guard's error before anything is created; the resolved path is not used
  // further.
  QTRY(files::resolve_workspace_path(path, db));
  return git::init_repository(path);
}

Result<git_worktree::PrPreview> git_resolve_pr(std::string repo_path, std::string input,
                                               std::string suggested_branch, std::string worktree_path) {
  return git_worktree::resolve_pr(repo_path, input, suggested_branch, worktree_path);
}

namespace {

// The list `read` gives; one that throws is logged as `what` failing and answers an empty list.
template <class Read>
auto list_or_empty(const char* what, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    log::line("git", std::string(what) + " failed: " + e.what());
    // A throw halfway loses the entries already gathered: the caller gets an empty list, not a
    // partial one.
    return {};
  }
}

}  // namespace

std::vector<git::RepositorySummary> git_repository_summaries(std::vector<std::string> paths) {
  return list_or_empty("repository summaries", [&] { return git::repository_summaries(paths); });
}

std::vector<git::WorkspaceOwner> git_workspace_owners(std::vector<std::string> paths) {
  return list_or_empty("workspace owners", [&] { return git::workspace_owners(paths); });
}

}  // namespace quilm::app::dispatch::git_commands
