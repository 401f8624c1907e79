/*
 * Lists, switches and creates git branches through libgit2. Each public function opens the
 * repository anew from its path, and the two that change it hold a write lock for that path from
 * start to end. A switch updates the working tree first and moves HEAD only afterwards, so a
 * refused checkout leaves HEAD where it was. Raw libgit2 pointers go into owning handles soon
 * after each call so that early returns release them.
 */
#include <git2.h>

#include "core/record.h"
#include "core/text.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"

namespace quilm::git {

// clang-format off
QUILM_JSON_DEFINE(BranchInfo,
    {"name", &R::name},
    {"isRemote", &R::is_remote});
// clang-format on

namespace {

// Follows the reference, through an annotated tag if need be, until a commit is reached. The cast
// holds because a commit was asked for, and the returned handle owns the object.
Result<CommitPtr> peel_commit(git_reference* ref) {
  git_object* obj = nullptr;
  QGIT(git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT));
  return CommitPtr(reinterpret_cast<git_commit*>(obj));
}

// The safe strategy refuses to overwrite conflicting local changes. HEAD is not touched here;
// callers move it once this has succeeded.
Result<void> checkout_commit_tree(git_repository* repo, git_commit* commit) {
  git_tree* tree_raw = nullptr;
  QGIT(git_commit_tree(&tree_raw, commit));
  TreePtr tree(tree_raw);
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  QGIT(git_checkout_tree(repo, reinterpret_cast<git_object*>(tree.get()), &opts));
  return {};
}

// A switch to a remote-tracking branch goes through a local branch of the same short name.
Result<void> checkout_remote(git_repository* repo, git_reference* remote_ref, const std::string& name) {
  // A symbolic reference such as "origin/HEAD" has no direct target and is refused.
  if (!git_reference_target(remote_ref)) return fail(name + " is not a branch");
  CommitPtr remote_commit = QTRY(peel_commit(remote_ref));
  // Remote names may contain "/", so the longest match wins: with remotes "origin" and
  // "origin/mirror", "origin/mirror/x" gives the local name "x". Comparing with the "/" included
  // keeps a remote "orig" from matching "origin/x".
  std::string best;
  for (const std::string& r : remote_names(repo))
    if (name.starts_with(r + "/") && r.size() > best.size()) best = r;
  if (best.empty()) return fail("no remote matches " + name);
  const std::string local = name.substr(best.size() + 1);
  git_reference* raw = nullptr;
  bool created = false;
  RefPtr branch;
  // An existing local branch is used as it stands and is not moved to the remote's commit; only a
  // new one starts there.
  if (git_branch_lookup(&raw, repo, local.c_str(), GIT_BRANCH_LOCAL) == 0) {
    branch.reset(raw);
  } else {
    QGIT(git_branch_create(&raw, repo, local.c_str(), remote_commit.get(), 0));
    branch.reset(raw);
    created = true;
  }
  // Taken from the local branch, which may point to another commit than the remote one.
  CommitPtr commit = QTRY(peel_commit(branch.get()));
  if (auto r = checkout_commit_tree(repo, commit.get()); !r) {
    // Only a branch made by this call is deleted again, so a refused checkout leaves no new branch
    // behind and an existing one is untouched.
    if (created) (void)git_branch_delete(branch.get());
    return r;
  }
  if (created) {
    if (git_branch_set_upstream(branch.get(), name.c_str()) != 0) {
      // Remotes "origin" and "origin/mirror" both claim "origin/mirror/x"; the longest remote
      // chosen above decides, written the way git records an upstream.
      git_config* cfg_raw = nullptr;
      QGIT(git_repository_config(&cfg_raw, repo));
      ConfigPtr cfg(cfg_raw);
      // For local name "x" and remote "origin/mirror" this writes branch.x.remote = origin/mirror
      // and, next, branch.x.merge = refs/heads/x.
      QGIT(git_config_set_string(cfg.get(), ("branch." + local + ".remote").c_str(), best.c_str()));
      QGIT(git_config_set_string(cfg.get(), ("branch." + local + ".merge").c_str(),
                                 ("refs/heads/" + local).c_str()));
    }
  }
  QGIT(git_repository_set_head(repo, ("refs/heads/" + local).c_str()));
  return {};
}

}  // namespace

Result<std::vector<BranchInfo>> list_branches(const std::string& path) {
  Repo repo = QTRY(open_repo(path));
  std::vector<BranchInfo> out;
  // Two passes, so local branches come before remote-tracking ones in the result.
  for (git_branch_t kind : {GIT_BRANCH_LOCAL, GIT_BRANCH_REMOTE}) {
    git_branch_iterator* it_raw = nullptr;
    QGIT(git_branch_iterator_new(&it_raw, repo.get(), kind));
    IteratorPtr it(it_raw);
    for (;;) {
      git_reference* raw = nullptr;
      git_branch_t type;
      const int rc = git_branch_next(&raw, &type, it.get());
      if (rc == GIT_ITEROVER) break;
      if (rc != 0) {
        // A broken reference is skipped; an iterator that cannot move on ends the listing.
        if (raw == nullptr && rc != GIT_EINVALIDSPEC) break;
        continue;
      }
      RefPtr ref(raw);
      // Symbolic references, such as a remote's "HEAD", only point at another branch and are left
      // out.
      if (!git_reference_target(ref.get())) continue;
      const char* name = nullptr;
      // The name belongs to the reference and is valid only while `ref` lives. Names that are not
      // UTF-8 are skipped because JSON text cannot carry them.
      if (git_branch_name(&name, ref.get()) != 0 || !name || !text::is_valid_utf8(name)) continue;
      out.push_back({name, kind == GIT_BRANCH_REMOTE});
    }
  }
  return out;
}

// Tries the text as a local branch, then as a remote-tracking one, then as any revision git can
// parse. The order matters: a local branch named like a remote one is switched to directly.
Result<void> checkout_branch(const std::string& path, const std::string& branch) {
  // `mu` is declared before the guard, so it is destroyed after the guard has unlocked it.
  auto mu = repo_write_lock(path);
  std::lock_guard lk(*mu);
  Repo repo = QTRY(open_repo(path));
  git_reference* raw = nullptr;
  const bool local = git_branch_lookup(&raw, repo.get(), branch.c_str(), GIT_BRANCH_LOCAL) == 0;
  // The lookup serves only as a test; a local name is resolved again by `git_revparse_ext` below.
  if (local) git_reference_free(raw);
  if (!local && git_branch_lookup(&raw, repo.get(), branch.c_str(), GIT_BRANCH_REMOTE) == 0) {
    RefPtr remote(raw);
    return checkout_remote(repo.get(), remote.get(), branch);
  }
  git_object* obj_raw = nullptr;
  git_reference* ref_raw = nullptr;
  // Besides the object, this yields a reference only when the text names one. For a commit id or
  // "HEAD~1" ref_raw stays null, which leads to a detached HEAD further down.
  if (int rc = git_revparse_ext(&obj_raw, &ref_raw, repo.get(), branch.c_str()); rc != 0)
    return fail("unknown branch " + branch + ": " + library_error_text(rc));
  ObjectPtr obj(obj_raw);
  RefPtr ref(ref_raw);
  git_object* tree_raw = nullptr;
  QGIT(git_object_peel(&tree_raw, obj.get(), GIT_OBJECT_TREE));
  ObjectPtr tree(tree_raw);
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  QGIT(git_checkout_tree(repo.get(), tree.get(), &opts));
  if (ref) {
    const char* name = git_reference_name(ref.get());
    if (!name || !text::is_valid_utf8(name)) return fail("invalid ref name");
    QGIT(git_repository_set_head(repo.get(), name));
  } else {
    git_object* commit_raw = nullptr;
    // An annotated tag's object is not a commit itself, so it is peeled and HEAD receives the
    // commit's id.
    QGIT(git_object_peel(&commit_raw, obj.get(), GIT_OBJECT_COMMIT));
    ObjectPtr commit(commit_raw);
    QGIT(git_repository_set_head_detached(repo.get(), git_object_id(commit.get())));
  }
  return {};
}

// The new branch starts at the commit HEAD points to, so a repository without commits fails at
// `git_repository_head`. The name is trimmed before use, and a blank one is refused before the
// repository is opened.
Result<void> create_branch(const std::string& path, const std::string& name_in) {
  auto mu = repo_write_lock(path);
  std::lock_guard lk(*mu);
  const std::string name(text::trim(name_in));
  if (name.empty()) return fail("empty branch name");
  Repo repo = QTRY(open_repo(path));
  git_reference* head_raw = nullptr;
  QGIT(git_repository_head(&head_raw, repo.get()));
  RefPtr head(head_raw);
  CommitPtr commit = QTRY(peel_commit(head.get()));
  git_reference* raw = nullptr;
  // The last argument 0 means no force: an existing branch of that name is an error and is not
  // moved.
  QGIT(git_branch_create(&raw, repo.get(), name.c_str(), commit.get(), 0));
  RefPtr branch(raw);
  const char* short_name = nullptr;
  QGIT(git_branch_name(&short_name, branch.get()));
  // The tree is the one HEAD already points to, so uncommitted changes are carried over to the new
  // branch.
  QTRY_VOID(checkout_commit_tree(repo.get(), commit.get()));
  QGIT(git_repository_set_head(repo.get(),
                               ("refs/heads/" + std::string(short_name ? short_name : name)).c_str()));
  return {};
}

}  // namespace quilm::git
