/*
 * Turns a plugin's stored choice of location into a base folder, and the base into the document
 * folder and its lock file. Both lie side by side under plugin-data, so moving or removing the
 * document folder leaves the lock file in place. Nothing here takes the registry lock; a caller
 * that needs the choice to stay put holds it first, then calls lock_documents. The tree check at
 * the end stands apart and serves deletions.
 */
#include "plugins/storage.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "plugins/fsutil.h"
#include "settings/paths.h"

namespace quilm::plugins::storage {

namespace stdfs = std::filesystem;

Result<StorageRoots> storage_roots() {
  StorageRoots roots;
  roots.data = paths::app_home();
  roots.program = QTRY(paths::current_exe_dir());
  return roots;
}

Result<std::pair<std::string, stdfs::path>> resolve_location(const stdfs::path& registry,
                                                             const StorageRoots& roots,
                                                             std::string_view plugin_id) {
  return location_in(QTRY(read_json_file(registry)), roots, plugin_id);
}

Result<std::pair<std::string, stdfs::path>> location_in(const PluginsState& state, const StorageRoots& roots,
                                                        std::string_view plugin_id) {
  auto it = state.document_storage.find(std::string(plugin_id));
  // A plugin that never chose a location has no entry and gets the application home.
  if (it == state.document_storage.end()) return std::pair{std::string("data"), roots.data};
  const auto& sel = it->second;
  if (sel.kind == "data") return std::pair{sel.kind, roots.data};
  if (sel.kind == "program") return std::pair{sel.kind, roots.program};
  if (sel.kind == "custom") {
    // Falling back to another base here would make the plugin's documents seem to have vanished,
    // so the lookup fails instead.
    if (!sel.custom_path) return fail(fmt::format("{}: custom storage path is missing", plugin_id));
    return std::pair{sel.kind, stdfs::path(*sel.custom_path)};
  }
  return fail(fmt::format("unknown storage location: {}", sel.kind));
}

stdfs::path plugin_data_root(const stdfs::path& base, std::string_view plugin_id) {
  // base / "plugin-data" / id, joined as text: the id is one plain name (is_valid_id), so no
  // component needs the parse that each join makes.
  std::string joined = base.native();
  // Base "/srv" and id "notes" give "/srv/plugin-data/notes"; base "/" already ends in a slash and
  // gets no second one.
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += "plugin-data/";
  joined += plugin_id;
  return stdfs::path(std::move(joined));
}

Result<stdfs::path> documents_lock_path(const stdfs::path& base, std::string_view plugin_id) {
  const auto folder = base / "plugin-data";
  std::error_code ec;
  // The folder has to exist before its real path can be resolved.
  quilm::fs::create_dirs(folder, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", folder.string(), fsutil::error_text(ec)));
  // The lock path's text becomes the key of the process-wide claim as it stands, so two spellings
  // of one base, say through a link, must end in the same text here.
  auto canon = fsutil::real_path(folder, ec);
  if (ec) return fail(fmt::format("canonicalize {}: {}", folder.string(), fsutil::error_text(ec)));
  return canon / fmt::format(".{}.documents.lock", plugin_id);
}

Result<StateFileLock> lock_documents(const stdfs::path& base, std::string_view plugin_id) {
  // The path's folder has just been made canonical.
  return open_canonical_lock_file(QTRY(documents_lock_path(base, plugin_id)));
}

Result<void> ensure_no_reparse_points(const stdfs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return {};  // nothing there: nothing to refuse
  std::vector<stdfs::path> stack{folder};
  while (!stack.empty()) {
    const auto path = std::move(stack.back());
    stack.pop_back();
    // An entry removed since its folder was listed is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // lstat reports a link to a folder as a link, so the walk refuses it here and never lists its
    // target.
    if (S_ISLNK(st.st_mode))
      return fail(fmt::format("refusing to delete {}: it is a reparse point", path.string()));
    if (!S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    stdfs::directory_iterator it(path, ec), end;
    if (ec) return fail(fmt::format("list {}: {}", path.string(), fsutil::error_text(ec)));
    for (; it != end; it.increment(ec)) {
      if (ec) return fail(fsutil::error_text(ec));
      stack.push_back(it->path());
    }
    // A failed increment turns the iterator into the end and so leaves the loop; without this test
    // a partly listed folder would count as checked.
    if (ec) return fail(fsutil::error_text(ec));
  }
  return {};
}

}  // namespace quilm::plugins::storage
