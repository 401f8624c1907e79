/*
 * Builds a repository's status with libgit2 and tells whether a path is ignored. read_status opens
 * the repository, has the index refreshed if no write holds the repository's lock, and sorts the
 * changed paths into staged, unstaged and untracked. Line counts come last: from diffs for the
 * first two lists, from reading the files for the third. The ignore test stands apart:
 * open_ignore_context prepares a context that is_path_ignored is called with, and which keeps the
 * index between those calls.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"

namespace quilm::git {

using namespace json::flags;
// clang-format off
QUILM_JSON_DEFINE(GitFileEntry,
    {"path", &R::path},
    {"status", &R::status},
    {"additions", &R::additions, skip_none},
    {"deletions", &R::deletions, skip_none});
QUILM_JSON_DEFINE(GitStatus,
    {"branch", &R::branch},
    {"staged", &R::staged},
    {"unstaged", &R::unstaged},
    {"untracked", &R::untracked},
    {"ahead", &R::ahead, skip_none},
    {"behind", &R::behind, skip_none});
// clang-format on

namespace {

constexpr unsigned kIndexBits = 0x1F;
// GIT_STATUS_WT_NEW lies outside this mask, because untracked files have a list of their own.
constexpr unsigned kWorktreeChangeBits = 0xF00;
constexpr uint64_t kMaxUntrackedBytes = 1048576;
constexpr uint64_t kMaxUntrackedLines = 100000;

// Added lines of one untracked file, or nothing for a link, a folder, a binary or too big a file.
std::optional<uint64_t> count_untracked_lines(const std::string& file) {
  // Applied twice: to the name before opening, so that a FIFO or device is not opened, and to the
  // open descriptor, because the file may have been replaced in between.
  auto plain = [](const struct ::stat& st) {
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxUntrackedBytes;
  };
  struct ::stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !plain(st)) return std::nullopt;
  UniqueFd fd = fs::open_placed(file, {.follow_links = false}).value_or(UniqueFd());
  if (!fd || ::fstat(fd.get(), &st) != 0 || !plain(st)) return std::nullopt;
  char buf[16384];
  uint64_t total = 0, lines = 0;
  char last = 0;
  for (;;) {
    // Asks for up to one byte beyond the limit, so that a file that has grown since the size check
    // is noticed: after 1048576 bytes one more is requested, and if it arrives the file is too
    // big.
    const uint64_t want = std::min<uint64_t>(sizeof buf, kMaxUntrackedBytes + 1 - total);
    if (want == 0) return std::nullopt;
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > kMaxUntrackedBytes) return std::nullopt;
    // A zero byte in any chunk marks the file as binary.
    if (std::memchr(buf, 0, static_cast<size_t>(n))) return std::nullopt;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    if (lines > kMaxUntrackedLines) return std::nullopt;
    last = buf[n - 1];
  }
  // A last line without a newline counts too: "a\nb" has 2 lines, an empty file 0. This can step
  // over the limit, hence the second test.
  if (total > 0 && last != '\n') ++lines;
  if (lines > kMaxUntrackedLines) return std::nullopt;
  return lines;
}

// In a repository without commits HEAD points to a branch that does not exist yet. Its name is
// then read from the symbolic reference itself; "HEAD" is the answer when no branch name can be
// found.
std::string branch_name(git_repository* repo) {
  if (auto name = head_shorthand(repo)) return *name;
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") == 0) {
    RefPtr head(raw);
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
      std::string target = git_reference_symbolic_target(head.get());
      if (target.starts_with("refs/heads/")) return target.substr(11);
    }
  }
  return "HEAD";
}

// Leaves both counts untouched if any step fails, such as a missing upstream or an upstream ref
// that was not fetched.
void ahead_behind(git_repository* repo, GitStatus& out) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return;
  RefPtr head(raw);
  const git_oid* local = git_reference_target(head.get());
  const char* name = git_reference_name(head.get());
  if (!local || !name) return;
  Buf upstream;
  if (git_branch_upstream_name(&upstream.b, repo, name) != 0) return;
  const std::string up = upstream.str();
  if (!text::is_valid_utf8(up)) return;
  // raw can be used again, since head already owns the first reference.
  if (git_reference_lookup(&raw, repo, up.c_str()) != 0) return;
  RefPtr up_ref(raw);
  const git_oid* remote = git_reference_target(up_ref.get());
  if (!remote) return;
  size_t ahead = 0, behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, local, remote) != 0) return;
  out.ahead = ahead;
  out.behind = behind;
}

// The ^{tree} suffix peels HEAD to its tree, which is what makes the cast valid. Without a commit
// the result is null, which libgit2's tree diff takes as an empty tree, so every staged line
// counts as added.
TreePtr head_tree(git_repository* repo) {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, "HEAD^{tree}") != 0) return nullptr;
  return TreePtr(reinterpret_cast<git_tree*>(obj));
}

// Builds the status list. The stat data of touched but unchanged files is written back to the index
// first, as `git status` does, so that such a tree is not hashed again on every call (see
// index_refresh.cpp). libgit2's own index update during the walk is not used: it wrote the current
// stat data of a file that it had just reported changed (same size, times set back), after which
// every later status, git's too, took the file for unchanged. The refresh is only written while no
// write of ours holds the repository (a write that read the index earlier would otherwise be
// overwritten with what this read saw) and while no other program holds index.lock.
int status_list(git_status_list** out, git_repository* repo, git_index* index, unsigned flags,
                std::mutex* write_mu) {
  // try_lock, so that a status does not wait for a write; it only goes without the refresh.
  // adopt_lock hands the mutex already held to the guard, which lets go before the list is built.
  if (write_mu && write_mu->try_lock()) {
    std::lock_guard lk(*write_mu, std::adopt_lock);
    (void)refresh_index_stat_data(repo, index);
  }
  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = flags;
  return git_status_list_new(out, repo, &opts);
}

}  // namespace

// The order decides when several bits are set. s holds the bits of both sides, so a file staged as
// new and edited since reads "added" in the staged and in the unstaged list. Renames fall to
// "modified".
std::string delta_kind_name(unsigned s) {
  if (s & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) return "deleted";
  if (s & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) return "added";
  if (s & (GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE)) return "typechange";
  return "modified";
}

// Such a file is left out of the work tree on purpose by a sparse checkout. The lookup is for
// stage 0, so a path in conflict is not found.
bool is_skip_worktree(git_index* index, const std::string& path) {
  if (!index) return false;
  const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0);
  return e && (e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE);
}

std::map<std::string, std::pair<uint64_t, uint64_t>> count_diff_lines(git_diff* diff) {
  struct Walk {
    std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
    // Points into counts. Map nodes do not move on insertion, so the pointer stays valid while
    // files are added.
    std::pair<uint64_t, uint64_t>* current = nullptr;
  } walk;
  auto file_cb = [](const git_diff_delta* d, float, void* p) -> int {
    auto& w = *static_cast<Walk*>(p);
    std::string path = d->new_file.path ? text::from_utf8_lossy(d->new_file.path) : std::string();
    // libgit2 calls this before the lines of each file, so line_cb counts into the right entry. A
    // path that occurs twice keeps its counts and adds to them.
    w.current = &w.counts.try_emplace(std::move(path), 0, 0).first->second;
    return 0;
  };
  auto line_cb = [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* l, void* p) -> int {
    auto& w = *static_cast<Walk*>(p);
    if (!w.current) return 0;
    // Context lines and end-of-file markers have other origins and are not counted.
    if (l->origin == GIT_DIFF_LINE_ADDITION) ++w.current->first;
    if (l->origin == GIT_DIFF_LINE_DELETION) ++w.current->second;
    return 0;
  };
  // A failed walk is logged, and the counts gathered up to then are still returned.
  if (int rc = git_diff_foreach(diff, file_cb, nullptr, nullptr, line_cb, &walk); rc != 0)
    log::line("git", "diff line-count walk failed: " + library_error_text(rc));
  return std::move(walk.counts);
}

// Fails if the repository, its index or the status list cannot be had. Line counts and
// ahead/behind are extras: when they fail, their fields stay empty.
Result<GitStatus> read_status(const std::string& path) {
  Repo repo = QTRY(open_repo(path));
  GitStatus out;
  out.branch = branch_name(repo.get());

  IndexPtr index = QTRY(repo_index(repo.get()));

  auto write_mu = repo_write_lock(path);
  git_status_list* list_raw = nullptr;
  QGIT(status_list(&list_raw, repo.get(), index.get(),
                   GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS, write_mu.get()));
  StatusPtr list(list_raw);
  // The refresh may have rewritten the index; skip-worktree marks are read from the current one.
  (void)git_index_read(index.get(), false);

  const size_t n = git_status_list_entrycount(list.get());
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    const git_diff_delta* d = e->index_to_workdir ? e->index_to_workdir : e->head_to_index;
    const char* p = d ? (d->old_file.path ? d->old_file.path : d->new_file.path) : nullptr;
    // Paths that are not valid UTF-8 cannot go into JSON text and are left out.
    if (!p || !*p || !text::is_valid_utf8(p)) continue;
    const unsigned s = e->status;
    const bool skip = (s & kWorktreeChangeBits) && is_skip_worktree(index.get(), p);
    if ((s & GIT_STATUS_WT_NEW) && !(s & GIT_STATUS_INDEX_NEW)) {
      out.untracked.push_back({p, "added", {}, {}});
      continue;
    }
    // One path can land in both lists, when a staged file was edited again.
    if (s & kIndexBits) out.staged.push_back({p, delta_kind_name(s), {}, {}});
    if ((s & kWorktreeChangeBits) && !skip) out.unstaged.push_back({p, delta_kind_name(s), {}, {}});
  }

  auto apply = [](std::vector<GitFileEntry>& entries,
                  const std::map<std::string, std::pair<uint64_t, uint64_t>>& m) {
    for (auto& e : entries) {
      // A path the diff does not have keeps its counts empty, which is different from 0.
      if (auto it = m.find(e.path); it != m.end()) {
        e.additions = it->second.first;
        e.deletions = it->second.second;
      }
    }
  };
  if (!out.staged.empty()) {
    TreePtr tree = head_tree(repo.get());
    git_diff* raw = nullptr;
    if (git_diff_tree_to_index(&raw, repo.get(), tree.get(), index.get(), nullptr) == 0) {
      DiffPtr diff(raw);
      apply(out.staged, count_diff_lines(diff.get()));
    }
  }
  if (!out.unstaged.empty()) {
    // Only the paths the status list found changed are compared line by line; the literal path list
    // keeps libgit2 from walking and re-reading the whole tree a second time.
    git_diff_options opts;
    git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
    // The pointers lead into the entries' own strings, so out.unstaged must not change before the
    // diff is made.
    std::vector<char*> paths;
    paths.reserve(out.unstaged.size());
    for (auto& e : out.unstaged) paths.push_back(e.path.data());
    opts.pathspec.strings = paths.data();
    opts.pathspec.count = paths.size();
    // Without this flag a name such as "a[1].txt" would be taken for a pattern.
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, repo.get(), index.get(), &opts) == 0) {
      DiffPtr diff(raw);
      apply(out.unstaged, count_diff_lines(diff.get()));
    }
  }
  // A bare repository has no work tree and gives null. libgit2 ends this path with a slash, so
  // names can be appended directly.
  if (const char* wd = git_repository_workdir(repo.get())) {
    const std::string root = wd;
    for (auto& e : out.untracked) {
      if (auto lines = count_untracked_lines(root + e.path)) {
        e.additions = *lines;
        e.deletions = 0;
      }
    }
  }
  ahead_behind(repo.get(), out);
  return out;
}

// ---- the ignore test ----

std::optional<IgnoreContext> open_ignore_context(const std::string& folder) {
  auto repo = open_repo(folder);
  if (!repo) return std::nullopt;
  const char* wd = git_repository_workdir(repo->get());
  if (!wd) return std::nullopt;
  auto root = canonical(wd);
  auto dir = canonical(folder);
  if (!root || !dir) return std::nullopt;
  std::string rel;
  if (*dir != *root) {
    // The added slash keeps /w/app2 from passing as a folder inside /w/app. For /w/app/a/b the
    // relative part becomes "a/b".
    if (!dir->starts_with(*root + "/")) return std::nullopt;
    rel = dir->substr(root->size() + 1);
  }
  IgnoreContext ctx;
  ctx.repo = std::move(*repo);
  ctx.workdir = *root;
  ctx.folder = folder;
  ctx.relative = rel;
  return ctx;
}

// relative_path counts from the root of the work tree, as both the ignore rules and the index
// expect. The slash added to a folder lets rules such as "build/" match it. An error counts as not
// ignored.
bool is_path_ignored(IgnoreContext& ctx, const std::string& relative_path, bool is_directory) {
  const std::string test = is_directory ? relative_path + "/" : relative_path;
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, ctx.repo.get(), test.c_str()) != 0 || !ignored) return false;
  // The index is loaded on the first path that a rule matches, and once per context: the flag is
  // set before the attempt, so a failure is not tried again.
  if (!ctx.index_read) {
    ctx.index_read = true;
    git_index* raw = nullptr;
    if (git_repository_index(&raw, ctx.repo.get()) == 0) ctx.index.reset(raw, git_index_free);
  }
  // Without an index the rules alone decide.
  if (!ctx.index) return true;
  const std::string prefix = is_directory ? relative_path + "/" : relative_path;
  size_t pos = 0;
  // Git does not ignore what it tracks, so a rule match is checked against the index. A folder is
  // not ignored if any tracked file lies below it.
  if (git_index_find_prefix(&pos, ctx.index.get(), prefix.c_str()) != 0) return true;
  const git_index_entry* e = git_index_get_byindex(ctx.index.get(), pos);
  if (!e) return true;
  if (is_directory) return !std::string_view(e->path).starts_with(prefix);
  // The prefix search for "a.log" may land on "a.log.txt", so a file needs the full path to match.
  return std::string_view(e->path) != relative_path;
}

}  // namespace quilm::git
