// Owning handles for libgit2 objects, used inside the git area only.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

namespace quilm::git {

// The free function is part of the type, so the deleter stores nothing and handles with different
// free functions cannot be mixed up.
template <class T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitDeleter<T, Free>>;

using RepoPtr = GitPtr<git_repository, git_repository_free>;
using RefPtr = GitPtr<git_reference, git_reference_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;
using StatusPtr = GitPtr<git_status_list, git_status_list_free>;
using DiffPtr = GitPtr<git_diff, git_diff_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using TreeEntryPtr = GitPtr<git_tree_entry, git_tree_entry_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using ObjectPtr = GitPtr<git_object, git_object_free>;
using SignaturePtr = GitPtr<git_signature, git_signature_free>;
using ConfigPtr = GitPtr<git_config, git_config_free>;
using RemotePtr = GitPtr<git_remote, git_remote_free>;
using AnnotatedPtr = GitPtr<git_annotated_commit, git_annotated_commit_free>;
using IteratorPtr = GitPtr<git_branch_iterator, git_branch_iterator_free>;

// A libgit2 buffer that frees itself.
struct Buf {
  // libgit2 expects an initialised buffer, and disposing of one that was never filled does
  // nothing.
  git_buf b = GIT_BUF_INIT;
  ~Buf() { git_buf_dispose(&b); }
  // Copies by size, so embedded zero bytes survive and the string outlives the buffer.
  std::string str() const { return b.ptr ? std::string(b.ptr, b.size) : std::string(); }
};

// A string array that frees itself.
struct StrArray {
  // Meant for arrays that libgit2 fills: the destructor frees the strings as well as the array, so
  // it must not point at memory owned elsewhere.
  git_strarray a{nullptr, 0};
  ~StrArray() { git_strarray_dispose(&a); }
};

}  // namespace quilm::git
