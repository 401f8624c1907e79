/*
 * Ties the members of the plugin records to their JSON keys, with one table for each record the
 * header declares. Snake_case members get camelCase keys, so last_error is stored as lastError. A
 * row marked `defaulted` may be missing from the text being read.
 */
#include "plugins/records.h"

#include "core/record.h"

namespace quilm::plugins {

// These keys are kept on disk under the plugin's id in plugins.json: renaming one cuts registries
// already written off from that member.
QUILM_JSON_DEFINE(PluginRecord) = {
    {"version", &R::version},          {"enabled", &R::enabled},         {"source", &R::source},
    {"permissions", &R::permissions},  {"quarantined", &R::quarantined}, {"lastError", &R::last_error},
    {"installedAt", &R::installed_at},
};

QUILM_JSON_DEFINE(DocumentStorageSelection) = {
    {"kind", &R::kind},
    {"customPath", &R::custom_path},
};

QUILM_JSON_DEFINE(AssetDirectoryGrant) = {
    {"grantId", &R::grant_id},
    {"path", &R::path},
};

// With all four rows defaulted, a registry holding just {"plugins": {}} still reads.
QUILM_JSON_DEFINE(PluginsState) = {
    {"plugins", &R::plugins, defaulted},
    {"kvTombstones", &R::kv_tombstones, defaulted},
    {"documentStorage", &R::document_storage, defaulted},
    {"assetDirectories", &R::asset_directories, defaulted},
};

QUILM_JSON_DEFINE(PluginManifest) = {
    {"id", &R::id},
    {"name", &R::name},
    {"version", &R::version},
    {"tier", &R::tier},
    {"description", &R::description, defaulted},
    {"author", &R::author, defaulted},
    {"permissions", &R::permissions, defaulted},
    {"minAppVersion", &R::min_app_version},
    {"sdkVersion", &R::sdk_version},
    {"icon", &R::icon},
    {"screenshots", &R::screenshots, defaulted},
};

// Joins the fields of the stored record with those of the manifest; sdkVersion is the one manifest
// key that is not passed on.
QUILM_JSON_DEFINE(PluginInfo) = {
    {"id", &R::id},
    {"name", &R::name},
    {"version", &R::version},
    {"description", &R::description},
    {"author", &R::author},
    {"tier", &R::tier},
    {"source", &R::source},
    {"enabled", &R::enabled},
    {"quarantined", &R::quarantined},
    {"lastError", &R::last_error},
    {"permissions", &R::permissions},
    {"installedAt", &R::installed_at},
    {"minAppVersion", &R::min_app_version},
    {"icon", &R::icon},
    {"screenshots", &R::screenshots},
};

QUILM_JSON_DEFINE(InstallProgress) = {
    {"done", &R::done},
    {"total", &R::total},
    {"finished", &R::finished},
};

QUILM_JSON_DEFINE(PluginWindowBounds) = {
    {"x", &R::x},
    {"y", &R::y},
    {"width", &R::width},
    {"height", &R::height},
};

}  // namespace quilm::plugins
