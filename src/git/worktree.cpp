/*
 * Creates and removes git worktrees, tests whether a branch is merged, and previews pull requests
 * with gh. For a creation, run_creation passes one Creation through its steps in order; the first
 * CreateFailure ends it, and create_worktree turns the outcome into progress events. Removal asks
 * git first and deletes a folder itself only after git has refused and further checks hold.
 * resolve_pr fills in what the repository tells, then waits a limited time for gh; a slow one is
 * kept in g_pending until end_pending_gh.
 */
#include "git/worktree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>

#include "core/fs.h"
#include "core/record.h"
#include "core/text.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"
#include "platform/process.h"

namespace quilm::git_worktree {

using namespace json::flags;
// clang-format off
QUILM_JSON_DEFINE(WorktreeCreateArgs,
    {"repoPath", &R::repo_path},
    {"parentWorkspaceId", &R::parent_workspace_id},
    {"branch", &R::branch},
    {"worktreePath", &R::worktree_path},
    {"baseRef", &R::base_ref},
    {"prNumber", &R::pr_number},
    {"prTitle", &R::pr_title},
    {"prUrl", &R::pr_url},
    {"existingBranch", &R::existing_branch});
QUILM_JSON_DEFINE(WorktreeRemoveResult,
    {"orphanDirectory", &R::orphan_directory},
    {"branchDeleted", &R::branch_deleted},
    {"branchKeptReason", &R::branch_kept_reason, skip_none});
// The skip_none fields come from gh and are missing from the JSON when it gave no answer.
QUILM_JSON_DEFINE(PrPreview,
    {"number", &R::number},
    {"repo", &R::repo},
    {"degraded", &R::degraded},
    {"title", &R::title, skip_none},
    {"author", &R::author, skip_none},
    {"additions", &R::additions, skip_none},
    {"deletions", &R::deletions, skip_none},
    {"state", &R::state, skip_none},
    {"branchConflict", &R::branch_conflict},
    {"dirConflict", &R::dir_conflict});
// clang-format on

namespace {

// lstat, so that a link counts as existing even when its target is gone.
bool exists_nofollow(const std::string& p) {
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Only existence matters, so the reference is freed at once; any lookup error counts as missing.
bool local_branch_exists(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_branch_lookup(&raw, repo, name.c_str(), GIT_BRANCH_LOCAL) != 0) return false;
  git_reference_free(raw);
  return true;
}

// A failed creation: its kind and message.
struct CreateFailure {
  // Goes out as errorKind for programs to test. "canceled" is special: create_worktree does not
  // report it as an error.
  std::string kind;
  std::string message;
};

}  // namespace

void emit_create_progress(const WorktreeServices& services, const std::string& creation_id,
                          std::string_view stage, std::optional<std::string> message,
                          std::optional<std::string> error_kind, std::optional<std::string> error) {
  // Without a listener there is nothing to do. Optional fields that are not given are left out of
  // the event rather than sent as null.
  if (!services.emit) return;
  Json j = Json::object();
  j["creationId"] = creation_id;
  j["stage"] = stage;
  if (message) j["message"] = *message;
  if (error_kind) j["errorKind"] = *error_kind;
  if (error) j["error"] = *error;
  // An exception from the listener stops here, so that reporting cannot break a creation halfway.
  try {
    services.emit(kCreateProgressEvent, j);
  } catch (...) {
  }
}

// Best effort: the results are ignored. No cancel token is passed on, so this cleanup also runs in
// full after a cancel. The prune drops git's record of a folder that is already gone.
void discard_worktree(const std::string& repo, const std::string& worktree) {
  if (exists_nofollow(worktree)) (void)run_git(repo, {"worktree", "remove", "--force", "--", worktree});
  (void)run_git(repo, {"worktree", "prune"});
}

namespace {

using CreateStep = std::expected<void, CreateFailure>;
using Failed = std::unexpected<CreateFailure>;

// One creation under way: what it was asked for, its cancel token and the opened repository.
struct Creation {
  // References into create_worktree's arguments and locals; a Creation must not outlive that call.
  const WorktreeServices& services;
  const std::string& id;
  const WorktreeCreateArgs& a;
  std::shared_ptr<CancellationToken> token;
  // Empty until check_args_and_open has succeeded; the later steps read it without a test.
  std::optional<git::Repo> repo;

  bool canceled() const { return token->is_cancelled(); }
  void progress(std::string_view stage, std::optional<std::string> message = std::nullopt) const {
    emit_create_progress(services, id, stage, std::move(message));
  }
  // git in the repository; a cancellable run ends when the creation is cancelled.
  std::expected<GitRunOutput, CreateFailure> run(const std::vector<std::string>& args,
                                                 bool cancellable) const {
    auto r = run_git(a.repo_path, args, cancellable ? token : nullptr);
    // Only a failed spawn or wait becomes a CreateFailure here. Non-zero exits and cancels are
    // passed on, because their meaning differs from step to step.
    if (!r) return Failed({"unknown", r.error()});
    return std::move(*r);
  }
};

// Refs and paths starting with "-" would be read by git as options; then the repository opens.
CreateStep check_args_and_open(Creation& c) {
  const auto& a = c.a;
  if (a.worktree_path.starts_with("-"))
    return Failed({"invalid_args", "worktree path must not begin with \"-\""});
  if (a.base_ref && a.base_ref->starts_with("-"))
    return Failed({"invalid_args", "base_ref must not begin with \"-\""});
  auto opened = git::open_repo_checked(a.repo_path);
  if (!opened) {
    auto [msg, kind] = open_error_kind(a.repo_path, opened.error());
    return Failed({kind, msg});
  }
  // Kept open for the branch and remote lookups of the later steps.
  c.repo = std::move(*opened);
  return {};
}

// The branch name is valid and exists exactly when an existing branch was asked for.
CreateStep check_branch(const Creation& c) {
  const auto& a = c.a;
  // Git itself judges the name, refusing for example "a..b", before the name goes into a refspec
  // or another command.
  auto check = c.run({"check-ref-format", "--branch", a.branch}, false);
  if (!check) return Failed(check.error());
  if (check->exit_code != 0) return Failed({"invalid_branch", "invalid branch name: " + a.branch});

  // For a pull request without existing_branch the branch must be missing as well, since the fetch
  // is about to create it.
  const bool exists = local_branch_exists(c.repo->get(), a.branch);
  if (!exists && a.existing_branch)
    return Failed({"branch_not_found", fmt::format("branch {} does not exist", a.branch)});
  if (exists && !a.existing_branch)
    return Failed({"branch_exists", fmt::format("branch {} already exists", a.branch)});
  return {};
}

// Whether the target directory is already this branch's worktree (then it is reused); any other
// existing directory, or an existing branch checked out elsewhere, fails the creation.
std::expected<bool, CreateFailure> check_target(const Creation& c) {
  const auto& a = c.a;
  bool reuse = false;
  if (exists_nofollow(a.worktree_path)) {
    auto list = list_worktrees(a.repo_path);
    if (!list) return Failed({"unknown", list.error()});
    for (const auto& w : *list)
      if (same_path(w.path, a.worktree_path) && w.branch == a.branch) reuse = true;
    if (!reuse) return Failed({"dir_exists", a.worktree_path + " already exists"});
  }
  if (a.existing_branch) {
    auto list = list_worktrees(a.repo_path);
    if (!list) return Failed({"unknown", list.error()});
    for (const auto& w : *list)
      if (w.branch == a.branch)
        return Failed({"branch_checked_out",
                       fmt::format("branch {} is already checked out in another worktree", a.branch)});
  }
  return reuse;
}

// Fetches the pull request's head into the branch, or for a new branch fetches its remote base and
// checks that the base resolves to a commit; returns the base a new branch starts from (empty
// otherwise).
std::expected<std::string, CreateFailure> fetch_base(const Creation& c, bool reuse) {
  const auto& a = c.a;
  std::string base;
  // With number 7 and branch fix, the refspec is +refs/pull/7/head:refs/heads/fix. The plus lets
  // git move the branch even when that is no fast-forward. The base stays empty, because the
  // branch then holds the starting commit itself.
  if (a.pr_number && !reuse) {
    c.progress("fetch", fmt::format("pull/{}/head", *a.pr_number));
    auto f = c.run(
        {"fetch", "--", "origin", fmt::format("+refs/pull/{}/head:refs/heads/{}", *a.pr_number, a.branch)},
        true);
    if (!f) return Failed(f.error());
    if (f->canceled) return Failed({"canceled", ""});
    if (f->exit_code != 0) {
      // Only git's wording tells a missing pull request from other failures of the fetch.
      const bool missing = f->err.find("couldn't find remote ref") != std::string::npos;
      return Failed({missing ? "pr_not_found" : "fetch_failed", truncate_output(f->err)});
    }
  } else if (!reuse && !a.existing_branch) {
    // A base of blanks counts as none.
    if (!a.base_ref || text::trim(*a.base_ref).empty())
      return Failed({"invalid_args", "base_ref is required for a new branch"});
    base = *a.base_ref;
    // "origin/main" fetches main from origin so that the new branch starts from its current state.
    // A base that names no configured remote is used as it is, without a fetch.
    if (auto rb = find_remote_branch(c.repo->get(), base)) {
      c.progress("fetch", base);
      auto f = c.run({"fetch", "--", rb->first, rb->second}, true);
      if (!f) return Failed(f.error());
      // Only a cancel ends the creation here. After a fetch that failed, say without a network,
      // the check below decides whether the base known locally will do.
      if (f->canceled) return Failed({"canceled", ""});
    }
    // ^{commit} follows a tag to its commit and refuses a ref that leads to none; --end-of-options
    // keeps the base from being read as an option.
    auto v = c.run({"rev-parse", "--verify", "--end-of-options", base + "^{commit}"}, false);
    if (!v) return Failed(v.error());
    if (v->exit_code != 0)
      return Failed({"base_not_found", fmt::format("base ref {} does not resolve", base)});
  }
  return base;
}

// `git worktree add` (a cancelled or failed add leaves no worktree behind), then pushes of the
// repository set up their remote branch unless it says otherwise.
CreateStep add_worktree(const Creation& c, const std::string& base) {
  const auto& a = c.a;
  c.progress("add", a.branch);
  std::vector<std::string> args;
  // In these cases the branch exists by now, for a pull request through the fetch, and is just
  // checked out. Otherwise -b creates it from the base, and --no-track keeps it from taking a
  // remote base as its upstream.
  if (a.existing_branch || a.pr_number)
    args = {"worktree", "add", "--", a.worktree_path, a.branch};
  else
    args = {"worktree", "add", "--no-track", "-b", a.branch, "--", a.worktree_path, base};
  auto add = c.run(args, true);
  if (!add) return Failed(add.error());
  // Tested before the exit code: a git that was killed also exits non-zero and would be reported
  // as "add_failed".
  if (add->canceled) {
    discard_worktree(a.repo_path, a.worktree_path);
    return Failed({"canceled", ""});
  }
  if (add->exit_code != 0) {
    // check_target turned down a folder that was already there, so what lies at the path now comes
    // from this add.
    discard_worktree(a.repo_path, a.worktree_path);
    const bool busy = add->err.find("already checked out") != std::string::npos;
    return Failed({busy ? "branch_checked_out" : "add_failed", truncate_output(add->err)});
  }
  // --get sees the value from any configuration level, so a "false" set by the user is respected;
  // the write goes to the repository's own configuration. A failure here does not fail the
  // creation.
  auto get = run_git(a.repo_path, {"config", "--get", "push.autoSetupRemote"});
  if (!get || get->exit_code != 0 || text::trim(get->out).empty())
    (void)run_git(a.repo_path, {"config", "push.autoSetupRemote", "true"});
  return {};
}

// Registers the worktree as a workspace carrying its branch, base and pull request.
CreateStep register_worktree(const Creation& c) {
  const auto& a = c.a;
  c.progress("register");
  Json wt = Json::object();
  wt["branch"] = a.branch;
  // Optional values appear in the metadata only when they were given.
  if (a.base_ref) wt["baseRef"] = *a.base_ref;
  if (a.pr_number) wt["prNumber"] = *a.pr_number;
  if (a.pr_title) wt["prTitle"] = *a.pr_title;
  if (a.pr_url) wt["prUrl"] = *a.pr_url;
  Json metadata = Json::object();
  metadata["worktree"] = std::move(wt);
  // The callback may be unset, and calling an empty std::function would throw.
  if (!c.services.upsert_workspace)
    return Failed({"register_failed", "worktree registration is not available in this build"});
  if (auto r = c.services.upsert_workspace(a.worktree_path, metadata, "worktree", a.parent_workspace_id); !r)
    return Failed({"register_failed", r.error()});
  return {};
}

// The checks that need no network come first. The cancel flag is looked at between steps as well,
// because the uncancellable git runs and the library calls do not notice a cancel.
CreateStep run_creation(Creation& c) {
  const auto& a = c.a;
  if (auto r = check_args_and_open(c); !r) return r;
  if (auto r = check_branch(c); !r) return r;
  auto reuse = check_target(c);
  if (!reuse) return Failed(reuse.error());
  if (c.canceled()) return Failed({"canceled", ""});

  auto base = fetch_base(c, *reuse);
  if (!base) return Failed(base.error());
  if (c.canceled()) return Failed({"canceled", ""});

  if (!*reuse)
    if (auto r = add_worktree(c, *base); !r) return r;
  // If the sparse rules hide every file, the worktree would look empty. Only a worktree added by
  // this call is removed again.
  if (sparse_excludes_all(a.worktree_path)) {
    if (!*reuse) discard_worktree(a.repo_path, a.worktree_path);
    return Failed({"sparse_checkout_empty",
                   a.worktree_path +
                       " checked out no files: the repository's sparse-checkout rules exclude every path"});
  }
  if (c.canceled()) return Failed({"canceled", ""});
  return register_worktree(c);
}

}  // namespace

Result<void> create_worktree(const WorktreeServices& services, WorktreeCreations& creations,
                             const std::string& creation_id_in, const WorktreeCreateArgs& a) {
  // The trimmed id is used for both the registration and the events, so the two agree.
  const std::string id(text::trim(creation_id_in));
  if (id.empty()) return fail("empty creation_id");
  // Registering comes before the first event, so that a cancel sent in answer to "validate"
  // already finds the token.
  Creation creation{services, id, a, register_creation(creations, id), std::nullopt};
  emit_create_progress(services, id, "validate");

  auto outcome = run_creation(creation);
  // Closes the repository before the final event goes out.
  creation.repo.reset();
  if (outcome) {
    emit_create_progress(services, id, "done");
    unregister_creation(creations, id);
    return {};
  }
  unregister_creation(creations, id);
  // A cancel was asked for, so the caller gets success and only the event tells of it.
  if (outcome.error().kind == "canceled") {
    emit_create_progress(services, id, "canceled");
    return {};
  }
  emit_create_progress(services, id, "failed", std::nullopt, outcome.error().kind, outcome.error().message);
  return fail(outcome.error().message);
}

// ---- removal ----

std::optional<std::string> read_gitdir_link(const std::string& folder) {
  const auto dotgit = std::filesystem::path(folder) / ".git";
  struct ::stat st {};
  // A main repository has a ".git" folder and thus no link; a symbolic link is not followed
  // either.
  if (::lstat(dotgit.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  // The ".git" file of a worktree is the user's: a FIFO or device there is no link at all.
  auto bytes = fs::read_file(dotgit, 64 * 1024);
  if (!bytes) return std::nullopt;
  // Without a newline find gives npos, and substr then takes the whole content.
  std::string line = bytes->substr(0, bytes->find('\n'));
  if (!line.starts_with("gitdir:")) return std::nullopt;
  std::string rest(text::trim(std::string_view(line).substr(7)));
  if (rest.empty()) return std::nullopt;
  std::filesystem::path p(rest);
  if (p.is_absolute()) return rest;
  // A relative target counts from the worktree: "../r/.git/worktrees/x" in /w/x gives
  // /w/x/../r/.git/worktrees/x. The ".." parts are left for the caller to resolve.
  return (std::filesystem::path(folder) / p).string();
}

namespace {

// Whether `inner` lies at or below `outer`, component by component.
bool at_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Comparing whole components keeps /a/bc from counting as below /a/b, which a plain text prefix
  // would allow. Equal paths count as below.
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Stands before a recursive delete, so each doubt gives false: the folder must be unknown to git,
// yet its ".git" file must point to a record of this very repository that no longer exists.
bool is_orphan(const std::string& repo_path, const std::string& git_dir, const std::string& worktree) {
  std::error_code ec;
  if (!std::filesystem::is_directory(worktree, ec)) return false;
  const std::filesystem::path wt = normalize_path(worktree);
  // Deleting a folder that contains the repository or its git directory would take the repository
  // along.
  if (at_or_below(normalize_path(repo_path), wt) || at_or_below(normalize_path(git_dir), wt)) return false;
  auto list = list_worktrees(repo_path);
  // Without the list, git may still know the folder.
  if (!list) return false;
  for (const auto& w : *list)
    if (same_path(w.path, worktree)) return false;
  auto target = read_gitdir_link(worktree);
  if (!target) return false;
  const std::filesystem::path records =
      normalize_path((std::filesystem::path(git_dir) / "worktrees").string());
  // The record is expected to be missing, so normalize_path can resolve only the part that exists
  // and may leave ".." in the rest; the lexical pass folds those.
  const std::filesystem::path link = lexical_normalize(normalize_path(*target));
  // For a git directory /r/.git, only a direct child such as /r/.git/worktrees/x is accepted.
  if (link.parent_path() != records || !link.has_filename()) return false;
  // symlink_status does not follow links, so a record that is a dangling link still counts as
  // present.
  return !std::filesystem::exists(std::filesystem::symlink_status(link, ec));
}

}  // namespace

Result<WorktreeRemoveResult> remove_worktree(const std::string& repo_path, const std::string& worktree_path,
                                             const std::optional<std::string>& branch, bool delete_branch) {
  // Git would resolve a relative path against the repository, because of -C, but the file calls
  // below against the process's own directory: two different folders.
  if (!std::filesystem::path(worktree_path).is_absolute())
    return fail("worktree path must be absolute: " + worktree_path);
  std::string git_dir;
  {
    git::Repo repo = QTRY(git::open_repo(repo_path));
    // Only the path is kept; the repository is closed again before git starts to change it.
    git_dir = git_repository_path(repo.get());
  }
  WorktreeRemoveResult out;
  // --force removes the worktree even with changed or untracked files in it. A locked one would
  // need the option twice, so git refuses it.
  auto removal = QTRY(run_git(repo_path, {"worktree", "remove", "--force", "--", worktree_path}));
  if (removal.exit_code != 0) {
    std::error_code ec;
    if (is_orphan(repo_path, git_dir, worktree_path)) {
      if (auto removed = fs::remove_tree(worktree_path); !removed)
        return fail(fmt::format("remove {}: {}", worktree_path, removed.error().text));
    } else if (std::filesystem::is_directory(worktree_path, ec) &&
               !std::filesystem::exists(
                   std::filesystem::symlink_status(std::filesystem::path(worktree_path) / ".git", ec))) {
      // An empty folder git does not know is a leftover too; a plain rmdir never removes content.
      if (::rmdir(worktree_path.c_str()) != 0) return fail(truncate_output(removal.err));
    } else {
      // Any other folder is left alone, and git's own message is returned.
      return fail(truncate_output(removal.err));
    }
    (void)run_git(repo_path, {"worktree", "prune"});
    // Set when git refused and the folder was removed here instead.
    out.orphan_directory = true;
  }
  // Comes after the removal, because git does not delete a branch that is still checked out in a
  // worktree.
  if (delete_branch && branch && !text::trim(*branch).empty()) {
    auto d = QTRY(run_git(repo_path, {"branch", "-d", "--", *branch}));
    if (d.exit_code == 0) {
      out.branch_deleted = true;
    } else {
      // -d refuses a branch with unmerged commits, -D does not, so such commits do not keep the
      // branch.
      auto D = QTRY(run_git(repo_path, {"branch", "-D", "--", *branch}));
      if (D.exit_code == 0) {
        out.branch_deleted = true;
      } else {
        // A branch that stays is no error: the worktree is gone, and the reason is handed back
        // with the result.
        out.branch_kept_reason =
            D.err.find("checked out") != std::string::npos ? "checked_out_elsewhere" : "unknown";
      }
    }
  }
  return out;
}

// ---- merged test ----

Result<bool> branch_merged(const std::string& repo_path, const std::string& branch, const std::string& base) {
  git::Repo repo = QTRY(git::open_repo(repo_path));
  // Finds a spec and peels it to a commit, so that a tag works as the base. The label puts into
  // the error message which of the two failed.
  auto commit_of = [&](const std::string& spec, const std::string& label) -> Result<git::ObjectPtr> {
    git_object* raw = nullptr;
    if (int rc = git_revparse_single(&raw, repo.get(), spec.c_str()); rc != 0)
      return fail(label + ": " + git::library_error_text(rc));
    git::ObjectPtr obj(raw);
    git_object* peeled = nullptr;
    if (int rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT); rc != 0)
      return fail(label + ": " + git::library_error_text(rc));
    return git::ObjectPtr(peeled);
  };
  // The full ref name keeps a tag of the same name from being picked; the base may be any
  // revision.
  auto b = QTRY(commit_of("refs/heads/" + branch, "branch " + branch));
  auto c = QTRY(commit_of(base, "base " + base));
  // libgit2 does not count a commit as its own descendant, so equal tips are answered here.
  if (git_oid_equal(git_object_id(b.get()), git_object_id(c.get()))) return true;
  const int rc = git_graph_descendant_of(repo.get(), git_object_id(b.get()), git_object_id(c.get()));
  if (rc < 0) return fail(git::library_error_text(rc));
  return rc == 1;
}

// ---- owners ----

namespace {
std::optional<std::string> origin_url(git_repository* repo) {
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo, "origin") != 0) return std::nullopt;
  git::RemotePtr remote(raw);
  const char* url = git_remote_url(remote.get());
  if (!url || !text::is_valid_utf8(url)) return std::nullopt;
  return std::string(url);
}
}  // namespace

// No NO_SEARCH here: a folder deep inside a repository finds it by going up, with CROSS_FS even
// past a file system boundary. Gives nothing unless origin is a GitHub remote.
std::optional<WorkspaceOwnerOf> workspace_owner(const std::string& path) {
  git::ensure_init();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) != 0)
    return std::nullopt;
  git::RepoPtr repo(raw);
  auto url = origin_url(repo.get());
  if (!url) return std::nullopt;
  auto gh = parse_github_remote(*url);
  if (!gh) return std::nullopt;
  // parse_github_remote returns only owner/name, so the slash is there: "owner/name" gives
  // "owner".
  return WorkspaceOwnerOf{path, gh->substr(0, gh->find('/'))};
}

// ---- pull-request previews ----

namespace {

// gh processes that outlived their wait: reaped in the background, ended at quit.
std::mutex g_pending_mu;
// Guarded by g_pending_mu. resolve_pr appends at the back and trims from the front, so the oldest
// group leaves first.
std::list<platform::ProcessGroup> g_pending;

void read_gh_view(const Json& j, PrPreview& p) {
  if (!j.is_object()) throw std::runtime_error("not an object");
  // A missing or null field gives nothing, while a wrong type throws; resolve_pr catches that.
  auto text_of = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error("type");
    return it->get<std::string>();
  };
  auto int_of = [&](const char* k) -> std::optional<int64_t> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) throw std::runtime_error("type");
    return it->get<int64_t>();
  };
  // Works on a copy that replaces p only at the end, so an exception midway leaves no half-filled
  // preview.
  PrPreview d = p;
  d.title = text_of("title");
  d.state = text_of("state");
  d.additions = int_of("additions");
  d.deletions = int_of("deletions");
  if (auto it = j.find("author"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("type");
    if (auto l = it->find("login"); l != it->end() && !l->is_null()) {
      if (!l->is_string()) throw std::runtime_error("type");
      d.author = l->get<std::string>();
    }
  }
  // Cleared here alone, once all fields were read: this is how a caller knows that gh's answer is
  // in the preview.
  d.degraded = false;
  p = std::move(d);
}

}  // namespace

void end_pending_gh() {
  std::list<platform::ProcessGroup> groups;
  {
    std::lock_guard lk(g_pending_mu);
    // The list is emptied under the lock and the groups are ended after it, so resolve_pr is not
    // held up by the signals.
    groups.swap(g_pending);
  }
  for (auto& g : groups) g.kill();
}

// Errors are limited to the input, the repository and its origin. From the start of gh onwards
// each way out returns the preview, if need be with only the number, the repository and the two
// conflict flags.
Result<PrPreview> resolve_pr(const std::string& repo_path, const std::string& input,
                             const std::string& suggested_branch, const std::string& worktree_path,
                             std::chrono::milliseconds gh_limit) {
  auto number = parse_pr_input(input);
  if (!number) return fail("invalid_pr_input");
  git::Repo repo = QTRY(git::open_repo(repo_path));
  auto url = origin_url(repo.get());
  if (!url) return fail("no_origin");
  auto gh = parse_github_remote(*url);
  if (!gh) return fail("not_github");
  PrPreview p;
  p.number = *number;
  p.repo = *gh;
  p.branch_conflict = local_branch_exists(repo.get(), suggested_branch);
  std::error_code ec;
  p.dir_conflict = std::filesystem::exists(worktree_path, ec);

  platform::SpawnOptions o;
  // --repo names the repository outright, so gh does not depend on the directory it runs in.
  o.argv = {"gh",     "pr", "view",   std::to_string(*number),
            "--repo", *gh,  "--json", "title,author,additions,deletions,state"};
  o.in = platform::Stdio::null();
  o.out = platform::Stdio::pipe();
  o.err = platform::Stdio::null();
  auto child = platform::spawn(o);
  // A machine without gh still gets the local part of the preview.
  if (!child) return p;
  UniqueFd out_fd = child->take_stdout();
  // Read and wait together, bounded by the limit; gh's output is small.
  std::string out;
  // One fixed deadline for the whole loop, with each poll getting what is left: after 1200 ms of a
  // 5000 ms limit, the next one waits at most 3800 ms.
  const auto deadline = std::chrono::steady_clock::now() + gh_limit;
  ::fcntl(out_fd.get(), F_SETFL, ::fcntl(out_fd.get(), F_GETFL) | O_NONBLOCK);
  std::optional<platform::ExitStatus> status;
  bool open = true;
  while (!status || open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also ends the loop when less than a millisecond is left, since the cast rounds down to 0.
    if (left.count() <= 0) break;
    pollfd fds[2];
    int n = 0, i_out = -1, i_pid = -1;
    if (open) fds[i_out = n++] = {out_fd.get(), POLLIN, 0};
    if (!status) fds[i_pid = n++] = {child->pidfd(), POLLIN, 0};
    // After EINTR the events are still zero from the initializer, so the round does nothing and
    // the time left is worked out anew.
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (i_out >= 0 && fds[i_out].revents) {
      char buf[8192];
      for (;;) {
        ssize_t r = ::read(out_fd.get(), buf, sizeof buf);
        // Past 1 MiB the bytes are dropped but still read, because gh would block on a full pipe
        // and not exit.
        if (r > 0 && out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(r));
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        // The end of the stream or a real error closes the reading side; EAGAIN only ends this
        // round.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
        break;
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents) {
      auto st = child->try_wait();
      if (!st) break;
      if (*st) status = **st;
    }
  }
  if (!status || open) {
    // Too slow: stop waiting and leave it to end on its own; it is reaped in the background and its
    // group is ended at quit.
    {
      std::lock_guard lk(g_pending_mu);
      g_pending.push_back(child->group());
      // Bounded: the oldest are long finished as a rule, and are let go without a signal.
      while (g_pending.size() > 64) {
        g_pending.front().release();
        g_pending.pop_front();
      }
    }
    child->detach();
    return p;
  }
  // A failed gh, output that is not JSON and JSON of an unexpected shape all lead to the same
  // result: the local part alone.
  if (!status->success()) return p;
  auto parsed = json::parse(out);
  if (!parsed) return p;
  try {
    read_gh_view(*parsed, p);
  } catch (...) {
  }
  return p;
}

}  // namespace quilm::git_worktree
