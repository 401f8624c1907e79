/*
 * Resolves a requested path to its real location and tests that against resolved root folders; the
 * list of roots is built separately from two database tables and the pasted-images folder.
 */
#include "engine/launch/workspace_guard.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "engine/images.h"
#include "settings/db.h"

namespace quilm::engine::launch {

namespace stdfs = std::filesystem;

Result<stdfs::path> guard_path(std::string_view path, const std::vector<stdfs::path>& roots) {
  std::error_code ec;
  stdfs::path real = stdfs::canonical(stdfs::path(path), ec);
  if (ec) return fail(fmt::format("cannot resolve {}: {}", path, ec.message()));
  for (const auto& root : roots) {
    if (root.empty()) continue;
    stdfs::path real_root = stdfs::canonical(root, ec);
    // Reusing `ec` is fine: canonical clears it on success, so one missing root does not spoil the
    // next.
    if (ec) continue;
    // Answers the resolved form, so the caller works with the location that was tested.
    if (fs::is_within(real_root, real)) return real;
  }
  return fail(fmt::format("path is outside every workspace: {}", path));
}

std::vector<stdfs::path> allowed_roots(db::Db& db) {
  std::vector<stdfs::path> out;
  if (auto ws = db.list_workspace_paths())
    for (auto& p : *ws) out.emplace_back(p);
  if (auto granted = db.list_granted_roots())
    for (auto& p : *granted) out.emplace_back(p);
  out.push_back(images::pasted_images_dir());
  return out;
}

}  // namespace quilm::engine::launch
