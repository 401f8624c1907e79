// What the application database's workspace lookup needs to know of a folder's git repository, and
// the one place libgit2 is initialised (settings is the first area that links it).
#pragma once

#include <optional>
#include <string>

namespace quilm::db {

struct GitInfo {
  std::optional<std::string> branch;  // short name of the branch HEAD points to; absent when detached
  std::optional<std::string> head;    // hex id of the commit HEAD points to; absent when there is none
  // any status entry, untracked files inside new folders included; absent when no status list could
  // be built
  std::optional<bool> dirty;
};

// Nothing when no repository contains `path` (discovery searches the parent folders, across file
// systems).
std::optional<GitInfo> read_git_info(const std::string& path);

// Initialises libgit2 once for the whole run (libgit2 counts its initialisations; this one is never
// undone). Every user of libgit2 calls it before its first library call.
void init_libgit2();

}  // namespace quilm::db
