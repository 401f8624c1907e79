// A plugin's documents. Plugins run programs of their own on this machine, so a folder on the way
// to a document may be swapped for a link between our check and our use: every change is made
// relative to a descriptor of the document's folder, opened without following a link and checked
// (through what the descriptor really names) to lie inside the plugin's folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/fs.h"
#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "plugins/fsutil.h"
#include "plugins/manifest.h"
#include "plugins/storage.h"

namespace quilm::plugins::storage {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(ResolvedStorageLocation) = {
    {"kind", &R::kind}, {"displayPath", &R::display_path}, {"writable", &R::writable}};
QUILM_JSON_DEFINE(StoredText) = {{"content", &R::content}, {"version", &R::version}};

namespace {

std::string sys_error(int err) { return fs::errno_text(err); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool reserved_device_name(std::string_view name) {
  const auto stem = upper_ascii(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() >= 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool exists_nofollow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<stdfs::path> canonical_of(const stdfs::path& p) {
  std::error_code ec;
  auto c = fsutil::real_path(p, ec);
  if (ec) return fail(fmt::format("canonicalize {}: {}", p.string(), fsutil::error_text(ec)));
  return c;
}

// The file name used in the backup and temporary names.
std::string document_name(const stdfs::path& document) {
  auto name = document.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return "document";
  return name;
}

// Both locks and the document folder of one operation; the locks are released in reverse order
// (the documents lock first) when this is dropped.
struct OpenStorage {
  StateFileLock registry_lock;
  StateFileLock documents_lock;
  stdfs::path folder;
};

// require_storage_plugin's checks on a registry already read.
Result<void> storage_gate(const PluginsState& state, std::string_view plugin_id) {
  QTRY_VOID(plugins::is_valid_id(plugin_id));
  auto it = state.plugins.find(std::string(plugin_id));
  if (it == state.plugins.end()) return fail(fmt::format("{}: plugin is not installed", plugin_id));
  const auto& record = it->second;
  if (!record.enabled) return fail(fmt::format("{}: plugin is disabled", plugin_id));
  if (record.quarantined) return fail(fmt::format("{}: plugin is quarantined", plugin_id));
  if (std::find(record.permissions.begin(), record.permissions.end(), "plugin.storage") ==
      record.permissions.end())
    return fail(fmt::format("{}: missing plugin.storage permission", plugin_id));
  return {};
}

Result<OpenStorage> open_storage(const stdfs::path& registry, const StorageRoots& roots,
                                 std::string_view plugin_id) {
  auto registry_lock = QTRY(lock_state_file(registry));
  // Read once under the lock: the gate and the location come from the same registry.
  QTRY_VOID(plugins::is_valid_id(plugin_id));
  // Under the lock nobody writes it; a registry unchanged since an earlier read is not parsed again.
  const auto snapshot = QTRY(read_registry_snapshot(registry));
  const PluginsState& state = *snapshot.state;
  QTRY_VOID(storage_gate(state, plugin_id));
  auto location = QTRY(location_in(state, roots, plugin_id));
  auto documents_lock = QTRY(lock_documents(location.second, plugin_id));
  // The lock made <base>/plugin-data, so the base exists. Links above it are the user's own setup
  // (a home folder that is a link); the walk for links starts from its real form.
  auto base = QTRY(canonical_of(location.second));
  return OpenStorage{std::move(registry_lock), std::move(documents_lock), plugin_data_root(base, plugin_id)};
}

// The document's folder, opened so that nothing swapped in after the path checks can lead outside
// the plugin's folder.
Result<UniqueFd> open_parent(const stdfs::path& folder, const stdfs::path& document) {
  auto fd = fs::open_within(folder, document.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().kind == fs::PathError::Kind::escapes)
      return fail(fmt::format("path escapes plugin storage: {}", document.parent_path().string()));
    return fail(fmt::format("open {}: {}", document.parent_path().string(), fd.error().text));
  }
  return std::move(*fd);
}

// The real path an open descriptor names now.
std::optional<stdfs::path> real_path_of(int fd) {
  char buf[4097];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  return stdfs::path(std::string(buf, static_cast<size_t>(n)));
}

// The folder of the document `relative` (already validated) below `folder` (the canonical base
// joined with plugin-data/<id>), made where missing, opened one name at a time from the base's
// descriptor without following any link; at the end the descriptor must still lie inside `folder`.
// Nothing when any step meets something else (a link, a file where a folder should be, a folder
// moved meanwhile, a failure): the checked walk then runs and answers with its own texts.
std::optional<UniqueFd> open_folder_below(const stdfs::path& base, const stdfs::path& folder,
                                          std::string_view relative) {
  UniqueFd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::nullopt;
  std::vector<std::string_view> names;
  const auto below_base = folder.lexically_relative(base);
  std::vector<std::string> head;
  for (const auto& part : below_base) head.push_back(part.string());
  for (const auto& name : head) names.push_back(name);
  for (std::size_t start = 0;;) {
    const auto slash = relative.find('/', start);
    if (slash == std::string_view::npos) break;  // the last name is the document's
    names.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  for (const auto name_view : names) {
    const std::string name(name_view);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    int fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at.get(), name.c_str(), fs::is_private_path(base) ? 0700 : 0777) != 0 && errno != EEXIST)
        return std::nullopt;
      fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::nullopt;
    at.reset(fd);
  }
  const auto real = real_path_of(at.get());
  if (!real || !fs::is_within(folder, *real)) return std::nullopt;
  return at;
}

// The bytes of `name` in the open folder, or nothing when it is not there.
Result<std::optional<std::string>> read_at(int dir, const std::string& name, const stdfs::path& shown) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("read {}: {}", shown.string(), sys_error(errno)));
  }
  auto r = fs::read_regular(fd.get(), SIZE_MAX);
  if (!r) return fail(fmt::format("read {}: {}", shown.string(), r.error().text));
  return std::optional<std::string>(std::move(r->bytes));
}

Result<void> unlink_at(int dir, const std::string& name, const stdfs::path& shown) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fmt::format("remove {}: {}", shown.string(), sys_error(errno)));
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(sys_error(errno));
  return {};
}

// A hard link cannot be made on this file system (or to this file): the backup falls back to a
// rename, which leaves a moment without the document.
bool links_refused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK || err == ENOSYS;
}

}  // namespace

Result<StorageLocationKind> parse_location_kind(std::string_view text) {
  if (text == "data") return StorageLocationKind::data;
  if (text == "program") return StorageLocationKind::program;
  if (text == "custom") return StorageLocationKind::custom;
  return fail(fmt::format("unknown storage location: {}", text));
}

std::string_view location_kind_name(StorageLocationKind kind) {
  switch (kind) {
    case StorageLocationKind::data:
      return "data";
    case StorageLocationKind::program:
      return "program";
    case StorageLocationKind::custom:
      return "custom";
  }
  return "data";
}

Result<void> require_storage_plugin(const stdfs::path& registry, std::string_view plugin_id) {
  QTRY_VOID(plugins::is_valid_id(plugin_id));
  return storage_gate(QTRY(read_json_file(registry)), plugin_id);
}

Result<stdfs::path> document_folder(const stdfs::path& registry, std::string_view plugin_id,
                                    const std::optional<StorageRoots>& roots) {
  QTRY_VOID(plugins::is_valid_id(plugin_id));
  const auto r = roots ? *roots : QTRY(storage_roots());
  auto location = QTRY(resolve_location(registry, r, plugin_id));
  return plugin_data_root(location.second, plugin_id);
}

Result<ResolvedStorageLocation> get_location(const stdfs::path& registry, const StorageRoots& roots,
                                             std::string_view plugin_id) {
  auto lock = QTRY(lock_state_file(registry));
  QTRY_VOID(plugins::is_valid_id(plugin_id));
  const auto state = QTRY(read_json_file(registry));
  QTRY_VOID(storage_gate(state, plugin_id));
  auto location = QTRY(location_in(state, roots, plugin_id));
  const auto folder = plugin_data_root(location.second, plugin_id);
  ResolvedStorageLocation out;
  out.kind = location.first;
  out.display_path = text::from_utf8_lossy(folder.string());
  std::error_code ec;
  if (stdfs::is_directory(folder, ec)) {
    const auto probe = folder / (".quilm-write-probe-" + ids::uuid_v4());
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      fd.reset();
      out.writable = ::unlink(probe.c_str()) == 0;
    }
  }
  return out;
}

Result<std::string> validate_relative_path(std::string_view text) {
  const auto refuse = [&] { return fail(fmt::format("unsafe relative path: {}", fsutil::quoted(text))); };
  if (text.empty() || text.find('\\') != std::string_view::npos ||
      text.find("//") != std::string_view::npos || text.find(':') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos)
    return refuse();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const auto name = text.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return refuse();
    if (name.back() == '.' || name.back() == ' ') return refuse();
    if (reserved_device_name(name)) return refuse();
    start = end + 1;
  }
  return std::string(text);
}

Result<bool> is_reparse_point(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(fmt::format("stat {}: {}", path.string(), sys_error(errno)));
  }
  return S_ISLNK(st.st_mode);
}

Result<void> ensure_inside_storage(const stdfs::path& base, const stdfs::path& path) {
  if (!fs::is_within(base, path)) return fail(fmt::format("path escapes plugin storage: {}", path.string()));
  const auto crosses = [](const stdfs::path& p) {
    return fail(fmt::format("path crosses a reparse point: {}", p.string()));
  };
  stdfs::path partial;
  for (const auto& part : base) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (QTRY(is_reparse_point(partial))) return crosses(partial);
  }
  const auto canon_base = QTRY(canonical_of(base));
  auto rest = path.lexically_relative(base);
  if (rest == ".") return {};
  partial = base;
  for (const auto& part : rest) {
    partial /= part;
    if (QTRY(is_reparse_point(partial))) return crosses(partial);
    if (!exists_nofollow(partial)) return {};
    const auto canon = QTRY(canonical_of(partial));
    if (!fs::is_within(canon_base, canon))
      return fail(fmt::format("path escapes plugin storage: {}", partial.string()));
  }
  return {};
}

namespace {

// document_path, telling whether it made a folder (which no check has looked at yet).
Result<stdfs::path> document_path_made(const stdfs::path& folder, std::string_view relative, bool create,
                                       bool& made) {
  made = false;
  const auto rel = QTRY(validate_relative_path(relative));
  std::error_code ec;
  if (create) {
    made = quilm::fs::create_dirs(folder, ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", folder.string(), fsutil::error_text(ec)));
  }
  const auto full = folder / rel;
  if (!exists_nofollow(folder)) return full;
  QTRY_VOID(ensure_inside_storage(folder, full));
  if (create) {
    made = quilm::fs::create_dirs(full.parent_path(), ec) || made;
    if (ec) return fail(fmt::format("mkdir {}: {}", full.parent_path().string(), fsutil::error_text(ec)));
  }
  return full;
}

}  // namespace

Result<stdfs::path> document_path(const stdfs::path& folder, std::string_view relative, bool create) {
  bool made = false;
  return document_path_made(folder, relative, create, made);
}

Result<std::optional<std::string>> read_bytes(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(fmt::format("read {}: {}", path.string(), sys_error(errno)));
  }
  auto r = fs::read_regular(fd.get(), SIZE_MAX);
  if (!r) return fail(fmt::format("read {}: {}", path.string(), r.error().text));
  return std::optional<std::string>(std::move(r->bytes));
}

Result<std::optional<std::string>> current_version(const stdfs::path& path) {
  auto bytes = QTRY(read_bytes(path));
  if (!bytes) return std::optional<std::string>();
  return std::optional<std::string>(ids::sha256_hex(*bytes));
}

stdfs::path backup_path(const stdfs::path& document) {
  return document.parent_path() / (document_name(document) + ".bak");
}

Json to_json(const WriteResult& r) {
  if (r.written) return Json{{"status", "written"}, {"version", r.version.value_or("")}};
  return Json{{"status", "conflict"}, {"currentVersion", r.version ? Json(*r.version) : Json(nullptr)}};
}

Json to_json(const RemoveResult& r) {
  if (r.removed) return Json{{"status", "removed"}};
  return Json{{"status", "conflict"},
              {"currentVersion", r.current_version ? Json(*r.current_version) : Json(nullptr)}};
}

Result<std::optional<StoredText>> read_text(const stdfs::path& registry, const StorageRoots& roots,
                                            std::string_view plugin_id, std::string_view relative) {
  auto open = QTRY(open_storage(registry, roots, plugin_id));
  const auto path = QTRY(document_path(open.folder, relative, false));
  if (!exists_nofollow(path.parent_path())) return std::optional<StoredText>();
  auto dir = QTRY(open_parent(open.folder, path));
  auto bytes = QTRY(read_at(dir.get(), path.filename().string(), path));
  if (!bytes) return std::optional<StoredText>();
  StoredText out;
  out.version = ids::sha256_hex(*bytes);
  if (!text::is_valid_utf8(*bytes)) {
    const auto good = text::from_utf8_lossy(*bytes);
    const auto at =
        std::mismatch(bytes->begin(), bytes->end(), good.begin(), good.end()).first - bytes->begin();
    return fail(fmt::format("{} is not UTF-8: invalid utf-8 sequence from index {}", path.string(), at));
  }
  out.content = std::move(*bytes);
  return std::optional<StoredText>(std::move(out));
}

Result<WriteResult> write_text_atomic(const stdfs::path& registry, const StorageRoots& roots,
                                      std::string_view plugin_id, std::string_view relative,
                                      std::string_view content, const std::optional<std::string>& expected) {
  auto open = QTRY(open_storage(registry, roots, plugin_id));
  // Usually every folder on the way is a plain folder: they are opened (and made) one by one from
  // the base's descriptor, and the document read there. Anything else takes the checked walk, which
  // names what it met.
  const auto rel = QTRY(validate_relative_path(relative));
  stdfs::path path;
  UniqueFd dir;
  std::optional<std::optional<std::string>> read_fast;
  if (auto fast = open_folder_below(open.folder.parent_path().parent_path(), open.folder, rel)) {
    path = open.folder / rel;
    if (auto bytes = read_at(fast->get(), path.filename().string(), path)) {
      dir = std::move(*fast);
      read_fast = std::move(*bytes);
    }
  }
  if (!read_fast) {
    bool made = false;
    path = QTRY(document_path_made(open.folder, relative, true, made));
    // Folders just made are checked too; without any, the check above saw the same way. (A swap
    // after either is caught by the checked open of the folder below.)
    if (made) QTRY_VOID(ensure_inside_storage(open.folder, path));
    dir = QTRY(open_parent(open.folder, path));
  }
  const auto name = path.filename().string();
  auto current_bytes = read_fast ? std::move(*read_fast) : QTRY(read_at(dir.get(), name, path));
  std::optional<std::string> current;
  if (current_bytes) current = ids::sha256_hex(*current_bytes);
  if (current != expected) return WriteResult{false, current};

  const auto base_name = document_name(path);
  const auto tmp_name = fmt::format(".{}.{}.tmp", base_name, ids::uuid_v4());
  const auto tmp_path = path.parent_path() / tmp_name;
  {
    UniqueFd tmp(::openat(dir.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          fs::creation_mode(tmp_path, 0644)));
    if (!tmp) return fail(fmt::format("write {}: {}", tmp_path.string(), sys_error(errno)));
    if (auto w = write_all(tmp.get(), content); !w)
      return fail(fmt::format("flush {}: {}", tmp_path.string(), w.error()));
  }

  // The old content becomes the backup by a second link to it, so the document's name never stops
  // naming a whole file: a crash at any point leaves the old or the new document in place.
  const auto bak_name = base_name + ".bak";
  const auto bak_path = path.parent_path() / bak_name;
  bool moved_to_backup = false;
  if (current_bytes) {
    QTRY_VOID(unlink_at(dir.get(), bak_name, bak_path));
    if (::linkat(dir.get(), name.c_str(), dir.get(), bak_name.c_str(), 0) != 0) {
      if (!links_refused(errno)) return fail(fmt::format("backup {}: {}", path.string(), sys_error(errno)));
      if (::renameat(dir.get(), name.c_str(), dir.get(), bak_name.c_str()) != 0)
        return fail(fmt::format("backup {}: {}", path.string(), sys_error(errno)));
      moved_to_backup = true;
    }
  }
  if (::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    struct stat st {};
    if (moved_to_backup && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      (void)::renameat(dir.get(), bak_name.c_str(), dir.get(), name.c_str());
    (void)::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return fail(fmt::format("replace {}: {}", path.string(), sys_error(err)));
  }
  (void)::fsync(dir.get());
  return WriteResult{true, ids::sha256_hex(content)};
}

Result<RemoveResult> remove_document(const stdfs::path& registry, const StorageRoots& roots,
                                     std::string_view plugin_id, std::string_view relative,
                                     const std::optional<std::string>& expected) {
  auto open = QTRY(open_storage(registry, roots, plugin_id));
  const auto path = QTRY(document_path(open.folder, relative, false));
  const bool folder_exists = exists_nofollow(open.folder);
  if (folder_exists) QTRY_VOID(ensure_inside_storage(open.folder, path));
  if (!folder_exists || !exists_nofollow(path.parent_path())) {
    // Nothing can be there.
    if (expected) return RemoveResult{false, std::nullopt};
    return RemoveResult{true, std::nullopt};
  }
  auto dir = QTRY(open_parent(open.folder, path));
  const auto name = path.filename().string();
  auto bytes = QTRY(read_at(dir.get(), name, path));
  std::optional<std::string> current;
  if (bytes) current = ids::sha256_hex(*bytes);
  if (expected && current != expected) return RemoveResult{false, current};
  QTRY_VOID(ensure_inside_storage(open.folder, path));
  QTRY_VOID(unlink_at(dir.get(), name, path));
  const auto bak = backup_path(path);
  QTRY_VOID(unlink_at(dir.get(), bak.filename().string(), bak));
  return RemoveResult{true, std::nullopt};
}

Result<std::vector<std::string>> list_documents(const stdfs::path& registry, const StorageRoots& roots,
                                                std::string_view plugin_id,
                                                const std::optional<std::string>& prefix) {
  auto open = QTRY(open_storage(registry, roots, plugin_id));
  stdfs::path start = open.folder;
  if (prefix && !prefix->empty()) start /= QTRY(validate_relative_path(*prefix));
  const auto crosses = [](const stdfs::path& p) {
    return fail(fmt::format("path crosses a reparse point: {}", p.string()));
  };
  if (QTRY(is_reparse_point(start))) return crosses(start);
  if (!exists_nofollow(start)) return std::vector<std::string>{};
  const auto canon_folder = QTRY(canonical_of(open.folder));
  std::vector<std::string> out;
  std::vector<stdfs::path> stack{start};
  while (!stack.empty()) {
    auto path = std::move(stack.back());
    stack.pop_back();
    if (QTRY(is_reparse_point(path))) return crosses(path);
    const auto canon = QTRY(canonical_of(path));
    if (!fs::is_within(canon_folder, canon))
      return fail(fmt::format("path escapes plugin storage: {}", path.string()));
    std::error_code ec;
    if (!stdfs::is_directory(canon, ec)) {
      out.push_back(path.lexically_relative(open.folder).generic_string());
      continue;
    }
    stdfs::directory_iterator it(path, ec), end;
    if (ec) return fail(fmt::format("list {}: {}", path.string(), fsutil::error_text(ec)));
    for (; it != end; it.increment(ec)) {
      if (ec) return fail(fsutil::error_text(ec));
      if (it->path().extension() != ".tmp") stack.push_back(it->path());
    }
    if (ec) return fail(fsutil::error_text(ec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- commands ----

Result<ResolvedStorageLocation> plugin_document_storage_get_location(std::string plugin_id) {
  return get_location(registry_path(), QTRY(storage_roots()), plugin_id);
}

Result<std::optional<StoredText>> plugin_document_storage_read_text(std::string plugin_id,
                                                                    std::string relative_path) {
  return read_text(registry_path(), QTRY(storage_roots()), plugin_id, relative_path);
}

Result<Json> plugin_document_storage_write_text_atomic(std::string plugin_id, std::string relative_path,
                                                       std::string content,
                                                       std::optional<std::string> expected) {
  return to_json(QTRY(write_text_atomic(registry_path(), QTRY(storage_roots()), plugin_id, relative_path,
                                        content, expected)));
}

Result<Json> plugin_document_storage_remove(std::string plugin_id, std::string relative_path,
                                            std::optional<std::string> expected) {
  return to_json(
      QTRY(remove_document(registry_path(), QTRY(storage_roots()), plugin_id, relative_path, expected)));
}

Result<std::vector<std::string>> plugin_document_storage_list(std::string plugin_id,
                                                              std::optional<std::string> prefix) {
  return list_documents(registry_path(), QTRY(storage_roots()), plugin_id, prefix);
}

}  // namespace quilm::plugins::storage
