/*
 * Opens, finds and creates repositories, answers small questions about them (branch, remotes,
 * index) and turns libgit2's errors into text. The functions that call the library with a path run
 * ensure_init first; those that take a repository rely on it having been opened that way. The
 * error helpers read the library's last error, so they must run before another library call
 * replaces it. Writers share one table of locks, keyed by repository.
 */
#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "core/text.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"
#include "settings/git_info.h"

namespace quilm::git {

void RepoDeleter::operator()(git_repository* r) const {
  if (r) git_repository_free(r);
}

namespace {

// Indexed by error class minus one, so the order is fixed: class 7 is the seventh entry, "Config".
// A new name goes at the end, together with the upper bound in describe_library_error.
constexpr const char* kClassNames[] = {
    "NoMemory", "Os",         "Invalid",   "Reference", "Zlib",     "Repository", "Config",
    "Regex",    "Odb",        "Index",     "Object",    "Net",      "Tag",        "Tree",
    "Indexer",  "Ssl",        "Submodule", "Thread",    "Stash",    "Checkout",   "FetchHead",
    "Merge",    "Ssh",        "Filter",    "Revert",    "Callback", "CherryPick", "Describe",
    "Rebase",   "Filesystem", "Patch",     "Worktree",  "Sha1",     "Http"};

// Codes without a name here, such as the generic -1, give null, and the caller then leaves the
// code out of its text.
const char* code_name(int code) {
  switch (code) {
    case -3:
      return "NotFound";
    case -4:
      return "Exists";
    case -5:
      return "Ambiguous";
    case -6:
      return "BufSize";
    case -7:
      return "User";
    case -8:
      return "BareRepo";
    case -9:
      return "UnbornBranch";
    case -10:
      return "Unmerged";
    case -11:
      return "NotFastForward";
    case -12:
      return "InvalidSpec";
    case -13:
      return "Conflict";
    case -14:
      return "Locked";
    case -15:
      return "Modified";
    case -16:
      return "Auth";
    case -17:
      return "Certificate";
    case -18:
      return "Applied";
    case -19:
      return "Peel";
    case -20:
      return "Eof";
    case -21:
      return "Invalid";
    case -22:
      return "Uncommitted";
    case -23:
      return "Directory";
    case -24:
      return "MergeConflict";
    case -33:
      return "HashsumMismatch";
    case -34:
      return "IndexDirty";
    case -35:
      return "ApplyFail";
    case -36:
      return "Owner";
    case -37:
      return "Timeout";
    default:
      return nullptr;
  }
}

}  // namespace

std::string library_message() {
  const git_error* e = git_error_last();
  return e && e->message ? std::string(e->message) : std::string("unknown error");
}

// For the message "gone", class 4 and code -3 this gives "gone; class=Reference (4); code=NotFound
// (-3)".
std::string describe_library_error(int code, int klass, std::string message) {
  std::string out = std::move(message);
  // The range check guards the table lookup; class 0, used when there is no error record, adds
  // nothing.
  if (klass >= 1 && klass <= 34) out += fmt::format("; class={} ({})", kClassNames[klass - 1], klass);
  if (const char* name = code_name(code)) out += fmt::format("; code={} ({})", name, code);
  return out;
}

std::string library_error_text(int code) {
  const git_error* e = git_error_last();
  return describe_library_error(code, e ? e->klass : 0, library_message());
}

// The prefix tells the kinds apart. Only not_a_repo drops the message; `failed` leaves the switch
// for the last return.
std::string OpenFailure::text() const {
  switch (kind) {
    case Kind::not_a_repo:
      return "NOT_A_REPO";
    case Kind::unsafe:
      return "GIT_UNSAFE_REPO:" + message;
    case Kind::failed:
      break;
  }
  return "GIT_OPEN_FAILED:" + message;
}

// Separates a folder without a repository from one whose repository libgit2 won't open because of
// its owner.
std::expected<Repo, OpenFailure> open_repo_checked(const std::string& path) {
  using Kind = OpenFailure::Kind;
  ensure_init();
  git_repository* raw = nullptr;
  // Parent folders are searched as well, across file system boundaries, so a subfolder opens the
  // repository around it.
  const int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr);
  if (rc == 0) return Repo(raw);
  const git_error* e = git_error_last();
  const int klass = e ? e->klass : 0;
  std::string message = library_message();
  const std::string lower = text::ascii_lower(message);
  // libgit2 1.5 answers NotFound with this Config message when the repository belongs to another
  // user and no safe.directory is configured anywhere: the repository exists, it is just not trusted.
  const bool unsafe_not_found =
      rc == GIT_ENOTFOUND && klass == GIT_ERROR_CONFIG && lower.find("safe.directory") != std::string::npos;
  // Has to come before the plain not-found test: the safe.directory case carries the same code and
  // would otherwise be reported as no repository at all.
  if (rc == GIT_EOWNER || unsafe_not_found || lower.find("not owned by current user") != std::string::npos)
    return std::unexpected(OpenFailure{Kind::unsafe, std::move(message)});
  if (rc == GIT_ENOTFOUND) return std::unexpected(OpenFailure{Kind::not_a_repo, {}});
  return std::unexpected(OpenFailure{Kind::failed, std::move(message)});
}

Result<Repo> open_repo(const std::string& path) {
  auto opened = open_repo_checked(path);
  if (!opened) return fail(opened.error().text());
  return std::move(*opened);
}

void ensure_init() { db::init_libgit2(); }

// Resolving needs an existing path; on any error the path comes back just as it was given.
std::string canonical_or(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  return ec ? path : c.string();
}

// Unlike canonical_or, this lets the caller see that the path could not be resolved.
std::optional<std::string> canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// Returns the mutex unlocked; the caller locks it and holds it for the length of its write.
std::shared_ptr<std::mutex> repo_write_lock(const std::string& path) {
  ensure_init();
  // Keyed by the repository, not the folder named: writes through the root and through a subfolder
  // read and write one index, and must not overlap.
  std::string key = path;
  Buf found;
  // "/r" and "/r/sub" both lead to "/r/.git" and so to one key, and resolving links makes other
  // spellings of it agree. Outside a repository the given path itself is the key.
  if (git_repository_discover(&found.b, path.c_str(), 1, nullptr) == 0) key = canonical_or(found.str());
  static std::mutex table_mu;
  // Entries are never removed. Dropping one while a writer still held its mutex would give the
  // next caller a different mutex for the same repository.
  static std::unordered_map<std::string, std::shared_ptr<std::mutex>> table;
  // Guards the table only. The disk lookups above are done before it is taken, so a slow one
  // doesn't hold up callers for other repositories.
  std::lock_guard lk(table_mu);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Each failure gives the same text, so "detached HEAD" also covers a branch without commits yet
// and a name that isn't valid UTF-8.
Result<std::string> current_branch(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return fail("detached HEAD");
  RefPtr head(raw);
  if (!git_reference_is_branch(head.get())) return fail("detached HEAD");
  const char* name = git_reference_shorthand(head.get());
  if (!name || !text::is_valid_utf8(name)) return fail("detached HEAD");
  return std::string(name);
}

Result<void> init_repository(const std::string& path) {
  ensure_init();
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return fail("not a directory: " + path);
  Buf found;
  // The search includes parent folders: a path inside an existing repository counts as done, and
  // no nested one is made.
  const int rc = git_repository_discover(&found.b, path.c_str(), 1, nullptr);
  if (rc == 0) return {};
  // Only a clear "not found" leads to a new repository; after another error one may well be there.
  if (rc != GIT_ENOTFOUND) return fail(library_message());
  git_repository_init_options opts;
  git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  // With NO_REINIT the call fails if a repository has appeared here since the search, instead of
  // initialising it again.
  opts.flags = GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  git_repository* raw = nullptr;
  if (int r = git_repository_init_ext(&raw, path.c_str(), &opts); r != 0) return fail(library_error_text(r));
  git_repository_free(raw);
  return {};
}

std::vector<std::string> remote_names(git_repository* repo) {
  std::vector<std::string> out;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return out;
  ConfigPtr cfg(raw);
  git_config_iterator* it = nullptr;
  if (git_config_iterator_new(&it, cfg.get()) != 0) return out;
  git_config_entry* e = nullptr;
  while (git_config_next(&e, it) == 0) {
    // The entry belongs to the iterator and lasts only until the next step, which is why the names
    // are copied into `out`.
    std::string_view name = e->name;
    if (!name.starts_with("remote.")) continue;
    name.remove_prefix(7);
    for (std::string_view tail : {".url", ".pushurl"}) {
      // "remote.origin.pushurl" is cut to "origin.pushurl" and then "origin". The size check drops
      // an empty name, and dots within a name survive: "remote.a.b.url" gives "a.b".
      if (name.size() > tail.size() && name.ends_with(tail))
        out.emplace_back(name.substr(0, name.size() - tail.size()));
    }
  }
  git_config_iterator_free(it);
  // A remote with both a url and a pushurl was added twice; unique drops only neighbouring
  // duplicates, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string oid_hex(const git_oid* oid) {
  // One more than the hex digits, for the closing zero that git_oid_tostr writes.
  char hex[GIT_OID_HEXSZ + 1] = {0};
  git_oid_tostr(hex, sizeof hex, oid);
  return hex;
}

Result<IndexPtr> repo_index(git_repository* repo) {
  git_index* raw = nullptr;
  QGIT(git_repository_index(&raw, repo));
  return IndexPtr(raw);
}

// Unlike current_branch, this accepts a detached HEAD, whose shorthand is "HEAD"; a branch without
// commits gives nothing.
std::optional<std::string> head_shorthand(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return std::nullopt;
  RefPtr head(raw);
  const char* name = git_reference_shorthand(head.get());
  if (name && text::is_valid_utf8(name)) return name;
  return std::nullopt;
}

std::string head_name_or_head(git_repository* repo) { return head_shorthand(repo).value_or("HEAD"); }

}  // namespace quilm::git
