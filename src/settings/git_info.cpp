/*
 * Opens the repository around a path with libgit2 and collects three independent facts: branch,
 * commit and dirtiness. Failing to open is the one case that yields no result at all; a later step
 * that fails leaves its own field empty and the rest go on. Raw handles pass to owning pointers as
 * soon as a call succeeds, so leaving a scope releases them.
 */
#include "settings/git_info.h"

#include <git2.h>

#include <memory>
#include <mutex>

#include "core/text.h"

namespace quilm::db {

void init_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using RepoPtr = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using RefPtr = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using StatusPtr = std::unique_ptr<git_status_list, Deleter<git_status_list, git_status_list_free>>;

}  // namespace

std::optional<GitInfo> read_git_info(const std::string& path) {
  init_libgit2();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) != 0)
    return std::nullopt;
  RepoPtr repo(raw);

  GitInfo info;
  git_reference* head_raw = nullptr;
  // A repository without commits has no HEAD to resolve yet, so this fails and both branch and
  // head stay empty, while the status below is still read.
  if (git_repository_head(&head_raw, repo.get()) == 0) {
    RefPtr head(head_raw);
    // The shorthand of a detached HEAD is no branch name, so only an attached one is kept.
    if (git_repository_head_detached(repo.get()) != 1) {
      const char* name = git_reference_shorthand(head.get());
      if (name && text::is_valid_utf8(name)) info.branch = name;
    }
    git_reference* resolved_raw = nullptr;
    if (git_reference_resolve(&resolved_raw, head.get()) == 0) {
      RefPtr resolved(resolved_raw);
      if (const git_oid* oid = git_reference_target(resolved.get())) {
        char hex[GIT_OID_HEXSZ + 1] = {0};
        git_oid_tostr(hex, sizeof hex, oid);
        info.head = hex;
      }
    }
  }

  // A bare repository has no working tree to compare; it is simply not dirty.
  if (git_repository_is_bare(repo.get())) {
    info.dirty = false;
  } else {
    git_status_options opts;
    git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* list_raw = nullptr;
    if (git_status_list_new(&list_raw, repo.get(), &opts) == 0) {
      StatusPtr list(list_raw);
      info.dirty = git_status_list_entrycount(list.get()) > 0;
    }
  }
  return info;
}

}  // namespace quilm::db
