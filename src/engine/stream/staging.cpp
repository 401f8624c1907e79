/*
 * Deletes the private files of runs, either one run's list of paths or the whole staging folders
 * found at start-up. The guard's destructor, release and move assignment all end in
 * remove_staging_paths. Errors are collected in error codes and logged, so one path that cannot be
 * removed does not keep the next from being tried.
 */
#include "engine/stream/staging.h"

#include <system_error>

#include "core/log.h"
#include "settings/paths.h"

namespace quilm::engine {

namespace fs = std::filesystem;

void remove_staging_paths(const std::vector<fs::path>& paths) {
  for (const fs::path& p : paths) {
    std::error_code ec;
    // symlink_status: a link is removed itself, never followed into what it points at.
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) {
      if (ec && ec != std::errc::no_such_file_or_directory)
        log::info("engine", "failed to remove staging path {}: {}", p.string(), ec.message());
      continue;
    }
    if (fs::is_directory(st))
      fs::remove_all(p, ec);
    else
      fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      log::info("engine", "failed to remove staging path {}: {}", p.string(), ec.message());
  }
}

StagingGuard& StagingGuard::operator=(StagingGuard&& o) noexcept {
  if (this != &o) {
    // The paths held so far are removed first; overwriting the list would leave them on disk with
    // no owner.
    release();
    paths_ = std::exchange(o.paths_, {});
  }
  return *this;
}

void StagingGuard::release() {
  if (paths_.empty()) return;
  // The list is emptied before the removal starts, so the destructor finds nothing left after an
  // explicit release.
  remove_staging_paths(std::exchange(paths_, {}));
}

void sweep_staging_dirs(const fs::path& app_home) {
  for (const char* name : kStagingDirs) {
    const fs::path dir = app_home / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    fs::remove_all(dir, ec);
    if (ec) log::info("engine", "failed to sweep staging dir {}: {}", dir.string(), ec.message());
  }
}

void sweep_staging_dirs() { sweep_staging_dirs(paths::app_home()); }

}  // namespace quilm::engine
