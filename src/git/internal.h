// Helpers shared by the git area's files.
#pragma once

#include <git2.h>
#include <git2/sys/transport.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "git/git.h"
#include "git/handles.h"

namespace quilm::git {

void ensure_init();
// The library error text from a code, class and message (for errors captured earlier).
std::string describe_library_error(int code, int klass, std::string message);
// The canonical form of `path`, or `path` itself when it cannot be made canonical.
std::string canonical_or(const std::string& path);
std::optional<std::string> canonical(const std::string& path);
std::string oid_hex(const git_oid* oid);
// The repository's index; fails with the library error text.
Result<IndexPtr> repo_index(git_repository* repo);
// HEAD's short name; none when HEAD does not resolve (an unborn branch) or its name is not UTF-8.
std::optional<std::string> head_shorthand(git_repository* repo);
// HEAD's short name, or "HEAD" when HEAD does not resolve to a name.
std::string head_name_or_head(git_repository* repo);

// Gives the entries whose files were touched but still hold what the index records the files' current
// stat data and writes the index, hashing the files on several threads (see index_refresh.cpp). The
// caller holds the repository's write lock. True when the index was written; false when there was
// nothing to refresh or the index could not be written at once (another program's index.lock).
bool refresh_index_stat_data(git_repository* repo, git_index* index);

// The names of the configured remotes, sorted. Read from the configuration entries themselves:
// libgit2's own listing runs a regular expression whose match data it never frees.
std::vector<std::string> remote_names(git_repository* repo);

// Pull: the fetch's pack reaches libgit2's indexer in large chunks (see local_transfer.cpp).
Result<void> chunk_fetched_packs(git_repository* repo);
// Pull: the transport for a remote on this machine, speaking the smart protocol to an in-process
// sending end whose pack reuses the remote's stored entries; for any other URL it leaves the choice
// to libgit2.
int fetch_transport(git_transport** out, git_remote* owner, void* payload);
// What one push sends, for the transports that write its pack themselves.
struct PushPlan {
  git_repository* repo = nullptr;  // the pushing repository
  std::optional<git_oid> tip;      // the commit being pushed
  // Kept for the push's length: the smart transports made for it name them.
  git_smart_subtransport_definition local{}, ssh{};
};
// Push: the transport for a remote on this machine (a "file://" URL or a folder), speaking the
// smart protocol to an in-process receiving end, and for an SSH remote libgit2's own SSH transport
// with the pack written from the repository's packs (see local_transfer.cpp); for any other URL it
// leaves the choice to libgit2. `plan` is the push's PushPlan.
int push_transport(git_transport** out, git_remote* owner, void* plan);

// Fails with the library error text when a libgit2 call fails.
#define QGIT(call)                                                      \
  do {                                                                  \
    if (int qgit_rc_ = (call); qgit_rc_ < 0)                            \
      return ::quilm::fail(::quilm::git::library_error_text(qgit_rc_)); \
  } while (0)

}  // namespace quilm::git
