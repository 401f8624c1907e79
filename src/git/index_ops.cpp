/*
 * Stages, unstages, discards and commits files. The public functions take the repository's write
 * lock before they open it and hold it until they return, so reading the index, changing it and
 * writing it back is one step towards other holders of that lock. Staging and unstaging edit the
 * index in memory and write it once at the end, so an early failure leaves the index file as it
 * was. Discarding restores tracked files through a checkout and hands untracked ones to
 * delete_untracked.
 */
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/fs.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"
#include "git/plain_stage.h"

namespace quilm::git {

namespace sfs = std::filesystem;

namespace {

// Deletes an untracked path below the working tree. Every folder on the way is opened without
// following links, so "sub/file" where "sub" links elsewhere is refused instead of deleting outside.
Result<void> delete_untracked(const std::string& workdir, const std::string& rel) {
  std::filesystem::path p(rel);
  if (rel.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory())
    return fail("refusing to delete " + rel + ": the path lies outside the working tree");
  std::vector<std::string> parts;
  // Splits "a//b/./c/" into a, b, c; a trailing slash yields an empty component, which is dropped.
  // A ".." is refused even where it would stay inside, as in "a/../b".
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s == "..") return fail("refusing to delete " + rel + ": the path lies outside the working tree");
    if (s.empty() || s == ".") continue;
    parts.push_back(s);
  }
  if (parts.empty()) return fail("refusing to delete " + rel + ": the path lies outside the working tree");
  auto root = canonical(workdir);
  if (!root) return fail("refusing to delete " + rel + ": the working tree cannot be resolved");
  UniqueFd dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(fs::errno_text(errno));
  // Opens every part but the last: for "a/b/c" it steps into a, then b, and leaves c as the name
  // to delete.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) return {};  // nothing there: nothing to discard
      return fail("refusing to delete " + rel + ": " + parts[i] + " is not a folder inside the working tree");
    }
    dir = std::move(next);
  }
  const char* name = parts.back().c_str();
  struct ::stat st {};
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    // Flag 0 follows the link merely to see whether its target exists; the unlink then removes the
    // link itself and leaves the target alone.
    struct ::stat target {};
    if (::fstatat(dir.get(), name, &target, 0) != 0) return {};  // a dangling link is left alone
    if (::unlinkat(dir.get(), name, 0) != 0) return fail(fs::errno_text(errno));
    return {};
  }
  // Through the descriptor of the folder checked above, so the folders on the way cannot change
  // under the removal; the removal itself never follows a link.
  const std::string held = "/proc/self/fd/" + std::to_string(dir.get());
  if (auto r = fs::remove_tree(held + "/" + parts.back()); !r) {
    // Name the path as the caller gave it, not the descriptor's.
    std::string text = r.error().text;
    // For "a/b/c" an error text starting "/proc/self/fd/7/c" is turned back into the working
    // tree's root followed by "a/b/c".
    if (text.starts_with(held + "/")) {
      sfs::path base(*root);
      for (size_t i = 0; i + 1 < parts.size(); ++i) base /= parts[i];
      text = (base / text.substr(held.size() + 1)).string();
    }
    return fail(text);
  }
  return {};
}

}  // namespace

Result<void> stage_files(const std::string& path, const std::vector<std::string>& files) {
  auto mu = repo_write_lock(path);
  std::lock_guard lk(*mu);
  Repo repo = QTRY(open_repo(path));
  IndexPtr index = QTRY(repo_index(repo.get()));
  const char* wd = git_repository_workdir(repo.get());
  // Plain files whose content is stored unchanged skip the library's attribute walk per file.
  PlainStager plain(repo.get(), index.get(), wd ? wd : "");
  for (const auto& f : files) {
    // The entry itself decides, as for `git add`: a link is staged as a link even when it dangles.
    struct ::stat st {};
    // The workdir from libgit2 ends in a slash, so the name can be appended directly. A file that
    // is gone takes the other branch, where staging means recording its deletion.
    if (wd && ::lstat((std::string(wd) + f).c_str(), &st) == 0) {
      if (!plain.stage(f, st)) QGIT(git_index_add_bypath(index.get(), f.c_str()));
    } else {
      QGIT(git_index_remove_bypath(index.get(), f.c_str()));
    }
  }
  QGIT(git_index_write(index.get()));
  return {};
}

Result<void> unstage_files(const std::string& path, const std::vector<std::string>& files) {
  auto mu = repo_write_lock(path);
  std::lock_guard lk(*mu);
  Repo repo = QTRY(open_repo(path));
  CommitPtr head;
  {
    git_object* obj = nullptr;
    // Fails before the first commit, which leaves `head` null and selects the branch that just
    // removes entries.
    if (git_revparse_single(&obj, repo.get(), "HEAD^{commit}") == 0)
      head.reset(reinterpret_cast<git_commit*>(obj));
  }
  IndexPtr index = QTRY(repo_index(repo.get()));
  if (!head) {
    // Without a commit there is no earlier version to return to, so unstaging drops the entry. The
    // result is ignored: a path that is not in the index is already unstaged.
    for (const auto& f : files) (void)git_index_remove_bypath(index.get(), f.c_str());
  } else {
    git_tree* tree_raw = nullptr;
    QGIT(git_commit_tree(&tree_raw, head.get()));
    TreePtr tree(tree_raw);
    for (const auto& f : files) {
      git_tree_entry* te_raw = nullptr;
      // HEAD does not have the file, so it was newly added; removing its entry makes it untracked
      // again.
      if (git_tree_entry_bypath(&te_raw, tree.get(), f.c_str()) != 0) {
        (void)git_index_remove_bypath(index.get(), f.c_str());
        continue;
      }
      TreeEntryPtr te(te_raw);
      git_index_entry e;
      // Zeroed times and size cannot match the working file's stat data, so the next status
      // compares content rather than taking the entry for clean. Zero flags also mean stage 0, an
      // entry without conflict.
      std::memset(&e, 0, sizeof e);
      e.mode = git_tree_entry_filemode(te.get());
      git_oid_cpy(&e.id, git_tree_entry_id(te.get()));
      e.path = f.c_str();
      QGIT(git_index_add(index.get(), &e));
    }
  }
  QGIT(git_index_write(index.get()));
  return {};
}

Result<void> discard_files(const std::string& path, const std::vector<std::string>& files) {
  auto mu = repo_write_lock(path);
  std::lock_guard lk(*mu);
  Repo repo = QTRY(open_repo(path));
  const char* wd = git_repository_workdir(repo.get());
  if (!wd) return fail("bare repository");
  IndexPtr index = QTRY(repo_index(repo.get()));
  for (const auto& f : files) {
    // A tracked file is restored from the index, not from HEAD, so changes already staged survive
    // the discard.
    if (git_index_get_bypath(index.get(), f.c_str(), 0)) {
      git_checkout_options opts;
      git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
      // FORCE overwrites local edits. Disabling pathspec matching takes the name literally;
      // otherwise "a[1].c" would be a pattern that also restores "a1.c".
      opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
      std::string one = f;
      char* paths[] = {one.data()};
      opts.paths.strings = paths;
      opts.paths.count = 1;
      QGIT(git_checkout_index(repo.get(), index.get(), &opts));
    } else {
      // The first failure ends the loop, and files handled before it stay discarded.
      QTRY_VOID(delete_untracked(wd, f));
    }
  }
  return {};
}

Result<std::string> commit_index(const std::string& path, const std::string& message_in) {
  auto mu = repo_write_lock(path);
  std::lock_guard lk(*mu);
  const std::string message(text::trim(message_in));
  if (message.empty()) return fail("empty commit message");
  Repo repo = QTRY(open_repo(path));
  IndexPtr index = QTRY(repo_index(repo.get()));
  git_oid tree_id;
  // Writes the index out as tree objects; libgit2 refuses while the index holds conflicts, so an
  // unfinished merge stops here.
  QGIT(git_index_write_tree(&tree_id, index.get()));
  git_tree* tree_raw = nullptr;
  QGIT(git_tree_lookup(&tree_raw, repo.get(), &tree_id));
  TreePtr tree(tree_raw);
  git_signature* sig_raw = nullptr;
  if (int rc = git_signature_default(&sig_raw, repo.get()); rc != 0)
    return fail("git identity not configured (user.name/user.email): " + library_error_text(rc));
  SignaturePtr sig(sig_raw);
  CommitPtr parent;
  {
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, repo.get(), "HEAD^{commit}") == 0)
      parent.reset(reinterpret_cast<git_commit*>(obj));
  }
  // On the first commit the array holds a null, but the parent count of 0 passed below keeps it
  // from being read.
  const git_commit* parents[] = {parent.get()};
  git_oid id;
  // Naming "HEAD" moves the current branch to the new commit, and libgit2 refuses if the branch
  // tip is no longer the given parent. One signature serves as author and committer.
  QGIT(git_commit_create(&id, repo.get(), "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                         parent ? 1 : 0, parents));
  return oid_hex(&id);
}

}  // namespace quilm::git
