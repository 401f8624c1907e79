#include "plugins/assets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/fs.h"
#include "core/ids.h"
#include "core/mime.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "plugins/fsutil.h"
#include "plugins/manifest.h"
#include "plugins/registry.h"
#include "plugins/storage.h"
#include "settings/paths.h"
#include "workspace/open_app.h"

namespace quilm::plugins::assets {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(AssetFileGrant) = {
    {"grantId", &R::grant_id}, {"path", &R::path}, {"relativePath", &R::relative_path}};

namespace {

bool holds(const PluginRecord& record, std::string_view permission) {
  return std::find(record.permissions.begin(), record.permissions.end(), permission) !=
         record.permissions.end();
}

std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  auto c = fsutil::real_path(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool nested_either_way(const stdfs::path& a, const stdfs::path& b) {
  return fs::is_within(a, b) || fs::is_within(b, a);
}

AssetError error_of_errno(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return AssetError::not_found;
  if (err == EACCES || err == EPERM) return AssetError::forbidden;
  return AssetError::internal;
}

// A failing worker (an exception out of a library) is answered with the command's own text.
template <class F>
auto guarded(std::string_view what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(fmt::format("{} validation failed: {}", what, e.what()));
  }
}

}  // namespace

int status_of(AssetError e) {
  switch (e) {
    case AssetError::bad_request:
      return 400;
    case AssetError::forbidden:
      return 403;
    case AssetError::not_found:
      return 404;
    case AssetError::too_large:
      return 413;
    case AssetError::bad_gateway:
      return 502;
    case AssetError::gateway_timeout:
      return 504;
    case AssetError::internal:
      return 500;
  }
  return 500;
}

namespace {

// The gate of require_assets_plugin on a registry already read.
Result<void> assets_gate(const PluginsState& state, std::string_view plugin_id) {
  QTRY_VOID(is_valid_id(plugin_id));
  auto it = state.plugins.find(std::string(plugin_id));
  if (it == state.plugins.end()) return fail(fmt::format("{}: plugin is not installed", plugin_id));
  if (!it->second.enabled || it->second.quarantined)
    return fail(fmt::format("{}: plugin is disabled or quarantined", plugin_id));
  return {};
}

}  // namespace

Result<PluginsState> require_assets_plugin(const stdfs::path& registry, std::string_view plugin_id) {
  QTRY_VOID(is_valid_id(plugin_id));
  auto state = QTRY(read_json_file(registry));
  QTRY_VOID(assets_gate(state, plugin_id));
  return state;
}

Result<void> require_permission(const PluginsState& state, std::string_view plugin_id,
                                std::string_view permission) {
  auto it = state.plugins.find(std::string(plugin_id));
  if (it == state.plugins.end() || !holds(it->second, permission))
    return fail(fmt::format("{}: missing {} permission", plugin_id, permission));
  return {};
}

Result<void> check_absolute_path(const stdfs::path& path) {
  if (!path.is_absolute()) return fail("an absolute existing path is required");
  for (const auto& part : path) {
    const auto name = part.string();
    if (name == "..") return fail("parent traversal is forbidden");
    if (name.empty() || name == "." || part == path.root_path() || part == path.root_directory()) continue;
    if (!text::is_valid_utf8(name)) return fail("path must be UTF-8");
    QTRY_VOID(storage::validate_relative_path(name));
  }
  return {};
}

bool is_sensitive_dir(const stdfs::path& canonical) {
  if (!canonical.has_relative_path()) return true;  // a root has no parent
  const auto home_raw = paths::home_dir();
  if (home_raw.empty()) return false;
  const auto home = canonical_or_none(home_raw).value_or(home_raw);
  if (canonical == home) return true;
  for (auto name : {".ssh", ".aws", ".gnupg", ".quilm-next"})
    if (nested_either_way(home / name, canonical)) return true;
  // The application home holds plugins.json and the credential store, wherever portable mode put it.
  const auto app = paths::app_home();
  if (nested_either_way(canonical_or_none(app).value_or(app), canonical)) return true;
  return false;
}

std::string outside_error(std::string_view plugin_id) {
  return fmt::format("{}: path is outside plugin.storage and granted asset directories", plugin_id);
}

Result<AssetDirectoryGrant> grant_directory(const stdfs::path& registry, std::string_view plugin_id,
                                            const stdfs::path& path) {
  {
    auto state = QTRY(require_assets_plugin(registry, plugin_id));
    QTRY_VOID(require_permission(state, plugin_id, "assets:directory"));
  }
  QTRY_VOID(check_absolute_path(path));
  QTRY_VOID(storage::ensure_inside_storage(path, path));
  std::error_code ec;
  if (!stdfs::is_directory(path, ec)) return fail("asset directory must be an existing directory");
  auto canonical = stdfs::canonical(path, ec);
  if (ec) return fail(fs::errno_text(ec.value()));
  if (is_sensitive_dir(canonical))
    return fail(fmt::format("refusing to grant a sensitive directory: {}", canonical.string()));

  auto lock = QTRY(lock_state_file(registry));
  auto state = QTRY(require_assets_plugin(registry, plugin_id));
  QTRY_VOID(require_permission(state, plugin_id, "assets:directory"));
  auto& grants = state.asset_directories[std::string(plugin_id)];
  for (const auto& g : grants)
    if (stdfs::path(g.path) == canonical) return g;
  if (grants.size() >= kMaxGrantsPerPlugin)
    return fail(
        fmt::format("{}: at most {} asset directories may be granted", plugin_id, kMaxGrantsPerPlugin));
  if (!text::is_valid_utf8(canonical.string())) return fail("path must be UTF-8");
  AssetDirectoryGrant grant{ids::uuid_v4(), canonical.string()};
  grants.push_back(grant);
  QTRY_VOID(write_registry(registry, state));
  return grant;
}

Result<AssetFileGrant> grant_file(const stdfs::path& registry, std::string_view plugin_id,
                                  const stdfs::path& path) {
  {
    auto state = QTRY(require_assets_plugin(registry, plugin_id));
    QTRY_VOID(require_permission(state, plugin_id, "assets:directory"));
  }
  QTRY_VOID(check_absolute_path(path));
  QTRY_VOID(storage::ensure_inside_storage(path, path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("asset file must be an existing regular file");
  const auto name = path.filename().string();
  if (!text::is_valid_utf8(name)) return fail("file name must be UTF-8");
  QTRY_VOID(storage::validate_relative_path(name));
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return fail("asset file name must not contain ASCII control characters");
  if (!path.has_parent_path() || path.parent_path() == path)
    return fail("asset file must have a parent directory");
  auto grant = QTRY(grant_directory(registry, plugin_id, path.parent_path()));
  return AssetFileGrant{grant.grant_id, grant.path, name};
}

Result<std::vector<AssetDirectoryGrant>> list_directories(const stdfs::path& registry,
                                                          std::string_view plugin_id) {
  auto state = QTRY(require_assets_plugin(registry, plugin_id));
  QTRY_VOID(require_permission(state, plugin_id, "assets:directory"));
  auto it = state.asset_directories.find(std::string(plugin_id));
  if (it == state.asset_directories.end()) return std::vector<AssetDirectoryGrant>{};
  return it->second;
}

Result<void> revoke_directory(const stdfs::path& registry, std::string_view plugin_id,
                              std::string_view grant_id) {
  auto lock = QTRY(lock_state_file(registry));
  auto state = QTRY(require_assets_plugin(registry, plugin_id));
  QTRY_VOID(require_permission(state, plugin_id, "assets:directory"));
  if (auto it = state.asset_directories.find(std::string(plugin_id)); it != state.asset_directories.end()) {
    std::erase_if(it->second, [&](const AssetDirectoryGrant& g) { return g.grant_id == grant_id; });
    if (it->second.empty()) state.asset_directories.erase(it);
  }
  return write_registry(registry, state);
}

Result<stdfs::path> reveal_path(const stdfs::path& registry, std::string_view plugin_id,
                                const stdfs::path& path) {
  auto state = QTRY(require_assets_plugin(registry, plugin_id));
  QTRY_VOID(check_absolute_path(path));
  const auto& record = state.plugins.at(std::string(plugin_id));
  std::vector<stdfs::path> candidates;
  if (holds(record, "plugin.storage"))
    candidates.push_back(QTRY(storage::document_folder(registry, plugin_id)));
  if (holds(record, "assets:directory"))
    if (auto it = state.asset_directories.find(std::string(plugin_id)); it != state.asset_directories.end())
      for (const auto& g : it->second) candidates.emplace_back(g.path);
  if (candidates.empty()) return fail(outside_error(plugin_id));
  if (!storage::ensure_inside_storage(path, path)) return fail(outside_error(plugin_id));
  const auto canonical = canonical_or_none(path);
  if (!canonical) return fail(outside_error(plugin_id));
  for (const auto& candidate : candidates) {
    if (!storage::ensure_inside_storage(candidate, candidate)) continue;
    const auto root = canonical_or_none(candidate);
    if (!root) continue;
    if (fs::is_within(*root, *canonical)) {
      if (!storage::ensure_inside_storage(candidate, path)) return fail(outside_error(plugin_id));
      return *canonical;
    }
  }
  return fail(outside_error(plugin_id));
}

namespace {

// resolve_asset_root on a registry already read.
AssetResult<stdfs::path> root_in(const PluginsState& state, const stdfs::path& plugins_folder,
                                 std::string_view plugin_id, const AssetKind& kind) {
  if (!assets_gate(state, plugin_id)) return std::unexpected(AssetError::forbidden);
  const char* permission = nullptr;
  switch (kind.type) {
    case AssetKind::Type::bundle:
      permission = "assets:bundle";
      break;
    case AssetKind::Type::doc:
      permission = "plugin.storage";
      break;
    case AssetKind::Type::dir:
      permission = "assets:directory";
      break;
    case AssetKind::Type::remote:
      return std::unexpected(AssetError::bad_request);
  }
  if (!require_permission(state, plugin_id, permission)) return std::unexpected(AssetError::forbidden);
  if (kind.type == AssetKind::Type::bundle) return plugins_folder / std::string(plugin_id);
  if (kind.type == AssetKind::Type::doc) {
    // The program folder (a look at /proc/self/exe) only for a location there.
    storage::StorageRoots roots{paths::app_home(), {}};
    if (auto sel = state.document_storage.find(std::string(plugin_id));
        sel != state.document_storage.end() && sel->second.kind == "program") {
      auto exe = paths::current_exe_dir();
      if (!exe) return std::unexpected(AssetError::internal);
      roots.program = *exe;
    }
    auto location = storage::location_in(state, roots, plugin_id);
    if (!location) return std::unexpected(AssetError::internal);
    return storage::plugin_data_root(location->second, plugin_id);
  }
  auto it = state.asset_directories.find(std::string(plugin_id));
  if (it == state.asset_directories.end()) return std::unexpected(AssetError::forbidden);
  for (const auto& g : it->second)
    if (g.grant_id == kind.grant_id) {
      auto c = canonical_or_none(g.path);
      if (!c) return std::unexpected(AssetError::forbidden);
      return *c;
    }
  return std::unexpected(AssetError::forbidden);
}

// `path` opened for reading without blocking, following no link anywhere on it; -1 with errno
// (ELOOP for a link met, ENOSYS where the kernel cannot do it) otherwise.
int open_without_links(const std::string& path) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// A failed open below the asset root: a link on the way or at the end, or a way out, is refused.
AssetError error_of_open(int err) {
  if (err == ELOOP || err == EXDEV) return AssetError::forbidden;
  return error_of_errno(err);
}

}  // namespace

AssetResult<stdfs::path> resolve_asset_root(const stdfs::path& registry, const stdfs::path& plugins_folder,
                                            std::string_view plugin_id, const AssetKind& kind) {
  auto state = require_assets_plugin(registry, plugin_id);
  if (!state) return std::unexpected(AssetError::forbidden);
  return root_in(*state, plugins_folder, plugin_id, kind);
}

AssetResult<AssetPayload> read_local_asset(const stdfs::path& registry, const stdfs::path& plugins_folder,
                                           std::string_view plugin_id, const AssetKind& kind) {
  if (kind.type == AssetKind::Type::remote) return std::unexpected(AssetError::bad_request);
  auto rel = storage::validate_relative_path(kind.relative_path);
  if (!rel) return std::unexpected(AssetError::bad_request);
  // The registry is read once; it stays open so that the look at the end can tell whether it has
  // changed meanwhile.
  auto snapshot = read_registry_snapshot(registry);
  if (!snapshot) return std::unexpected(AssetError::forbidden);
  auto root = root_in(*snapshot->state, plugins_folder, plugin_id, kind);
  if (!root) return std::unexpected(root.error());
  if (kind.type == AssetKind::Type::dir && is_sensitive_dir(*root))
    return std::unexpected(AssetError::forbidden);
  // The package and document folders may lie below a home folder that is a link (the user's own
  // setup): the root is opened through such links, as its real form, and below it no link is
  // followed. Everything after works from that descriptor, so a folder swapped for a link after
  // this open cannot lead the read elsewhere.
  // Where no link lies on the whole path (the usual case), one open that follows none does the same.
  // Without blocking and without following a link: a FIFO put in a granted folder must not hold the
  // reader, and only regular files are served.
  std::string full = root->native();
  if (full.empty() || full.back() != '/') full += '/';
  full += *rel;
  UniqueFd fd(open_without_links(full));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM) {
      // As the two steps answer: a missing root or file is not found, a refused one forbidden.
      return std::unexpected(error_of_errno(err));
    }
    UniqueFd dir(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(error_of_errno(errno));
    const int opened = fsutil::open_beneath(dir.get(), *rel, O_RDONLY | O_NONBLOCK);
    if (opened < 0) return std::unexpected(error_of_open(-opened));
    fd.reset(opened);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AssetError::internal);
  if (!S_ISREG(st.st_mode)) return std::unexpected(AssetError::not_found);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLocalAssetBytes)
    return std::unexpected(AssetError::too_large);
  // Sized by the fstat, one byte more to see growth since; a file that grew is read on to the cap.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > kMaxLocalAssetBytes) break;
      bytes.resize(std::min<std::size_t>(kMaxLocalAssetBytes + 1, got + 65536));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AssetError::internal);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // Less than asked is the end of a regular file as it stands now; only a file that grew since
    // the fstat fills the buffer and is read on.
    if (got < bytes.size()) break;
  }
  if (got > kMaxLocalAssetBytes) return std::unexpected(AssetError::too_large);
  bytes.resize(got);
  // A grant revoked, a plugin disabled or a location moved while the file was read: the root is
  // resolved again from the registry as it is now, and must still be the same folder.
  if (!registry_unchanged(registry, *snapshot)) {
    const auto settle = [](const stdfs::path& p) { return canonical_or_none(p).value_or(p); };
    auto now = read_registry_snapshot(registry);
    if (!now) return std::unexpected(AssetError::forbidden);
    auto again = root_in(*now->state, plugins_folder, plugin_id, kind);
    if (!again) return std::unexpected(again.error());
    if (settle(*again) != settle(*root)) return std::unexpected(AssetError::forbidden);
  }
  // The type goes by the file name's extension alone.
  const auto name = std::string_view(*rel).substr(rel->rfind('/') + 1);
  return AssetPayload{std::move(bytes), std::string(mime::asset_type_for_path(name)),
                      kind.type == AssetKind::Type::bundle};
}

Result<AssetDirectoryGrant> plugin_asset_grant_directory(std::string plugin_id, std::string path) {
  return guarded("asset directory", [&] { return grant_directory(registry_path(), plugin_id, path); });
}

Result<AssetFileGrant> plugin_asset_grant_file(std::string plugin_id, std::string path) {
  return guarded("asset file", [&] { return grant_file(registry_path(), plugin_id, path); });
}

Result<std::vector<AssetDirectoryGrant>> plugin_asset_list_directories(std::string plugin_id) {
  return list_directories(registry_path(), plugin_id);
}

Result<void> plugin_asset_revoke_directory(std::string plugin_id, std::string grant_id) {
  return revoke_directory(registry_path(), plugin_id, grant_id);
}

Result<void> plugin_reveal_path(std::string plugin_id, std::string path) {
  auto found = guarded("asset reveal", [&] { return reveal_path(registry_path(), plugin_id, path); });
  if (!found) return std::unexpected(found.error());
  return open_app::reveal_in_file_manager(text::from_utf8_lossy(found->string()));
}

}  // namespace quilm::plugins::assets
