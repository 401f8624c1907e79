// The plugin host as the rest of the application sees it: listing, installing from a folder,
// enabling, quarantining and uninstalling plugins, reading their bundle files and artwork, and
// their key-value store. The records are in plugins/records.h, the registry file in
// plugins/registry.h, manifests in plugins/manifest.h and the capability gate in plugins/caps.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "plugins/caps.h"
#include "plugins/exec.h"
#include "plugins/manifest.h"
#include "plugins/records.h"
#include "plugins/registry.h"
#include "settings/fwd.h"

namespace quilm::plugins {

// The listing of one plugin: its record, with name, description and artwork from the manifest when
// one is readable (never validated here).
PluginInfo plugin_info(const std::filesystem::path& plugins_folder, std::string_view id,
                       const PluginRecord& record);

// Every installed plugin, sorted by id; first purges the key-value rows of plugins uninstalled more
// than 30 days (2,592,000 s) before `now_secs` (the wall clock when none is given). plugins.json is
// rewritten only when something was purged.
Result<std::vector<PluginInfo>> list_installed(db::Db& db, const std::filesystem::path& plugins_folder,
                                               const std::filesystem::path& registry,
                                               std::optional<std::uint64_t> now_secs = std::nullopt);

// Disabling also ends the plugin's filed processes.
Result<PluginInfo> set_enabled(const std::filesystem::path& plugins_folder,
                               const std::filesystem::path& registry, std::string_view id, bool enabled);
Result<PluginInfo> quarantine(const std::filesystem::path& plugins_folder,
                              const std::filesystem::path& registry, std::string_view id, std::string error);
// Without deleteData the key-value rows and documents stay behind a tombstone; with it they go too.
Result<void> uninstall(db::Db& db, const std::filesystem::path& plugins_folder,
                       const std::filesystem::path& registry, std::string_view id, bool delete_data);

// ---- installation ----

// The regular files of a package, depth first; links are skipped whatever they point to, and so are
// the folders "node_modules" and ".git".
Result<std::vector<PackageFile>> collect_package_files(const std::filesystem::path& package);
// Copies the listed files, never through a link and never from outside the package folder.
Result<void> copy_package_files(const std::filesystem::path& source, const std::vector<PackageFile>& files,
                                const std::filesystem::path& destination,
                                const std::function<void(std::uint64_t)>& progress);
Result<void> recover_interrupted_install(const std::filesystem::path& staging,
                                         const std::filesystem::path& backup,
                                         const std::filesystem::path& target);
Result<void> remove_dir_if_exists(const std::filesystem::path& folder);

using ProgressSink = std::function<void(const InstallProgress&)>;
// The progress events of one install's copy, for a package of `total` bytes: {0, total} at the
// start, one event each time the bytes copied reach the next threshold (a fiftieth of the total, at
// least one byte, beyond the last event), and the finished event. An empty package reports nothing.
class InstallMeter {
 public:
  InstallMeter(std::uint64_t total, const ProgressSink& sink);
  void start();
  void copied(std::uint64_t bytes);
  void finish();

 private:
  void emit(bool finished);
  const ProgressSink& sink_;
  std::uint64_t total_, step_, done_ = 0, threshold_;
};
// Validates the package, copies it into the plugins folder (reporting bytes copied) and records it
// with `source` ("local" or "marketplace"). A reinstall keeps "enabled" and "installedAt".
Result<PluginInfo> install_package(const std::filesystem::path& plugins_folder,
                                   const std::filesystem::path& registry,
                                   const std::filesystem::path& package, std::string_view source,
                                   const ProgressSink& progress);

// ---- bundle files and artwork ----

// main.js, styles.css or manifest.json of the package, as text (16 MiB at most).
Result<std::string> read_bundle_file(const std::filesystem::path& plugins_folder, std::string_view id,
                                     std::string_view name);
// A safe artwork path of the package as a data URL; it must stay inside the package folder.
Result<std::string> read_artwork(const std::filesystem::path& plugins_folder, std::string_view id,
                                 std::string_view path);

// ---- the key-value store ----

Result<void> require_storage_permission(const std::filesystem::path& registry, std::string_view id);
Result<void> require_active_storage_plugin(const std::filesystem::path& registry, std::string_view id);
Result<Json> storage_get(db::Db& db, const std::filesystem::path& registry, std::string_view id,
                         std::string_view key);
Result<void> storage_set(db::Db& db, const std::filesystem::path& registry, std::string_view id,
                         std::string_view key, const Json& value);
Result<void> storage_delete(db::Db& db, const std::filesystem::path& registry, std::string_view id,
                            std::string_view key);

// ---- the command bodies (the registry and plugins folder of the application home) ----

Result<std::vector<PluginInfo>> plugin_list(db::Db& db);
Result<PluginInfo> plugin_install_from_path(std::string path, const ProgressSink& progress);
Result<PluginInfo> plugin_set_enabled(std::string id, bool enabled);
Result<PluginInfo> plugin_quarantine(std::string id, std::string error);
Result<void> plugin_uninstall(db::Db& db, std::string id, bool delete_data);
Result<std::string> plugin_read_file(std::string id, std::string name);
Result<std::string> plugin_read_artwork(std::string id, std::string path);
Result<Json> plugin_storage_get(db::Db& db, std::string id, std::string key);
Result<void> plugin_storage_set(db::Db& db, std::string id, std::string key, Json value);
Result<void> plugin_storage_delete(db::Db& db, std::string id, std::string key);

}  // namespace quilm::plugins
