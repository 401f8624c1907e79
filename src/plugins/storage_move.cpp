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
  auto name = folder.filename().string();
  if (name.empty()) name = "plugin";
  return folder.parent_path() / fmt::format(".{}.quilm-{}-{}", name, label, uuid);
}

bool lexists(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The path with its nearest existing ancestor in real form and the missing names after it.
Result<stdfs::path> settled_form(const stdfs::path& path) {
  std::vector<stdfs::path> missing;
  stdfs::path at = path;
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR)
      return fail(fmt::format("stat {}: {}", at.string(), move_errno(errno)));
    if (!at.has_relative_path()) return path;  // nothing of it exists
    missing.push_back(at.filename());
    at = at.parent_path();
  }
  std::error_code ec;
  auto canon = stdfs::canonical(at, ec);
  if (ec) return fail(fmt::format("canonicalize {}: {}", at.string(), fsutil::error_text(ec)));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) canon /= *it;
  return canon;
}

Result<void> probe_writable(const stdfs::path& base) {
  struct stat st {};
  if (::stat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail(fmt::format("{}: not a directory", base.string()));
  std::error_code ec;
  stdfs::create_directories(base, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", base.string(), fsutil::error_text(ec)));
  const auto probe = base / (".quilm-write-probe-" + ids::uuid_v4());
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
  if (kind == StorageLocationKind::custom) sel.custom_path = base.string();
  state.document_storage[std::string(plugin_id)] = sel;
}

ResolvedStorageLocation resolved_location(StorageLocationKind kind, const stdfs::path& folder) {
  return {std::string(location_kind_name(kind)), text::from_utf8_lossy(folder.string()), true};
}

bool same_folder(const stdfs::path& old_base, const stdfs::path& new_base, std::string_view id) {
  if (plugin_data_root(old_base, id) == plugin_data_root(new_base, id)) return true;
  std::error_code e1, e2;
  auto a = stdfs::canonical(old_base, e1), b = stdfs::canonical(new_base, e2);
  return !e1 && !e2 && plugin_data_root(a, id) == plugin_data_root(b, id);
}

Result<bool> is_empty_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("list {}: {}", folder.string(), fsutil::error_text(ec)));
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
  if (ec) return fail(fsutil::error_text(ec));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void remove_quietly(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    (void)fs::remove_tree(path);
  else
    (void)::unlink(path.c_str());
}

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
      if (n == 0) break;
      nb += n;
    }
    if (nb != na || std::memcmp(ba, bb, static_cast<size_t>(na)) != 0) return false;
    if (na == 0) {
      char extra;
      return ::read(fb.get(), &extra, 1) == 0;
    }
  }
}

Result<bool> trees_equal(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa {
  }, sb{};
  if (::lstat(a.c_str(), &sa) != 0) return fail(fmt::format("stat {}: {}", a.string(), move_errno(errno)));
  if (::lstat(b.c_str(), &sb) != 0) return fail(fmt::format("stat {}: {}", b.string(), move_errno(errno)));
  if (S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode)) return false;
  if (!S_ISDIR(sa.st_mode)) {
    if (sa.st_size != sb.st_size) return false;
    return files_equal(a, b);
  }
  const auto na = QTRY(sorted_names(a));
  const auto nb = QTRY(sorted_names(b));
  if (na != nb) return false;
  for (const auto& n : na)
    if (!QTRY(trees_equal(a / n, b / n))) return false;
  return true;
}

Result<ResolvedStorageLocation> select_location(const stdfs::path& registry, const StorageRoots& roots,
                                                std::string_view plugin_id, StorageLocationKind kind,
                                                const std::optional<std::string>& custom_path,
                                                const std::function<bool(std::string_view)>& fail_step) {
  const auto failing = [&](std::string_view step) { return fail_step && fail_step(step); };
  auto registry_lock = QTRY(lock_state_file(registry));
  QTRY_VOID(require_storage_plugin(registry, plugin_id));

  stdfs::path new_base;
  if (kind == StorageLocationKind::data)
    new_base = roots.data;
  else if (kind == StorageLocationKind::program)
    new_base = roots.program;
  else {
    const std::string trimmed(custom_path ? text::trim(*custom_path) : std::string_view());
    if (trimmed.empty()) return fail("customPath is required for custom storage");
    new_base = trimmed;
    if (!new_base.is_absolute()) return fail("customPath must be absolute");
    if (assets::is_sensitive_dir(QTRY(settled_form(new_base))))
      return fail(fmt::format("refusing a sensitive storage location: {}", trimmed));
  }
  QTRY_VOID(probe_writable(new_base));

  auto state = QTRY(read_json_file(registry));
  const auto old_base = QTRY(resolve_location(registry, roots, plugin_id)).second;
  const auto old_folder = plugin_data_root(old_base, plugin_id);
  const auto new_folder = plugin_data_root(new_base, plugin_id);
  if (same_folder(old_base, new_base, plugin_id)) {
    set_selection(state, plugin_id, kind, new_base);
    QTRY_VOID(write_registry(registry, state));
    return resolved_location(kind, new_folder);
  }

  // Both documents locks, in the order of their lower-cased paths (one when they are the same).
  const auto old_lock_path = QTRY(documents_lock_path(old_base, plugin_id));
  const auto new_lock_path = QTRY(documents_lock_path(new_base, plugin_id));
  const auto lo = text::ascii_lower(old_lock_path.string()), ln = text::ascii_lower(new_lock_path.string());
  std::optional<StateFileLock> first_lock, second_lock;
  if (lo == ln) {
    first_lock.emplace(QTRY(open_lock_file(old_lock_path)));
  } else {
    const auto& a = lo < ln ? old_lock_path : new_lock_path;
    const auto& b = lo < ln ? new_lock_path : old_lock_path;
    first_lock.emplace(QTRY(open_lock_file(a)));
    second_lock.emplace(QTRY(open_lock_file(b)));
  }

  const bool old_exists = lexists(old_folder);
  const bool new_exists = lexists(new_folder);
  if (old_exists) QTRY_VOID(ensure_no_reparse_points(old_folder));
  if (new_exists) QTRY_VOID(ensure_no_reparse_points(new_folder));
  bool copy = false;
  if (!new_exists || QTRY(is_empty_folder(new_folder))) {
    copy = old_exists;
  } else if (!old_exists || !QTRY(trees_equal(old_folder, new_folder))) {
    return fail(fmt::format("storage migration conflict: target {} contains a different document tree",
                            new_folder.string()));
  }

  const auto uuid = ids::uuid_v4();
  const auto hidden = sibling_temp_path(old_folder, "old", uuid);
  const auto aside = sibling_temp_path(new_folder, "target", uuid);
  const auto stage = sibling_temp_path(new_folder, "stage", uuid);
  if (copy) {
    if (!new_folder.has_parent_path()) return fail(fmt::format("{} has no parent", new_folder.string()));
    std::error_code ec;
    stdfs::create_directories(new_folder.parent_path(), ec);
    if (ec)
      return fail(fmt::format("mkdir {}: {}", new_folder.parent_path().string(), fsutil::error_text(ec)));
    if (auto copied = fs::copy_tree(old_folder, stage); !copied) {
      remove_quietly(stage);
      return fail(copied.error().text);
    }
  }

  bool hid_old = false, set_aside = false, installed = false;
  const auto rename_step = [&](std::string_view step, const stdfs::path& from,
                               const stdfs::path& to) -> Result<void> {
    if (failing(step)) return fail(move_errno(EIO));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(move_errno(errno));
    return {};
  };
  Result<void> step = {};
  if (old_exists) {
    if (auto r = rename_step("hide", old_folder, hidden); !r)
      step = fail(fmt::format("hide {}: {}", old_folder.string(), r.error()));
    else
      hid_old = true;
  }
  if (step && copy && new_exists) {
    if (auto r = rename_step("stage", new_folder, aside); !r)
      step = fail(fmt::format("stage existing target {}: {}", new_folder.string(), r.error()));
    else
      set_aside = true;
  }
  if (step && copy) {
    if (auto r = rename_step("install", stage, new_folder); !r)
      step = fail(fmt::format("install target {}: {}", new_folder.string(), r.error()));
    else
      installed = true;
  }
  if (step) {
    set_selection(state, plugin_id, kind, new_base);
    if (failing("registry"))
      step = fail("write registry: " + move_errno(EIO));
    else
      step = write_registry(registry, state);
  }
  if (step) {
    remove_quietly(hidden);
    remove_quietly(aside);
    remove_quietly(stage);
    return resolved_location(kind, new_folder);
  }

  // Put every name back that this move changed, newest change first.
  std::vector<std::string> rollback;
  if (installed && ::rename(new_folder.c_str(), stage.c_str()) != 0)
    rollback.push_back("remove installed target: " + move_errno(errno));
  if (set_aside && ::rename(aside.c_str(), new_folder.c_str()) != 0)
    rollback.push_back("restore target: " + move_errno(errno));
  if (hid_old && ::rename(hidden.c_str(), old_folder.c_str()) != 0)
    rollback.push_back("restore old root: " + move_errno(errno));
  remove_quietly(stage);
  std::string text = step.error();
  if (!rollback.empty()) {
    text += "; rollback failed: ";
    for (std::size_t i = 0; i < rollback.size(); ++i) text += (i ? "; " : "") + rollback[i];
  }
  return fail(text);
}

Result<ResolvedStorageLocation> plugin_document_storage_select_location(
    std::string plugin_id, std::string kind, std::optional<std::string> custom_path) {
  const auto k = QTRY(parse_location_kind(kind));
  return select_location(registry_path(), QTRY(storage_roots()), plugin_id, k, custom_path);
}

}  // namespace quilm::plugins::storage
