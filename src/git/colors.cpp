/*
 * Turns libgit2 status lists into what a file tree shows: a colour word per listed name, and per
 * repository its branch with counts of changed and untracked paths. Colours and summaries both
 * read cached_statuses, which walks a repository once and keeps the outcome in the caller's
 * StatusCache. tree_status shares one cache across its levels, so a summary reuses the list its
 * colours needed. Set expand_untracked before the first lookup, because the cache key is the git
 * folder alone.
 */
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/record.h"
#include "core/text.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"
#include "git/worktree.h"

namespace quilm::git {

// clang-format off
QUILM_JSON_DEFINE(RepositorySummary,
    {"path", &R::path},
    {"branch", &R::branch},
    {"changed", &R::changed},
    {"untracked", &R::untracked});
QUILM_JSON_DEFINE(GitTreeLevel,
    {"path", &R::path},
    {"files", &R::files},
    {"directories", &R::directories});
QUILM_JSON_DEFINE(WorkspaceOwner,
    {"path", &R::path},
    {"login", &R::login});
// clang-format on

namespace {
// Gives cached_statuses something to return by reference when there is no key to store a slot
// under.
const std::optional<std::vector<StatusEntry>> kNoStatuses;
}

// The reference points into cache.lists, whose map nodes stay put when other repositories are
// added, so it lives as long as the cache entry. An empty optional means the status could not be
// read; an empty vector means there is nothing to report.
const std::optional<std::vector<StatusEntry>>& cached_statuses(StatusCache& cache, git_repository* repo) {
  auto key = canonical(git_repository_path(repo));
  if (!key) return kNoStatuses;
  if (auto it = cache.lists.find(*key); it != cache.lists.end()) return it->second;
  // The slot exists before the walk starts, so a failed walk is remembered as an empty optional
  // and not tried again with this cache.
  auto& slot = cache.lists[*key];
  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  // With the flag a new folder is listed file by file ("build/a.o"); without it the folder is a
  // single entry ending in a slash ("build/").
  if (cache.expand_untracked) opts.flags |= GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  IndexPtr index;
  {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) == 0) index.reset(raw);
  }
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &opts) != 0) return slot;
  StatusPtr list(raw);
  std::vector<StatusEntry> entries;
  const size_t n = git_status_list_entrycount(list.get());
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    // A change that is staged and not touched since has no workdir delta, so the staged side
    // supplies the path.
    const git_diff_delta* d = e->index_to_workdir ? e->index_to_workdir : e->head_to_index;
    const char* p = d ? (d->old_file.path ? d->old_file.path : d->new_file.path) : nullptr;
    if (!p || !*p || !text::is_valid_utf8(p)) continue;
    if (is_skip_worktree(index.get(), p)) continue;
    entries.push_back({p, e->status});
  }
  slot = std::move(entries);
  return slot;
}

std::optional<Repo> open_repository_root(const std::string& folder) {
  ensure_init();
  struct ::stat st {};
  // A ".git" entry may be a folder or, in linked worktrees and submodules, a file; lstat accepts
  // either and turns plain folders away before libgit2 is asked.
  if (::lstat((std::filesystem::path(folder) / ".git").c_str(), &st) != 0) return std::nullopt;
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return std::nullopt;
  Repo repo(raw);
  const char* wd = git_repository_workdir(repo.get());
  if (!wd) return std::nullopt;
  // Both sides are resolved first because libgit2 ends the workdir with a slash and `folder` may
  // run through a link. They can still differ when the configuration places the working tree
  // elsewhere.
  auto a = canonical(folder), b = canonical(wd);
  if (!a || !b || *a != *b) return std::nullopt;
  return repo;
}

std::optional<RepositorySummary> repository_summary(const std::string& folder, StatusCache& cache) {
  auto repo = open_repository_root(folder);
  if (!repo) return std::nullopt;
  RepositorySummary s;
  s.path = text::from_utf8_lossy(folder);
  s.branch = head_name_or_head(repo->get());
  const auto& entries = cached_statuses(cache, repo->get());
  if (!entries) return std::nullopt;
  // The views borrow the paths held in the cache; the sets make a path count once.
  std::set<std::string_view> changed, untracked;
  for (const auto& e : *entries) {
    // WT_NEW alone is untracked. A file staged as new counts as changed, even if it was edited
    // again afterwards.
    if ((e.bits & GIT_STATUS_WT_NEW) && !(e.bits & GIT_STATUS_INDEX_NEW))
      untracked.insert(e.path);
    else
      changed.insert(e.path);
  }
  s.changed = changed.size();
  s.untracked = untracked.size();
  return s;
}

Json collect_file_colors(const std::string& path, const std::vector<std::string>& files, StatusCache& cache) {
  Json colors = Json::object();
  const std::set<std::string> wanted(files.begin(), files.end());
  auto color = [&] {
    auto repo = open_repo(path);
    if (!repo) return;
    const char* wd = git_repository_workdir(repo->get());
    if (!wd) return;
    auto dir = canonical(path), root = canonical(wd);
    if (!dir || !root) return;
    std::string prefix;
    if (*dir != *root) {
      // The added slash keeps "/w/app2" from passing as a folder inside "/w/app". For "/w/app/src"
      // the prefix becomes "src".
      if (!dir->starts_with(*root + "/")) return;
      prefix = text::from_utf8_lossy(dir->substr(root->size() + 1));
      std::replace(prefix.begin(), prefix.end(), '\\', '/');
    }
    const auto& entries = cached_statuses(cache, repo->get());
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string_view p = e.path;
      // A collapsed untracked folder arrives as "build/", while the listing names it "build".
      if (p.ends_with('/')) p.remove_suffix(1);
      if (!prefix.empty()) {
        // With prefix "src", "src/a.c" goes on as "a.c", but "srcx/a.c" is skipped because the
        // character after the prefix is not a slash.
        if (!p.starts_with(prefix) || p.size() <= prefix.size() || p[prefix.size()] != '/') continue;
        p.remove_prefix(prefix.size() + 1);
      }
      // Unlike in repository_summary, a file staged as new is still "untracked" here.
      const char* word = (e.bits & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) ? "untracked" : "modified";
      const std::string name(p);
      if (wanted.count(name)) colors[name] = word;
      // Passes the entry's colour up to its folders: "a/b/c.txt" visits "a/b", then "a". The test
      // for cut > 0 keeps cut - 1 from wrapping around.
      for (size_t cut = name.rfind('/'); cut != std::string::npos && cut > 0;
           cut = name.rfind('/', cut - 1)) {
        const std::string parent = name.substr(0, cut);
        if (wanted.count(parent)) {
          auto it = colors.find(parent);
          // On a folder "modified" replaces "untracked" but not the reverse, so the order of the
          // entries beneath it does not matter.
          if (it == colors.end() || *it != "modified") colors[parent] = word;
        }
      }
    }
  };
  // The early returns above leave only the lambda, so nested repositories are still marked below
  // when `path` itself lies in none. "repository" overwrites a colour set before.
  color();
  for (const auto& f : files) {
    if (open_repository_root((std::filesystem::path(path) / f).string())) colors[f] = "repository";
  }
  return colors;
}

Json file_colors(const std::string& path, const std::vector<std::string>& files) {
  StatusCache cache;
  cache.expand_untracked = false;
  return collect_file_colors(path, files, cache);
}

Json tree_status(const std::vector<GitTreeLevel>& levels) {
  StatusCache cache;
  cache.expand_untracked = true;
  std::vector<RepositorySummary> repos;
  Json colors = Json::object();
  std::set<std::string> seen;
  for (const auto& level : levels) {
    colors[level.path] = collect_file_colors(level.path, level.files, cache);
    std::vector<std::string> candidates{level.path};
    for (const auto& d : level.directories)
      candidates.push_back((std::filesystem::path(level.path) / d).string());
    for (const auto& c : candidates) {
      // A folder can be a level of its own and also a directory of its parent level; the first
      // sighting wins, compared as text.
      if (!seen.insert(c).second) continue;
      if (auto s = repository_summary(c, cache)) repos.push_back(std::move(*s));
    }
  }
  Json out = Json::object();
  out["repositories"] = json::to_value(repos);
  out["fileColors"] = std::move(colors);
  return out;
}

std::vector<RepositorySummary> repository_summaries(const std::vector<std::string>& paths) {
  std::vector<RepositorySummary> out;
  for (const auto& p : paths) {
    // A new cache per path drops each status list before the next repository is walked. Paths that
    // are not repository roots are left out, so the result can be shorter than the input.
    StatusCache cache;
    cache.expand_untracked = true;
    if (auto s = repository_summary(p, cache)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<WorkspaceOwner> workspace_owners(const std::vector<std::string>& paths) {
  std::vector<WorkspaceOwner> out;
  for (const auto& p : paths) {
    if (auto o = git_worktree::workspace_owner(p)) out.push_back({o->path, o->login});
  }
  return out;
}

}  // namespace quilm::git
