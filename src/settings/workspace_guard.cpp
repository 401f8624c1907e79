/*
 * Collects the allowed folders from the database and hands them with a client's path to the guard,
 * so a newly granted or removed folder counts at the next call.
 */
#include "settings/workspace_guard.h"

#include "core/files.h"
#include "core/text.h"
#include "settings/db.h"
#include "settings/paths.h"

namespace quilm::files {

namespace stdfs = std::filesystem;

std::vector<stdfs::path> allowed_roots(db::Db& db) {
  std::vector<stdfs::path> out;
  if (auto ws = db.list_workspace_paths())
    for (auto& p : *ws) out.emplace_back(p);
  if (auto granted = db.list_granted_roots())
    for (auto& p : *granted) out.emplace_back(p);
  // Added whatever the two reads gave, so the list always holds this folder.
  out.push_back(paths::pasted_images_dir());
  return out;
}

Result<stdfs::path> resolve_workspace_path(std::string_view text, db::Db& db) {
  if (text::trim(text).empty()) return fail("empty path");  // without reading the tables
  return guard_within(text, allowed_roots(db));
}

}  // namespace quilm::files
