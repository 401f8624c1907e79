// What the git area offers of its library side: opening repositories, their status, diffs,
// branches, index changes and commits, push and pull, and the colours and summaries of the file tree.
// Every function opens its own repository handle on the calling thread (run them on the blocking
// pool) and answers the texts the front end shows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

struct git_repository;
struct git_index;
struct git_diff;

namespace quilm::git {

// ---- opening and the write lock ----

struct RepoDeleter {
  void operator()(git_repository* r) const;
};
using Repo = std::unique_ptr<git_repository, RepoDeleter>;

// Why a repository did not open, with libgit2's message where it gave one.
struct OpenFailure {
  enum class Kind { not_a_repo, unsafe, failed };
  Kind kind = Kind::failed;
  std::string message;
  // "NOT_A_REPO", "GIT_UNSAFE_REPO:<message>", "GIT_OPEN_FAILED:<message>".
  std::string text() const;
};

// The repository containing `path` (upward search across file systems, no ceiling).
std::expected<Repo, OpenFailure> open_repo_checked(const std::string& path);
// The same with the failure as its text.
Result<Repo> open_repo(const std::string& path);

// The text of the last libgit2 failure: message, "; class=Name (n)", "; code=Name (n)".
std::string library_error_text(int code);
// The last failure's message alone.
std::string library_message();

// The mutex that serialises writes to the repository reached through `path`. The key is the
// canonical git folder of the repository that discovery finds (so its root and a subfolder share
// one mutex), or the path as given when discovery fails. Entries are never removed.
std::shared_ptr<std::mutex> repo_write_lock(const std::string& path);

// ---- status (the source-control panel) ----

struct GitFileEntry {
  std::string path;
  std::string status;  // "added", "modified", "deleted", "typechange"
  std::optional<uint64_t> additions;
  std::optional<uint64_t> deletions;
};
QUILM_JSON_RECORD(GitFileEntry);

struct GitStatus {
  std::string branch;
  std::vector<GitFileEntry> staged;
  std::vector<GitFileEntry> unstaged;
  std::vector<GitFileEntry> untracked;
  std::optional<uint64_t> ahead;
  std::optional<uint64_t> behind;
};
QUILM_JSON_RECORD(GitStatus);

Result<GitStatus> read_status(const std::string& path);
std::string delta_kind_name(unsigned status_bits);
// path -> (additions, deletions) of every file of the diff.
std::map<std::string, std::pair<uint64_t, uint64_t>> count_diff_lines(git_diff* diff);
bool is_skip_worktree(git_index* index, const std::string& path);

// What one directory listing keeps while it asks which of its entries git ignores.
struct IgnoreContext {
  Repo repo;
  std::string workdir;      // canonical working-tree folder
  std::string folder;       // the listed folder
  std::string relative;     // the listed folder relative to the working tree ("" at its root)
  bool index_read = false;  // the slot below was filled (or reading failed for good)
  std::shared_ptr<git_index> index;
};
// The context for listing `folder`, or nothing when no repository with a working tree contains it.
std::optional<IgnoreContext> open_ignore_context(const std::string& folder);
bool is_path_ignored(IgnoreContext& ctx, const std::string& relative_path, bool is_directory);

// ---- diffs ----

Result<std::string> diff_file(const std::string& path, const std::string& file, bool staged);

// ---- branches ----

struct BranchInfo {
  std::string name;
  bool is_remote = false;
};
QUILM_JSON_RECORD(BranchInfo);

Result<std::vector<BranchInfo>> list_branches(const std::string& path);
Result<void> checkout_branch(const std::string& path, const std::string& branch);
Result<void> create_branch(const std::string& path, const std::string& name);
// The short name of HEAD's local branch, or "detached HEAD".
Result<std::string> current_branch(git_repository* repo);

// ---- index changes and commits ----

Result<void> stage_files(const std::string& path, const std::vector<std::string>& files);
Result<void> unstage_files(const std::string& path, const std::vector<std::string>& files);
Result<void> discard_files(const std::string& path, const std::vector<std::string>& files);
Result<std::string> commit_index(const std::string& path, const std::string& message);

// ---- push and pull ----

Result<void> push_current_branch(const std::string& path);
Result<void> pull_fast_forward(const std::string& path);
// The authentication wording for a failed fetch or push (code and bare message of the failure).
std::string describe_auth_error(int code, const std::string& message);

// ---- init ----

// Makes `path` (an existing folder, already admitted by the workspace guard) a repository unless it
// already lies inside one.
Result<void> init_repository(const std::string& path);

// ---- file colours, tree status, summaries ----

struct StatusEntry {
  std::string path;
  unsigned bits = 0;
};

// The status lists one request has computed, keyed by canonical git folder.
struct StatusCache {
  bool expand_untracked = false;
  std::map<std::string, std::optional<std::vector<StatusEntry>>> lists;
};

const std::optional<std::vector<StatusEntry>>& cached_statuses(StatusCache& cache, git_repository* repo);
// The repository whose working-tree root is exactly `folder`.
std::optional<Repo> open_repository_root(const std::string& folder);

struct RepositorySummary {
  std::string path;
  std::string branch;
  uint64_t changed = 0;
  uint64_t untracked = 0;
};
QUILM_JSON_RECORD(RepositorySummary);

std::optional<RepositorySummary> repository_summary(const std::string& folder, StatusCache& cache);
Json collect_file_colors(const std::string& path, const std::vector<std::string>& files, StatusCache& cache);
Json file_colors(const std::string& path, const std::vector<std::string>& files);

struct GitTreeLevel {
  std::string path;
  std::vector<std::string> files;
  std::vector<std::string> directories;
};
QUILM_JSON_RECORD(GitTreeLevel);
Json tree_status(const std::vector<GitTreeLevel>& levels);

std::vector<RepositorySummary> repository_summaries(const std::vector<std::string>& paths);

struct WorkspaceOwner {
  std::string path;
  std::string login;
};
QUILM_JSON_RECORD(WorkspaceOwner);
std::vector<WorkspaceOwner> workspace_owners(const std::vector<std::string>& paths);

}  // namespace quilm::git
