// What the application database's workspace lookup needs to know of a folder's git repository.
// A small libgit2 reader; the git subsystem has the full one.
#pragma once

#include <optional>
#include <string>

namespace quilm::db {

struct GitInfo {
  std::optional<std::string> branch;  // short name of the branch HEAD points to; absent when detached
  std::optional<std::string> head;    // hex id of the commit HEAD points to; absent when there is none
  bool dirty = false;                 // any status entry, untracked files inside new folders included
};

// Nothing when no repository opens at exactly `path` (no search of parent folders) or on a failure.
std::optional<GitInfo> read_git_info(const std::string& path);

}  // namespace quilm::db
