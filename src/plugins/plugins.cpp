/*
 * Keeps a plugin's package folder, its record in the registry file and its stored data in step as
 * it is installed, listed, switched, quarantined and removed. An install lists the package's
 * files, loads the manifest, copies into a staging folder, swaps that folder into place and then
 * writes the record. Installs and uninstalls share one process-wide mutex, taken before the
 * registry's file lock; any new code needing both must keep that order. Listing starts from the
 * registry and uses the manifest on disk only to enrich an entry. Reads of bundle files and
 * artwork check the id first, and storage calls consult the plugin's record before they touch the
 * database.
 */
#include "plugins/plugins.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/mime.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "plugins/fsutil.h"
#include "plugins/storage.h"
#include "settings/db.h"

namespace quilm::plugins {

namespace stdfs = std::filesystem;

namespace {

constexpr std::int64_t kTombstoneLife = 2592000;  // 30 days

// Each failure (no manifest, unreadable or oversized file, invalid UTF-8, unparsable JSON) gives
// the same empty result, so one broken package cannot make a whole listing fail; plugin_info then
// falls back to the record.
std::optional<PluginManifest> read_manifest_loosely(const stdfs::path& package) {
  const auto file = find_manifest_file(package);
  if (!file) return std::nullopt;
  auto text = fsutil::read_bytes(*file, manifest::kMaxPackageFile, true);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto m = json::read_text<PluginManifest>(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// now - then, saturating instead of overflowing.
std::int64_t age(std::uint64_t now, std::int64_t then) {
  std::int64_t out = 0;
  // The clock is clamped to INT64_MAX before the cast so it cannot turn negative. With a
  // non-negative now, the subtraction can overflow only when then is negative, for instance now =
  // INT64_MAX and then = -1, which gives INT64_MAX and so counts as very old. A then in the future
  // gives a negative age, which does not expire.
  if (__builtin_sub_overflow(static_cast<std::int64_t>(std::min<std::uint64_t>(now, INT64_MAX)), then, &out))
    return then < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Installs and uninstalls of this process run one at a time: two of them on one id would share the
// staging and backup folders.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

// storage_set and storage_delete hold this over both the check of the record and the database
// write, so the two steps of one call are not interleaved with those of another in this process.
// storage_get does not take it.
std::mutex& kv_write_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Fills the entry from the record first and lets the manifest override it, so the result is usable
// even when the package folder is gone. Nothing here returns an error.
PluginInfo plugin_info(const stdfs::path& plugins_folder, std::string_view id, const PluginRecord& record) {
  PluginInfo info;
  info.id = std::string(id);
  info.source = record.source;
  info.enabled = record.enabled;
  info.quarantined = record.quarantined;
  info.last_error = record.last_error;
  info.permissions = record.permissions;
  info.installed_at = record.installed_at;
  // The id stands in as the name until a manifest can be read.
  info.name = info.id;
  info.version = record.version;
  // The id names one folder inside the plugins folder; a record under any other key is listed
  // without reading anything from disk.
  if (is_valid_id(id)) {
    if (auto m = read_manifest_loosely(plugins_folder / std::string(id))) {
      info.name = m->name;
      // An empty version in the manifest must not blank out the one recorded at install time.
      if (!m->version.empty()) info.version = m->version;
      info.description = m->description;
      info.author = m->author;
      info.tier = m->tier;
      info.min_app_version = m->min_app_version;
      // Artwork paths come from the plugin's own manifest, so they pass the same check that
      // read_artwork applies. A rejected icon leaves the field empty, and a rejected screenshot is
      // dropped without affecting the others.
      if (m->icon) info.icon = is_safe_artwork_path(*m->icon);
      for (const auto& s : m->screenshots)
        if (auto safe = is_safe_artwork_path(s)) info.screenshots.push_back(std::move(*safe));
    }
  }
  return info;
}

// Purging happens under the registry's file lock, since it reads and may rewrite the state. The
// entries are then built from the copy in memory after the lock is released, so reading manifests
// from disk does not hold up other users of the registry.
Result<std::vector<PluginInfo>> list_installed(db::Db& db, const stdfs::path& plugins_folder,
                                               const stdfs::path& registry,
                                               std::optional<std::uint64_t> now_secs) {
  PluginsState state;
  {
    auto lock = QTRY(lock_state_file(registry));
    state = QTRY(read_json_file(registry));
    const auto now = now_secs.value_or(unix_now_secs());
    std::vector<std::string> expired;
    // The limit is exclusive: a tombstone set at 1,000,000 survives a listing at 3,592,000 (age
    // 2,592,000) and is purged at 3,592,001. The ids are gathered first because erasing from the
    // map inside this loop would invalidate the iterator it stands on.
    for (const auto& [id, at] : state.kv_tombstones)
      if (age(now, at) > kTombstoneLife) expired.push_back(id);
    for (const auto& id : expired) {
      // Rows go before the tombstone does. If the deletion or the later registry write fails, the
      // tombstone is still in the file and the next listing tries again; the other order could
      // leave rows that nothing marks for purging.
      QTRY_VOID(db.plugin_kv_delete_all(id));
      state.kv_tombstones.erase(id);
    }
    if (!expired.empty()) QTRY_VOID(write_registry(registry, state));
  }
  std::vector<PluginInfo> out;
  for (const auto& [id, record] : state.plugins) out.push_back(plugin_info(plugins_folder, id, record));
  // std::map keeps its keys in byte order already.
  return out;
}

Result<PluginInfo> set_enabled(const stdfs::path& plugins_folder, const stdfs::path& registry,
                               std::string_view id, bool enabled) {
  QTRY_VOID(is_valid_id(id));
  // The record is changed before processes are ended, so a failed update returns here with the
  // running processes left alone.
  auto record = QTRY(update_record(registry, id, set_enabled_change(enabled)));
  if (!enabled) plugin_caps::kill_plugin_processes(id);
  return plugin_info(plugins_folder, id, record);
}

Result<PluginInfo> quarantine(const stdfs::path& plugins_folder, const stdfs::path& registry,
                              std::string_view id, std::string error) {
  QTRY_VOID(is_valid_id(id));
  // The same order as in set_enabled: a failure to record the quarantine returns before any
  // process is ended. The error text is moved into the change, so it must not be used after this
  // line.
  auto record = QTRY(update_record(registry, id, quarantine_change(std::move(error))));
  plugin_caps::kill_plugin_processes(id);
  return plugin_info(plugins_folder, id, record);
}

// Takes the install mutex, then the registry lock, then, when data is deleted too, the lock on the
// documents. The registry is written last, so an error on the way leaves the record in the file
// and the uninstall can be asked for again.
Result<void> uninstall(db::Db& db, const stdfs::path& plugins_folder, const stdfs::path& registry,
                       std::string_view id, bool delete_data) {
  QTRY_VOID(is_valid_id(id));
  const auto package = plugins_folder / std::string(id);
  std::lock_guard install(install_mutex());
  {
    auto lock = QTRY(lock_state_file(registry));
    auto state = QTRY(read_json_file(registry));
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link in the package's place counts as present
    // even if its target is gone. Either a folder or a record is enough to go on: a folder without
    // a record and a record without a folder can both be cleared.
    const bool on_disk = stdfs::symlink_status(package, ec).type() != stdfs::file_type::not_found && !ec;
    const std::string key(id);
    if (!on_disk && !state.plugins.contains(key)) return fail(fmt::format("{}: plugin not installed", id));

    std::optional<StateFileLock> documents_lock;
    stdfs::path documents;
    // The documents are located, locked and checked before the package is touched, so a failure in
    // any of these steps leaves the plugin as it was.
    if (delete_data) {
      const auto roots = QTRY(storage::storage_roots());
      const auto [kind, base] = QTRY(storage::resolve_location(registry, roots, id));
      // The lock lives in an optional outside this block because it has to be held until the
      // documents are deleted further down.
      documents_lock.emplace(QTRY(storage::lock_documents(base, id)));
      documents = storage::plugin_data_root(base, id);
      QTRY_VOID(storage::ensure_no_reparse_points(documents));
    }
    QTRY_VOID(remove_dir_if_exists(package));
    state.plugins.erase(key);
    state.asset_directories.erase(key);
    if (!delete_data) {
      // Starts the 30-day period after which list_installed purges the key-value rows. Installing
      // the same id again before that purge erases the tombstone, and the plugin finds its old
      // rows.
      state.kv_tombstones[key] =
          static_cast<std::int64_t>(std::min<std::uint64_t>(unix_now_secs(), INT64_MAX));
    } else {
      // Checked a second time directly before the deletion, since the folder may have changed
      // while the package was being removed.
      QTRY_VOID(storage::ensure_no_reparse_points(documents));
      QTRY_VOID(remove_dir_if_exists(documents));
      state.document_storage.erase(key);
      QTRY_VOID(db.plugin_kv_delete_all(id));
      state.kv_tombstones.erase(key);
    }
    QTRY_VOID(write_registry(registry, state));
  }
  // The locks are released before processes are ended.
  plugin_caps::kill_plugin_processes(id);
  return {};
}

// ---- installation ----

Result<std::vector<PackageFile>> collect_package_files(const stdfs::path& package) {
  // Paths in the result are relative to the package, and sizes are those seen at listing time. The
  // first unreadable folder or entry fails the whole call, so a caller never gets a partial list.
  std::vector<PackageFile> out;
  // Depth first in directory order: a stack of open listings.
  std::vector<std::pair<stdfs::path, stdfs::directory_iterator>> stack;
  std::error_code ec;
  stdfs::directory_iterator first(package, ec);
  if (ec) return fail(fmt::format("read {}: {}", package.string(), fsutil::error_text(ec)));
  stack.emplace_back(stdfs::path(), std::move(first));
  while (!stack.empty()) {
    // These are references into the vector, and the emplace_back below may reallocate it.
    // Everything needed from them (rel, and the step to the next entry) is therefore finished
    // before a subfolder is pushed, and the loop starts over right after the push.
    auto& [rel_dir, it] = stack.back();
    if (it == stdfs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // A copy, because incrementing the iterator on the next lines would change the entry it refers
    // to.
    const auto entry = *it;
    const auto rel = rel_dir / entry.path().filename();
    it.increment(ec);
    if (ec) return fail(fsutil::error_text(ec));
    const auto st = entry.symlink_status(ec);
    if (ec) return fail(fsutil::error_text(ec));
    if (stdfs::is_symlink(st)) continue;  // never followed, whatever it points to
    if (stdfs::is_directory(st)) {
      const auto name = entry.path().filename().string();
      // Applies at any depth, but only to folders; a regular file with one of these names is still
      // collected.
      if (name == "node_modules" || name == ".git") continue;
      stdfs::directory_iterator sub(entry.path(), ec);
      if (ec) return fail(fmt::format("read {}: {}", entry.path().string(), fsutil::error_text(ec)));
      stack.emplace_back(rel, std::move(sub));
      continue;
    }
    if (stdfs::is_regular_file(st)) {
      const auto size = entry.file_size(ec);
      if (ec) return fail(fsutil::error_text(ec));
      out.push_back(PackageFile{rel, size});
    }
  }
  return out;
}

namespace {

// Copies one package file: opened without following a link, from a folder that is still inside the
// package (a folder swapped for a link after the listing is refused), at most the size limit of a
// package file, into a new file (never over an existing one).
Result<void> copy_one(const stdfs::path& canonical_source, const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  // Resolves links in the folder part only. The last component is left to the open below, which
  // refuses to follow a link, so the two checks together cover the whole path.
  const auto parent = fsutil::real_path(from.parent_path(), ec);
  if (ec) return fail(fsutil::error_text(ec));
  if (!fs::is_within(canonical_source, parent))
    return fail("the file is no longer inside the package folder");
  auto opened = fs::open_placed(from, {.follow_links = false});
  if (!opened && opened.error().kind == fs::PathError::Kind::not_regular) return fail("not a regular file");
  if (!opened) return fail(fs::errno_text(opened.error().error_number));
  UniqueFd in = std::move(*opened);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(fs::errno_text(errno));
  // O_EXCL makes an existing target an error, which is why the destination has to start out empty;
  // install_package clears the staging folder beforehand.
  UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fs::creation_mode(to, 0644)));
  if (!out) return fail(fs::errno_text(errno));
  std::uint64_t copied = 0;
  // In the kernel where the file system can (no copy through our memory), reading at most one byte
  // past the limit; otherwise, or when the file systems differ, through a buffer.
  for (;;) {
    // The request shrinks with each round but never reaches zero, as a zero-length request would
    // return 0 and look like the end of the file. A file exactly at the limit is copied in full,
    // then one more byte is asked for and 0 comes back; a file one byte longer makes copied exceed
    // the limit and fails.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr,
                                        static_cast<std::size_t>(manifest::kMaxPackageFile + 1 - copied), 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      if (copied > manifest::kMaxPackageFile)
        return fail("file grew beyond the 16MB limit while it was copied");
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These errors mean the call is not supported for this pair of files. Falling back is allowed
    // only while nothing has been copied, so the buffer loop starts at the beginning of both files
    // with its count at zero; the same error after some bytes is reported as a failure.
    if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    return fail(fs::errno_text(errno));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = fd_io::read_some(in.get(), buf, sizeof buf);
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Tested before the write, so the chunk that crosses the limit is not written.
    if (copied > manifest::kMaxPackageFile)
      return fail("file grew beyond the 16MB limit while it was copied");
    if (const int err = fd_io::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))))
      return fail(fs::errno_text(err));
  }
  return {};
}

}  // namespace

// On failure the files copied so far stay in the destination, and the caller has to remove them,
// as install_package does. An empty progress function is accepted.
Result<void> copy_package_files(const stdfs::path& source, const std::vector<PackageFile>& files,
                                const stdfs::path& destination,
                                const std::function<void(std::uint64_t)>& progress) {
  std::error_code ec;
  quilm::fs::create_dirs(destination, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", destination.string(), fsutil::error_text(ec)));
  // Resolved once, so that copy_one compares two canonical paths. If the package were reached
  // through a link, the resolved parent folders would otherwise not appear to lie inside it.
  const auto canonical_source = stdfs::canonical(source, ec);
  if (ec) return fail(fmt::format("read {}: {}", source.string(), fsutil::error_text(ec)));
  stdfs::path made;  // the last folder made: the files of one folder are listed together
  for (const auto& f : files) {
    // A listed path is relative and holds no ".." (it was built from directory entries); check anyway,
    // since the list is an argument.
    if (f.relative.is_absolute() || f.relative.empty() ||
        std::any_of(f.relative.begin(), f.relative.end(), [](const stdfs::path& c) { return c == ".."; }))
      return fail(fmt::format("copy {}: not a path inside the package", f.relative.string()));
    const auto target = destination / f.relative;
    // Only saves repeated calls. When the listing comes back to a folder after one of its
    // subfolders, the folder is simply created again, which does no harm.
    if (target.parent_path() != made) {
      quilm::fs::create_dirs(target.parent_path(), ec);
      if (ec) return fail(fmt::format("mkdir {}: {}", target.parent_path().string(), fsutil::error_text(ec)));
      made = target.parent_path();
    }
    if (auto r = copy_one(canonical_source, canonical_source / f.relative, target); !r)
      return fail(fmt::format("copy {}: {}", target.string(), r.error()));
    // Reports the listed size after the file is complete. A finished copy therefore adds up to the
    // total that install_package computed from the same list, even if a file changed size in
    // between.
    if (progress) progress(f.size);
  }
  return {};
}

Result<void> remove_dir_if_exists(const stdfs::path& folder) {
  // A walk on descriptors: a folder swapped for a link during the removal is removed as a link and
  // never entered, so the removal cannot reach outside the package.
  auto removed = fs::remove_tree(folder);
  if (!removed) return fail(fmt::format("remove {}: {}", folder.string(), removed.error().text));
  return {};
}

// Must run under the install mutex, because it deletes folders that a running install of the same
// id would be using. Afterwards neither staging nor backup exists.
Result<void> recover_interrupted_install(const stdfs::path& staging, const stdfs::path& backup,
                                         const stdfs::path& target) {
  std::error_code ec;
  // Only a missing target together with a present backup means that the old version was moved
  // aside and never replaced, so it is moved back. If the target exists, the backup is a leftover
  // and is deleted below.
  if (!stdfs::exists(stdfs::symlink_status(target, ec)) && stdfs::exists(stdfs::symlink_status(backup, ec))) {
    stdfs::rename(backup, target, ec);
    if (ec) return fail(fmt::format("rename {}: {}", backup.string(), fsutil::error_text(ec)));
  }
  QTRY_VOID(remove_dir_if_exists(staging));
  return remove_dir_if_exists(backup);
}

// The sink is held by reference and must outlive the meter. threshold_ is initialised from step_,
// which works because step_ is declared before it in the class. A total of 10,000 gives a step of
// 200; a total of 30 gives 30 / 50 = 0, raised to 1.
InstallMeter::InstallMeter(std::uint64_t total, const ProgressSink& sink)
    : sink_(sink), total_(total), step_(std::max<std::uint64_t>(1, total / 50)), threshold_(step_) {}

void InstallMeter::emit(bool finished) {
  if (sink_ && total_ > 0) sink_(InstallProgress{done_, total_, finished});
}

void InstallMeter::start() { emit(false); }

void InstallMeter::copied(std::uint64_t bytes) {
  done_ += bytes;
  if (done_ < threshold_) return;
  // Counted from the bytes done and not from the old threshold, so one large file causes one
  // event, not a burst. With a step of 200, sizes of 150 and 100 stay silent at 150, report at 250
  // and set the next threshold to 450.
  threshold_ = done_ + step_;
  emit(false);
}

void InstallMeter::finish() { emit(true); }

// The manifest is loaded from the source folder before anything is written, so a package that
// fails there leaves the plugins folder untouched.
Result<PluginInfo> install_package(const stdfs::path& plugins_folder, const stdfs::path& registry,
                                   const stdfs::path& package, std::string_view source,
                                   const ProgressSink& progress) {
  std::error_code ec;
  if (!stdfs::is_directory(package, ec)) return fail(fmt::format("{}: not a directory", package.string()));
  const auto files = QTRY(collect_package_files(package));
  const auto m = QTRY(load_manifest(package, files));
  quilm::fs::create_dirs(plugins_folder, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", plugins_folder.string(), fsutil::error_text(ec)));
  const auto target = plugins_folder / m.id;
  // Staging lies beside the target in the plugins folder, so putting it in place is a matter of
  // swapping two neighbouring folders. The name depends only on the id, which lets the next
  // install find and remove what an interrupted one left behind.
  const auto staging = plugins_folder / (".staging-" + m.id);
  // Installs before the one-step swap renamed the old folder aside; one interrupted then is still
  // put back.
  const auto backup = plugins_folder / (".backup-" + m.id);

  // Held from the recovery to the end of the function, as staging and backup have fixed names for
  // each id.
  std::lock_guard install(install_mutex());
  QTRY_VOID(recover_interrupted_install(staging, backup, target));

  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  InstallMeter meter(total, progress);
  meter.start();
  auto copied = copy_package_files(package, files, staging, [&](std::uint64_t size) { meter.copied(size); });
  if (!copied) {
    (void)remove_dir_if_exists(staging);
    return fail(copied.error());
  }
  // The finished event refers to the copy only: the swap and the registry write come after it and
  // can still fail. When the copy itself fails, no finished event is sent.
  meter.finish();

  // One swap where the file system allows it, so the plugin's folder is never missing; the old
  // content is removed by the swap itself.
  if (auto placed = fs::replace_dir(staging, target); !placed) {
    (void)remove_dir_if_exists(staging);
    return fail(fmt::format("install {}: {}", target.string(), placed.error().text));
  }

  // The registry is locked only now, so copying a large package does not block its other users.
  // The state is read afresh under the lock, which keeps changes made to other records during the
  // copy.
  auto lock = QTRY(lock_state_file(registry));
  auto state = QTRY(read_json_file(registry));
  auto [it, created] = state.plugins.try_emplace(m.id);
  PluginRecord& r = it->second;
  // Only a first install sets these two. Reinstalling a plugin that the user disabled leaves it
  // disabled, while the lines below replace version, source and permissions and lift a quarantine.
  if (created) {
    r.enabled = true;
    r.installed_at = unix_now_secs();
  }
  r.version = m.version;
  r.source = std::string(source);
  r.permissions = m.permissions;
  r.quarantined = false;
  r.last_error.reset();
  // Without this, a listing after the 30 days would delete the rows of a plugin that is installed
  // again.
  state.kv_tombstones.erase(m.id);
  QTRY_VOID(write_registry(registry, state));
  return plugin_info(plugins_folder, m.id, r);
}

// ---- bundle files and artwork ----

Result<std::string> read_bundle_file(const stdfs::path& plugins_folder, std::string_view id,
                                     std::string_view name) {
  QTRY_VOID(is_valid_id(id));
  // The fixed list also keeps path separators and ".." out of the name before it is joined to the
  // package folder.
  if (name != "main.js" && name != "styles.css" && name != "manifest.json")
    return fail(fmt::format("{}: not readable (want one of main.js, styles.css, manifest.json)", name));
  const auto path = plugins_folder / std::string(id) / std::string(name);
  // Installs never copy links; one placed in the package later is not followed out of it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(fmt::format("stat {}: {}", path.string(), fs::errno_text(errno)));
  // Gives a message with the actual size; exactly 16 MiB is still accepted. The read below gets
  // the same limit, since the file may grow after this check.
  if (static_cast<std::uint64_t>(st.st_size) > manifest::kMaxPackageFile)
    return fail(fmt::format("{}: exceeds the 16MB limit ({} bytes)", name, st.st_size));
  auto text = fsutil::read_bytes(path, manifest::kMaxPackageFile, true);
  if (!text) return fail(fmt::format("read {}: {}", path.string(), text.error()));
  if (!text::is_valid_utf8(*text))
    return fail(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  return std::move(*text);
}

// The path is tested twice: first as text, then after links are resolved, because a
// harmless-looking relative path can still lead through a link to a place outside the package.
Result<std::string> read_artwork(const stdfs::path& plugins_folder, std::string_view id,
                                 std::string_view path) {
  QTRY_VOID(is_valid_id(id));
  const auto cleaned = is_safe_artwork_path(path);
  if (!cleaned) return fail(fmt::format("{}: not a safe artwork path", fsutil::quoted(path)));
  if (cleaned->starts_with("https://"))
    return fail(fmt::format("{}: remote artwork is loaded directly, not through the host", *cleaned));
  std::error_code ec;
  const auto package = plugins_folder / std::string(id);
  // The package folder is resolved as well, so both sides of the containment test are canonical
  // even when the plugins folder itself is reached through a link.
  const auto root = stdfs::canonical(package, ec);
  if (ec) return fail(fmt::format("{}: {}", package.string(), fsutil::error_text(ec)));
  const auto joined = root / *cleaned;
  const auto file = stdfs::canonical(joined, ec);
  if (ec) return fail(fmt::format("{}: {}", joined.string(), fsutil::error_text(ec)));
  if (!fs::is_within(root, file)) return fail(fmt::format("{}: escapes the plugin directory", *cleaned));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return fail(fmt::format("stat {}: {}", file.string(), fs::errno_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > manifest::kMaxPackageFile)
    return fail(fmt::format("{}: exceeds the {} byte limit ({} bytes)", *cleaned, manifest::kMaxPackageFile,
                            st.st_size));
  // Read through the canonical path: the file that passed the containment test.
  auto bytes = fsutil::read_bytes(file, manifest::kMaxPackageFile, true);
  if (!bytes) return fail(fmt::format("read {}: {}", file.string(), bytes.error()));
  // Artwork is shown as an image: the one content-type table names it, anything that is not an
  // image stays opaque bytes.
  std::string type = mime::type_for_path(file);
  if (!type.starts_with("image/")) type = "application/octet-stream";
  return fmt::format("data:{};base64,{}", type, ids::base64_encode(*bytes));
}

// ---- the key-value store ----

Result<void> require_storage_permission(const stdfs::path& registry, std::string_view id) {
  QTRY_VOID(is_valid_id(id));
  const auto r = QTRY(load_plugin_record(registry, id));
  if (std::find(r.permissions.begin(), r.permissions.end(), "storage") == r.permissions.end())
    return fail(fmt::format("{}: missing storage permission", id));
  return {};
}

// Stricter than the permission check alone: writes need a plugin that is enabled and not
// quarantined, while storage_get asks only for the permission and so still works for a disabled
// one.
Result<void> require_active_storage_plugin(const stdfs::path& registry, std::string_view id) {
  QTRY_VOID(require_storage_permission(registry, id));
  const auto r = QTRY(load_plugin_record(registry, id));
  if (!r.enabled) return fail(fmt::format("{}: plugin is disabled", id));
  if (r.quarantined) return fail(fmt::format("{}: plugin is quarantined", id));
  return {};
}

Result<Json> storage_get(db::Db& db, const stdfs::path& registry, std::string_view id, std::string_view key) {
  QTRY_VOID(require_storage_permission(registry, id));
  auto v = QTRY(db.plugin_kv_get(id, key));
  // A key that is absent reads as JSON null, so the caller cannot tell it from a key stored with
  // the value null.
  return v ? std::move(*v) : Json(nullptr);
}

Result<void> storage_set(db::Db& db, const stdfs::path& registry, std::string_view id, std::string_view key,
                         const Json& value) {
  std::lock_guard lock(kv_write_mutex());
  // Checked on every write under the mutex, so the decision rests on the registry as it is now and
  // not on an earlier answer.
  QTRY_VOID(require_active_storage_plugin(registry, id));
  return db.plugin_kv_set(id, key, value);
}

Result<void> storage_delete(db::Db& db, const stdfs::path& registry, std::string_view id,
                            std::string_view key) {
  std::lock_guard lock(kv_write_mutex());
  QTRY_VOID(require_active_storage_plugin(registry, id));
  return db.plugin_kv_delete(id, key);
}

// ---- the command bodies ----

Result<std::vector<PluginInfo>> plugin_list(db::Db& db) {
  // This and the functions below only supply the application's own plugins folder and registry
  // path; checks and errors are those of the functions they call.
  return list_installed(db, plugins_dir(), registry_path());
}

Result<PluginInfo> plugin_install_from_path(std::string path, const ProgressSink& progress) {
  // Surrounding whitespace is trimmed from the path, so a folder whose name really begins or ends
  // with a space cannot be named this way.
  return install_package(plugins_dir(), registry_path(), stdfs::path(std::string(text::trim(path))), "local",
                         progress);
}

Result<PluginInfo> plugin_set_enabled(std::string id, bool enabled) {
  return set_enabled(plugins_dir(), registry_path(), id, enabled);
}

Result<PluginInfo> plugin_quarantine(std::string id, std::string error) {
  return quarantine(plugins_dir(), registry_path(), id, std::move(error));
}

Result<void> plugin_uninstall(db::Db& db, std::string id, bool delete_data) {
  return uninstall(db, plugins_dir(), registry_path(), id, delete_data);
}

Result<std::string> plugin_read_file(std::string id, std::string name) {
  return read_bundle_file(plugins_dir(), id, name);
}

Result<std::string> plugin_read_artwork(std::string id, std::string path) {
  return read_artwork(plugins_dir(), id, path);
}

Result<Json> plugin_storage_get(db::Db& db, std::string id, std::string key) {
  return storage_get(db, registry_path(), id, key);
}

Result<void> plugin_storage_set(db::Db& db, std::string id, std::string key, Json value) {
  return storage_set(db, registry_path(), id, key, value);
}

Result<void> plugin_storage_delete(db::Db& db, std::string id, std::string key) {
  return storage_delete(db, registry_path(), id, key);
}

}  // namespace quilm::plugins
