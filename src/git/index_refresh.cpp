// Refreshing the index's stat data before a status, the way `git status` does: entries whose file
// was touched (a build, a `touch`, a checkout of another branch) but whose content is what the index
// records get the file's current stat data, so that neither this status nor the next one hashes
// them again. libgit2 would hash such files one after another inside the status walk; here they are
// hashed on several threads first, and the status then finds them clean by their stat data alone.
//
// Nothing here decides what a status answers: an entry is only refreshed when its working file
// hashes (through the repository's filters) to the very id the index holds, which is what libgit2
// itself would conclude before writing the same stat data back.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/runtime.h"
#include "git/handles.h"
#include "git/internal.h"

namespace quilm::git {

namespace {

// Entries are looked at in runs of this many; a thread takes the next run when it is done.
constexpr std::size_t kRun = 256;
// Entries sampled before deciding whether a full pass pays off.
constexpr std::size_t kSample = 64;
long long ns_of(const git_index_time& t) {
  return static_cast<long long>(t.seconds) * 1'000'000'000 + t.nanoseconds;
}
long long ns_of(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What a pass needs of one index entry, copied out so that the threads never touch the index.
struct Candidate {
  std::string path;
  git_oid id{};
  unsigned mode = 0;
  long long mtime = 0, ctime = 0;
  std::uint32_t ino = 0, uid = 0, gid = 0, size = 0;
};

// One refreshed entry: its candidate and the file's stat data.
struct Fresh {
  const Candidate* candidate = nullptr;
  struct ::stat st {};
};

enum class Look { kClean, kChanged, kUncertain };

bool regular_mode(unsigned mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

// How the file compares with its entry by stat data, as libgit2's status walk compares them: a
// different size or kind is a change it will report without hashing; equal stat data on an entry
// older than the index file is clean; anything else needs the content.
Look look_at(const Candidate& c, const struct ::stat& st, long long index_mtime) {
  if (!S_ISREG(st.st_mode)) return Look::kChanged;
  const unsigned mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  if (mode != c.mode || static_cast<std::uint32_t>(st.st_size) != c.size) return Look::kChanged;
  const bool same = ns_of(st.st_mtim) == c.mtime && ns_of(st.st_ctim) == c.ctime &&
                    static_cast<std::uint32_t>(st.st_ino) == c.ino && st.st_uid == c.uid &&
                    st.st_gid == c.gid;
  return same && c.mtime < index_mtime ? Look::kClean : Look::kUncertain;
}

// Whether a pass may refresh the entry: a stage-0 plain file that sparse checkout keeps in the
// working tree and that is fully added (an intent-to-add entry has no content to compare).
bool refreshable(const git_index_entry* e) {
  return e && git_index_entry_stage(e) == 0 && regular_mode(e->mode) &&
         !(e->flags_extended & (GIT_INDEX_ENTRY_SKIP_WORKTREE | GIT_INDEX_ENTRY_INTENT_TO_ADD));
}

Candidate candidate_of(const git_index_entry* e) {
  Candidate c;
  c.path = e->path;
  c.id = e->id;
  c.mode = e->mode;
  c.mtime = ns_of(e->mtime);
  c.ctime = ns_of(e->ctime);
  c.ino = e->ino;
  c.uid = e->uid;
  c.gid = e->gid;
  c.size = e->file_size;
  return c;
}

std::vector<Candidate> candidates_of(git_index* index) {
  std::vector<Candidate> out;
  const std::size_t n = git_index_entrycount(index);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (const git_index_entry* e = git_index_get_byindex(index, i); refreshable(e))
      out.push_back(candidate_of(e));
  return out;
}

bool exists(const std::string& path) {
  struct ::stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Whether a file named `name` lies in a folder of libgit2's search path for `level`.
bool on_search_path(int level, const char* name) {
  Buf dirs;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &dirs.b) != 0) return true;
  const std::string all = dirs.str();
  for (std::size_t from = 0; from <= all.size();) {
    const std::size_t to = std::min(all.find(':', from), all.size());
    if (to > from && exists(all.substr(from, to - from) + "/" + name)) return true;
    from = to + 1;
  }
  return false;
}

// Whether any filter could change a file's content on its way into the repository (when one can,
// each file's filters are looked up before it is hashed, which costs more than the hashing). libgit2's
// filters are the line-ending conversion and the ident expansion (this program registers none of
// its own); both need an attribute, except the conversion that core.autocrlf asks for. So when
// core.autocrlf is off and there is no attribute file anywhere libgit2 looks (the system and the
// global one, info/attributes, a .gitattributes in the index or in any folder holding a candidate
// or above it), every file is stored as it is, and its bytes can be hashed without looking the
// attributes up file by file.
bool filters_may_apply(git_repository* repo, git_index* index, const std::vector<Candidate>& all,
                       const std::string& workdir) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return true;
  ConfigPtr config(raw);
  const char* autocrlf = nullptr;
  if (git_config_get_string(&autocrlf, config.get(), "core.autocrlf") == 0 && autocrlf) {
    int on = 0;
    if (std::strcmp(autocrlf, "input") == 0 || git_config_parse_bool(&on, autocrlf) != 0 || on) return true;
  }
  Buf global;
  if (git_config_get_path(&global.b, config.get(), "core.attributesfile") == 0) {
    if (exists(global.str())) return true;
  } else if (on_search_path(GIT_CONFIG_LEVEL_XDG, "attributes")) {
    return true;
  }
  if (on_search_path(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes")) return true;
  Buf info;
  if (git_repository_item_path(&info.b, repo, GIT_REPOSITORY_ITEM_INFO) != 0) return true;
  std::string info_dir = info.str();
  if (!info_dir.ends_with('/')) info_dir += '/';
  if (exists(info_dir + "attributes")) return true;
  for (std::size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const std::string_view path = git_index_get_byindex(index, i)->path;
    if (path == ".gitattributes" || path.ends_with("/.gitattributes")) return true;
  }
  // The folders of every candidate and their parents, each looked at once.
  std::set<std::string_view> folders{std::string_view()};
  for (const Candidate& c : all) {
    std::string_view dir = c.path;
    for (auto cut = dir.rfind('/'); cut != std::string_view::npos; cut = dir.rfind('/')) {
      dir = dir.substr(0, cut);
      if (!folders.insert(dir).second) break;
    }
  }
  for (std::string_view dir : folders) {
    std::string file = workdir;
    if (!dir.empty()) file.append(dir).append("/");
    if (exists(file + ".gitattributes")) return true;
  }
  return false;
}

// The state that the threads of one pass share. The caller works too, and once the work has run out
// it waits only for the helpers that started: a helper the pool starts later finds the pass closed
// and leaves at once, so a pool whose threads are all busy (even with other passes) never holds a
// pass up.
struct Pass {
  std::string workdir;
  const std::vector<Candidate>* candidates = nullptr;
  long long index_mtime = 0, settled_before = 0;
  bool filtered = true;  // filters may apply: each file goes through its own before it is hashed
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool closed = false;
  std::vector<Fresh> fresh;
};

void work(Pass& p) {
  RepoPtr repo;
  bool opened = false;
  std::vector<Fresh> mine;
  const auto& all = *p.candidates;
  for (bool usable = true; usable;) {
    const std::size_t begin = p.next.fetch_add(kRun);
    if (begin >= all.size()) break;
    const std::size_t end = std::min(all.size(), begin + kRun);
    for (std::size_t i = begin; i < end; ++i) {
      const Candidate& c = all[i];
      struct ::stat st {};
      if (::lstat((p.workdir + c.path).c_str(), &st) != 0) continue;
      if (look_at(c, st, p.index_mtime) != Look::kUncertain) continue;
      if (ns_of(st.st_mtim) >= p.settled_before || ns_of(st.st_ctim) >= p.settled_before) continue;
      git_oid id;
      if (p.filtered) {
        if (!opened) {
          // Each thread hashes through a repository handle of its own: libgit2's handles (their
          // attribute and filter caches) are not for sharing between threads.
          opened = true;
          git_repository* raw = nullptr;
          if (git_repository_open_ext(&raw, p.workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0)
            repo.reset(raw);
        }
        if (!repo) {
          usable = false;
          break;
        }
        // The same filters as the status walk loads for the file (line endings, ident).
        git_filter_list* filters = nullptr;
        if (git_filter_list_load(&filters, repo.get(), nullptr, c.path.c_str(), GIT_FILTER_TO_ODB,
                                 GIT_FILTER_ALLOW_UNSAFE) != 0)
          continue;
        if (filters) {
          // The bytes as the filters store them, hashed as the status walk hashes them.
          Buf stored;
          const int rc = git_filter_list_apply_to_file(&stored.b, filters, repo.get(), c.path.c_str());
          git_filter_list_free(filters);
          if (rc != 0 || git_odb_hash(&id, stored.b.ptr, stored.b.size, GIT_OBJECT_BLOB) != 0) continue;
        } else if (git_odb_hashfile(&id, (p.workdir + c.path).c_str(), GIT_OBJECT_BLOB) != 0) {
          continue;
        }
      } else if (git_odb_hashfile(&id, (p.workdir + c.path).c_str(), GIT_OBJECT_BLOB) != 0) {
        continue;
      }
      if (git_oid_equal(&id, &c.id)) mine.push_back({&c, st});
    }
  }
  std::lock_guard lk(p.mu);
  p.fresh.insert(p.fresh.end(), mine.begin(), mine.end());
}

std::vector<Fresh> hash_touched(const std::shared_ptr<Pass>& pass) {
  const std::size_t runs = (pass->candidates->size() + kRun - 1) / kRun;
  const std::size_t threads = std::min<std::size_t>({env::usable_processors(), 8, runs});
  for (std::size_t t = 1; t < threads; ++t) {
    runtime::post_blocking([pass] {
      {
        std::lock_guard lk(pass->mu);
        if (pass->closed) return;
        ++pass->running;
      }
      work(*pass);
      std::lock_guard lk(pass->mu);
      if (--pass->running == 0) pass->cv.notify_all();
    });
  }
  work(*pass);
  std::unique_lock lk(pass->mu);
  pass->closed = true;
  pass->cv.wait(lk, [&] { return pass->running == 0; });
  return std::move(pass->fresh);
}

bool same_file(const struct ::stat& a, const struct ::stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && ns_of(a.st_mtim) == ns_of(b.st_mtim) &&
         ns_of(a.st_ctim) == ns_of(b.st_ctim);
}

}  // namespace

bool refresh_index_stat_data(git_repository* repo, git_index* index) {
  const char* wd = git_repository_workdir(repo);
  const char* index_path = git_index_path(index);
  if (!wd || !index_path) return false;
  // The index as it is on disk now; the refresh is only written when it is still that file.
  if (git_index_read(index, false) != 0) return false;
  struct ::stat before {};
  if (::lstat(index_path, &before) != 0) return false;
  // File times come from the kernel's coarse clock. A file whose times are older than its tick at
  // the start of the pass gets later times from any change made after we hashed it; a file changed
  // within the current tick could change again without its times moving, so it is left to the
  // status walk (and to the next status, once the tick is over).
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);

  // A few entries spread over the index tell whether many files were touched; when none of them
  // was, the status walk hashes the odd touched file itself and this pass costs only the sample.
  const std::size_t n = git_index_entrycount(index);
  const std::string workdir = wd;
  bool touched = false;
  for (std::size_t i = 0; i < n && !touched; i += std::max<std::size_t>(1, n / kSample)) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    struct ::stat st {};
    touched = refreshable(e) && ::lstat((workdir + e->path).c_str(), &st) == 0 &&
              look_at(candidate_of(e), st, ns_of(before.st_mtim)) == Look::kUncertain;
  }
  if (!touched) return false;

  const std::vector<Candidate> all = candidates_of(index);
  auto pass = std::make_shared<Pass>();
  pass->workdir = workdir;
  pass->candidates = &all;
  pass->index_mtime = ns_of(before.st_mtim);
  pass->settled_before = ns_of(now);
  pass->filtered = filters_may_apply(repo, index, all, workdir);
  std::vector<Fresh> fresh = hash_touched(pass);
  if (fresh.empty()) return false;

  // Someone wrote the index while the files were hashed: what they wrote stays.
  struct ::stat again {};
  if (::lstat(index_path, &again) != 0 || !same_file(before, again)) return false;
  for (const Fresh& f : fresh) {
    // Found by path and checked against what was hashed: an entry is only ever given the stat data
    // of the file whose bytes hash to its own id.
    const git_index_entry* e = git_index_get_bypath(index, f.candidate->path.c_str(), 0);
    if (!e || !git_oid_equal(&e->id, &f.candidate->id)) continue;
    git_index_entry updated = *e;
    updated.ctime.seconds = static_cast<std::int32_t>(f.st.st_ctim.tv_sec);
    updated.ctime.nanoseconds = static_cast<std::uint32_t>(f.st.st_ctim.tv_nsec);
    updated.mtime.seconds = static_cast<std::int32_t>(f.st.st_mtim.tv_sec);
    updated.mtime.nanoseconds = static_cast<std::uint32_t>(f.st.st_mtim.tv_nsec);
    updated.dev = static_cast<std::uint32_t>(f.st.st_dev);
    updated.ino = static_cast<std::uint32_t>(f.st.st_ino);
    updated.uid = f.st.st_uid;
    updated.gid = f.st.st_gid;
    updated.file_size = static_cast<std::uint32_t>(f.st.st_size);
    if (git_index_add(index, &updated) != 0) {
      (void)git_index_read(index, true);
      return false;
    }
  }
  // libgit2 takes index.lock with O_EXCL and gives up at once when another program holds it,
  // leaving that lock alone; the in-memory changes are then dropped with a fresh read.
  if (git_index_write(index) != 0) {
    (void)git_index_read(index, true);
    return false;
  }
  return true;
}

}  // namespace quilm::git
