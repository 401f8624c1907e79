// The plugin records: the registry file's content, one installed plugin's record, its manifest and
// the listing sent to the front end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quilm::plugins {

// One installed plugin as the registry keeps it. The permissions are those granted at install:
// every check of the host reads them from here, never from the manifest on disk.
struct PluginRecord {
  std::string version;
  bool enabled = true;
  std::string source;  // "local", "marketplace" or "builtin"
  std::vector<std::string> permissions;
  bool quarantined = false;
  std::optional<std::string> last_error;
  std::uint64_t installed_at = 0;  // Unix seconds
  friend bool operator==(const PluginRecord&, const PluginRecord&) = default;
};
QUILM_JSON_RECORD(PluginRecord);

// Where a plugin keeps its documents: "data", "program" or "custom" (with its folder).
struct DocumentStorageSelection {
  std::string kind;
  std::optional<std::string> custom_path;
  friend bool operator==(const DocumentStorageSelection&, const DocumentStorageSelection&) = default;
};
QUILM_JSON_RECORD(DocumentStorageSelection);

struct AssetDirectoryGrant {
  std::string grant_id;
  std::string path;
  friend bool operator==(const AssetDirectoryGrant&, const AssetDirectoryGrant&) = default;
};
QUILM_JSON_RECORD(AssetDirectoryGrant);

// The whole of plugins.json. Every map may be missing on reading; all four are always written.
struct PluginsState {
  std::map<std::string, PluginRecord> plugins;
  // Plugins uninstalled with their key-value data kept: the time of the uninstall (Unix seconds).
  std::map<std::string, std::int64_t> kv_tombstones;
  std::map<std::string, DocumentStorageSelection> document_storage;
  std::map<std::string, std::vector<AssetDirectoryGrant>> asset_directories;
  friend bool operator==(const PluginsState&, const PluginsState&) = default;
};
QUILM_JSON_RECORD(PluginsState);

// A package's manifest.json (or quilm.plugin.json). Keys it does not define are ignored.
struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string tier;  // "declarative" or "js"
  std::string description;
  std::string author;
  std::vector<std::string> permissions;
  std::optional<std::string> min_app_version;
  std::optional<std::string> sdk_version;
  std::optional<std::string> icon;
  std::vector<std::string> screenshots;
};
QUILM_JSON_RECORD(PluginManifest);

// One installed plugin as the front end lists it.
struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string tier;
  std::string source;
  bool enabled = false;
  bool quarantined = false;
  std::optional<std::string> last_error;
  std::vector<std::string> permissions;
  std::uint64_t installed_at = 0;
  std::optional<std::string> min_app_version;
  std::optional<std::string> icon;
  std::vector<std::string> screenshots;
  friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
};
QUILM_JSON_RECORD(PluginInfo);

// The payload of "plugin://install-progress", in bytes of package files.
struct InstallProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};
QUILM_JSON_RECORD(InstallProgress);

// The main window's bounds as plugins see them, in physical pixels; read from an object by key or
// from an array of four numbers.
struct PluginWindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PluginWindowBounds&) const = default;
};
QUILM_JSON_RECORD(PluginWindowBounds);

}  // namespace quilm::plugins
