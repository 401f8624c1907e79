// Moving a plugin's document folder to another location without ever losing a document: the copy is
// built under a temporary name, the old tree is only hidden until the registry records the new
// choice, and a failure puts every name back.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "plugins/assets.h"
#include "plugins/fsutil.h"
#include "plugins/storage.h"
#include "settings/paths.h"

namespace quilm::plugins::storage {

namespace stdfs = std::filesystem;

namespace {

std::string move_errno(int err) { return fs::errno_text(err); }

// ".{name}.quilm-{label}-{uuid}" beside the folder.
stdfs::path sibling_temp_path(const stdfs::path& folder, std::string_view label, const std::string& uuid) {
  // A sibling shares the folder's parent, so a rename can swap the two names without copying data.
  // For /d/notes with the label "old" the result is /d/.notes.quilm-old-{uuid}.
  auto name = folder.filename().string();
  if (name.empty()) name = "plugin";
  return folder.parent_path() / fmt::format(".{}.quilm-{}-{}", name, label, uuid);
}

// lstat does not follow links, so a symlink whose target is gone still counts as a taken name.
bool lexists(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The path with its nearest existing ancestor in real form and the missing names after it.
Result<stdfs::path> settled_form(const stdfs::path& path) {
  // Names are collected deepest first: for /a/b/c with only /a present this holds c, then b. The
  // reverse walk at the end therefore yields the real form of /a followed by b/c.
  std::vector<stdfs::path> missing;
  stdfs::path at = path;
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    // These two codes mean the name is absent, so the walk goes up a level. Any other failure,
    // such as denied access, leaves existence unknown and ends the walk with an error.
    if (errno != ENOENT && errno != ENOTDIR)
      return fail(fmt::format("stat {}: {}", at.string(), move_errno(errno)));
    if (!at.has_relative_path()) return path;  // nothing of it exists
    missing.push_back(at.filename());
    at = at.parent_path();
  }
  std::error_code ec;
  // canonical needs an existing path, which the loop has just found. A dangling symlink passes
  // lstat but fails here, so it ends in an error.
  auto canon = stdfs::canonical(at, ec);
  if (ec) return fail(fmt::format("canonicalize {}: {}", at.string(), fsutil::error_text(ec)));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) canon /= *it;
  return canon;
}

// Proves that the base takes files by creating and removing one, after making the base itself if
// it is missing. On success the base exists, which same_folder needs to resolve it.
Result<void> probe_writable(const stdfs::path& base) {
  struct stat st {};
  if (::stat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail(fmt::format("{}: not a directory", base.string()));
  std::error_code ec;
  quilm::fs::create_dirs(base, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", base.string(), fsutil::error_text(ec)));
  const auto probe = base / (".quilm-write-probe-" + ids::uuid_v4());
  // O_EXCL makes the open fail if the name is already taken, so the probe cannot open, and later
  // unlink, a file that was there before.
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("{} is not writable: {}", base.string(), move_errno(errno)));
  fd.reset();
  if (::unlink(probe.c_str()) != 0)
    return fail(fmt::format("remove {}: {}", probe.string(), move_errno(errno)));
  return {};
}

void set_selection(PluginsState& state, std::string_view plugin_id, StorageLocationKind kind,
                   const stdfs::path& base) {
  DocumentStorageSelection sel;
  sel.kind = std::string(location_kind_name(kind));
  // The whole entry is replaced and the path is filled in for custom only, so going from custom to
  // data drops the old path. This changes the state in memory; write_registry stores it.
  if (kind == StorageLocationKind::custom) sel.custom_path = base.string();
  state.document_storage[std::string(plugin_id)] = sel;
}

ResolvedStorageLocation resolved_location(StorageLocationKind kind, const stdfs::path& folder) {
  return {std::string(location_kind_name(kind)), text::from_utf8_lossy(folder.string()), true};
}

// Compares the plugin's folders as written, then with the symlinks of both bases resolved. A
// missed alias would cost the documents: needs_copy would find the folder equal to itself and ask
// for no copy, and select_location would then hide and remove the only tree.
bool same_folder(const stdfs::path& old_base, const stdfs::path& new_base, std::string_view id) {
  if (plugin_data_root(old_base, id) == plugin_data_root(new_base, id)) return true;
  std::error_code e1, e2;
  auto a = stdfs::canonical(old_base, e1), b = stdfs::canonical(new_base, e2);
  // A base that cannot be resolved, such as an old one that no longer exists, counts as different.
  return !e1 && !e2 && plugin_data_root(a, id) == plugin_data_root(b, id);
}

Result<bool> is_empty_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("list {}: {}", folder.string(), fsutil::error_text(ec)));
  // The iterator skips "." and "..", so standing at the end right after opening means no entries.
  // A dot file counts as content.
  return it == stdfs::directory_iterator();
}

Result<std::vector<std::string>> sorted_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return fail(fmt::format("list {}: {}", folder.string(), fsutil::error_text(ec)));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(fsutil::error_text(ec));
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which stops the loop. Without
  // this check a half-read folder would pass for a complete list.
  if (ec) return fail(fsutil::error_text(ec));
  // Directory order is unspecified; sorting lets trees_equal compare two folders' lists with a
  // plain ==.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Removes a tree, a file or a link and ignores failures, for leftovers that must not change a
// move's outcome. A missing path is a no-op, so callers may pass names that were never created. A
// symlink to a folder is unlinked itself and its target stays.
void remove_quietly(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    (void)fs::remove_tree(path);
  else
    (void)::unlink(path.c_str());
}

// Compares contents in chunks of up to 8192 bytes. O_NOFOLLOW makes a symlink an error instead of
// reading the file behind it.
Result<bool> files_equal(const stdfs::path& a, const stdfs::path& b) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)),
      fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fa || !fb) return fail(move_errno(errno));
  char ba[8192], bb[8192];
  for (;;) {
    const auto na = ::read(fa.get(), ba, sizeof ba);
    if (na < 0) return fail(move_errno(errno));
    // Fill the same count from b, so chunk boundaries never decide.
    ssize_t nb = 0;
    while (nb < na) {
      const auto n = ::read(fb.get(), bb + nb, static_cast<size_t>(na - nb));
      if (n < 0) return fail(move_errno(errno));
      // b ended first. With 100 bytes in a and 60 in b, na is 100 and nb stays 60, so the check
      // below answers false.
      if (n == 0) break;
      nb += n;
    }
    if (nb != na || std::memcmp(ba, bb, static_cast<size_t>(na)) != 0) return false;
    if (na == 0) {
      // Everything in a has matched, but b may still go on: for 100 bytes against 101, this
      // one-byte read finds the extra byte and the answer is false.
      char extra;
      return ::read(fb.get(), &extra, 1) == 0;
    }
  }
}

// Walks both trees depth first and stops at the first difference in names, sizes or bytes; modes,
// owners and times are not compared. A read failure is an error and not "different", so needs_copy
// does not report it as a conflict.
Result<bool> trees_equal(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa {
  }, sb{};
  if (::lstat(a.c_str(), &sa) != 0) return fail(fmt::format("stat {}: {}", a.string(), move_errno(errno)));
  if (::lstat(b.c_str(), &sb) != 0) return fail(fmt::format("stat {}: {}", b.string(), move_errno(errno)));
  if (S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode)) return false;
  if (!S_ISDIR(sa.st_mode)) {
    // Different sizes settle the matter without opening either file.
    if (sa.st_size != sb.st_size) return false;
    return files_equal(a, b);
  }
  const auto na = QTRY(sorted_names(a));
  const auto nb = QTRY(sorted_names(b));
  // Once the name lists match, every child exists on both sides, so walking the names of one side
  // covers both.
  if (na != nb) return false;
  for (const auto& n : na)
    if (!QTRY(trees_equal(a / n, b / n))) return false;
  return true;
}

namespace {

// The base folder the selection names: the data or program root, or an absolute custom path that
// is not a sensitive folder.
Result<stdfs::path> selected_base(const StorageRoots& roots, StorageLocationKind kind,
                                  const std::optional<std::string>& custom_path) {
  if (kind == StorageLocationKind::data) return roots.data;
  if (kind == StorageLocationKind::program) return roots.program;
  // An absent custom path and one of blanks only both end up empty and get the same error.
  const std::string trimmed(custom_path ? text::trim(*custom_path) : std::string_view());
  if (trimmed.empty()) return fail("customPath is required for custom storage");
  stdfs::path base = trimmed;
  if (!base.is_absolute()) return fail("customPath must be absolute");
  // The check sees the settled form, so a symlink cannot disguise the real location, and it works
  // for a folder that does not exist yet. The base is still returned as the caller wrote it.
  if (assets::is_sensitive_dir(QTRY(settled_form(base))))
    return fail(fmt::format("refusing a sensitive storage location: {}", trimmed));
  return base;
}

// Both documents locks, in the order of their lower-cased paths (one when they are the same).
struct DocumentsLocks {
  // `second` stays empty when both paths share one lock. Both are held for as long as this object
  // lives.
  std::optional<StateFileLock> first, second;
};

Result<DocumentsLocks> lock_both_documents(const stdfs::path& old_base, const stdfs::path& new_base,
                                           std::string_view plugin_id) {
  const auto old_lock_path = QTRY(documents_lock_path(old_base, plugin_id));
  const auto new_lock_path = QTRY(documents_lock_path(new_base, plugin_id));
  const auto lo = text::ascii_lower(old_lock_path.string()), ln = text::ascii_lower(new_lock_path.string());
  DocumentsLocks locks;
  if (lo == ln) {
    locks.first.emplace(QTRY(open_lock_file(old_lock_path)));
  } else {
    // A fixed order keeps two holders of the same pair from each waiting on the other: moving from
    // /b to /a and from /a to /b both take the lock under /a first.
    const auto& a = lo < ln ? old_lock_path : new_lock_path;
    const auto& b = lo < ln ? new_lock_path : old_lock_path;
    locks.first.emplace(QTRY(open_lock_file(a)));
    locks.second.emplace(QTRY(open_lock_file(b)));
  }
  return locks;
}

// The folders of one move: the plugin's old and new document folders and the temporary names
// beside them (the hidden old folder, the target set aside, the staged copy).
struct MovePaths {
  // `hidden` sits beside the old folder, `aside` and `stage` beside the new one, each within its
  // own parent so that plain renames suffice.
  stdfs::path old_folder, new_folder, hidden, aside, stage;
};

// Whether the old tree must be copied: an empty or missing target takes it, a target that already
// holds the same tree is kept, any other target is a conflict.
Result<bool> needs_copy(const MovePaths& p, bool old_exists, bool new_exists) {
  if (old_exists) QTRY_VOID(ensure_no_reparse_points(p.old_folder));
  if (new_exists) QTRY_VOID(ensure_no_reparse_points(p.new_folder));
  // With nothing to overwrite, the answer depends on the old folder alone: if it exists it is
  // copied, otherwise only the registry changes.
  if (!new_exists || QTRY(is_empty_folder(p.new_folder))) return old_exists;
  // A filled target with no old folder is a conflict too, as there is nothing to prove that its
  // documents are this plugin's.
  if (!old_exists || !QTRY(trees_equal(p.old_folder, p.new_folder)))
    return fail(fmt::format("storage migration conflict: target {} contains a different document tree",
                            p.new_folder.string()));
  return false;
}

// Copies the old tree into the stage beside the target (a failed copy leaves no stage behind).
Result<void> stage_copy(const MovePaths& p) {
  if (!p.new_folder.has_parent_path()) return fail(fmt::format("{} has no parent", p.new_folder.string()));
  std::error_code ec;
  // The stage lies beside the target, so its parent must exist before the copy starts. All of this
  // runs before the first rename, so a failure here leaves the old folder under its own name.
  quilm::fs::create_dirs(p.new_folder.parent_path(), ec);
  if (ec)
    return fail(fmt::format("mkdir {}: {}", p.new_folder.parent_path().string(), fsutil::error_text(ec)));
  if (auto copied = fs::copy_tree(p.old_folder, p.stage); !copied) {
    remove_quietly(p.stage);
    return fail(copied.error().text);
  }
  return {};
}

// Which names the switch-over changed so far, for the rollback.
struct Switched {
  // A flag is set only after its rename succeeded, so roll_back undoes exactly what took place.
  bool hid_old = false, set_aside = false, installed = false;
};

// Hides the old folder, sets an existing target aside and installs the staged copy, recording each
// rename that happened in `done`.
Result<void> switch_folders(const MovePaths& p, bool old_exists, bool new_exists, bool copy,
                            const std::function<bool(std::string_view)>& failing, Switched& done) {
  const auto rename_step = [&](std::string_view step, const stdfs::path& from,
                               const stdfs::path& to) -> Result<void> {
    // `failing` lets a caller make a named step fail with EIO before its rename, which exercises
    // the rollback. The step "stage" is the one that moves the existing target aside.
    if (failing(step)) return fail(move_errno(EIO));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(move_errno(errno));
    return {};
  };
  if (old_exists) {
    if (auto r = rename_step("hide", p.old_folder, p.hidden); !r)
      return fail(fmt::format("hide {}: {}", p.old_folder.string(), r.error()));
    done.hid_old = true;
  }
  // When a copy is needed, an existing target is an empty folder. It is moved away instead of
  // deleted so that a rollback can bring it back; without a copy the target stays in place.
  if (copy && new_exists) {
    if (auto r = rename_step("stage", p.new_folder, p.aside); !r)
      return fail(fmt::format("stage existing target {}: {}", p.new_folder.string(), r.error()));
    done.set_aside = true;
  }
  if (copy) {
    if (auto r = rename_step("install", p.stage, p.new_folder); !r)
      return fail(fmt::format("install target {}: {}", p.new_folder.string(), r.error()));
    done.installed = true;
  }
  return {};
}

// Puts every name back that the move changed, newest change first; the error names what could not
// be put back.
std::string roll_back(const MovePaths& p, const Switched& done, std::string error) {
  std::vector<std::string> rollback;
  // The installed copy must leave the target's name before the folder set aside can return to it,
  // hence newest first. A failed rename is noted and the remaining ones are still tried.
  if (done.installed && ::rename(p.new_folder.c_str(), p.stage.c_str()) != 0)
    rollback.push_back("remove installed target: " + move_errno(errno));
  if (done.set_aside && ::rename(p.aside.c_str(), p.new_folder.c_str()) != 0)
    rollback.push_back("restore target: " + move_errno(errno));
  if (done.hid_old && ::rename(p.hidden.c_str(), p.old_folder.c_str()) != 0)
    rollback.push_back("restore old root: " + move_errno(errno));
  // This removes only the copy. The hidden folder is never deleted here, so if its restore failed
  // the documents remain under the hidden name.
  remove_quietly(p.stage);
  if (!rollback.empty()) {
    error += "; rollback failed: ";
    for (std::size_t i = 0; i < rollback.size(); ++i) error += (i ? "; " : "") + rollback[i];
  }
  return error;
}

}  // namespace

Result<ResolvedStorageLocation> select_location(const stdfs::path& registry, const StorageRoots& roots,
                                                std::string_view plugin_id, StorageLocationKind kind,
                                                const std::optional<std::string>& custom_path,
                                                const std::function<bool(std::string_view)>& fail_step) {
  // Calling an empty std::function throws, so a caller without a hook gets false for every step.
  const std::function<bool(std::string_view)> failing = [&](std::string_view step) {
    return fail_step && fail_step(step);
  };
  // Held until return, so the registry is checked, read and written back under one lock. The
  // documents locks come after it.
  auto registry_lock = QTRY(lock_state_file(registry));
  QTRY_VOID(require_storage_plugin(registry, plugin_id));
  const stdfs::path new_base = QTRY(selected_base(roots, kind, custom_path));
  QTRY_VOID(probe_writable(new_base));

  auto state = QTRY(read_json_file(registry));
  const auto old_base = QTRY(resolve_location(registry, roots, plugin_id)).second;
  MovePaths p;
  p.old_folder = plugin_data_root(old_base, plugin_id);
  p.new_folder = plugin_data_root(new_base, plugin_id);
  // The documents already lie where the selection points, so only the registry entry is rewritten
  // and no folder is touched.
  if (same_folder(old_base, new_base, plugin_id)) {
    set_selection(state, plugin_id, kind, new_base);
    QTRY_VOID(write_registry(registry, state));
    return resolved_location(kind, p.new_folder);
  }
  auto locks = QTRY(lock_both_documents(old_base, new_base, plugin_id));

  // Looked up after both locks are held, since the answers decide which folders are renamed.
  const bool old_exists = lexists(p.old_folder);
  const bool new_exists = lexists(p.new_folder);
  const bool copy = QTRY(needs_copy(p, old_exists, new_exists));
  const auto uuid = ids::uuid_v4();
  p.hidden = sibling_temp_path(p.old_folder, "old", uuid);
  p.aside = sibling_temp_path(p.new_folder, "target", uuid);
  p.stage = sibling_temp_path(p.new_folder, "stage", uuid);
  if (copy) QTRY_VOID(stage_copy(p));

  Switched done;
  Result<void> step = switch_folders(p, old_exists, new_exists, copy, failing, done);
  if (step) {
    // The registry write is the commit point: until it succeeds, the old tree exists under its
    // hidden name and every rename can be undone.
    set_selection(state, plugin_id, kind, new_base);
    if (failing("registry"))
      step = fail("write registry: " + move_errno(EIO));
    else
      step = write_registry(registry, state);
  }
  if (step) {
    // The new choice is recorded, so the old tree may go. A failed removal leaves a stray hidden
    // folder but does not turn the finished move into an error.
    remove_quietly(p.hidden);
    remove_quietly(p.aside);
    remove_quietly(p.stage);
    return resolved_location(kind, p.new_folder);
  }
  return fail(roll_back(p, done, step.error()));
}

Result<ResolvedStorageLocation> plugin_document_storage_select_location(
    std::string plugin_id, std::string kind, std::optional<std::string> custom_path) {
  const auto k = QTRY(parse_location_kind(kind));
  return select_location(registry_path(), QTRY(storage_roots()), plugin_id, k, custom_path);
}

}  // namespace quilm::plugins::storage
