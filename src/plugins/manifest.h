// Plugin manifests, the id and version grammars, safe artwork paths and the permission catalogue.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "plugins/records.h"

namespace quilm::plugins {

// One regular file of a package folder: its path relative to the folder and its size.
struct PackageFile {
  std::filesystem::path relative;
  std::uint64_t size = 0;
};

// 2 to 64 bytes of dot-separated segments, each [a-z0-9][a-z0-9-]*. The id names the plugin's
// folder, so this rule is also what keeps it one safe path component.
Result<void> is_valid_id(std::string_view id);

// "manifest.json" or else "quilm.plugin.json", when it is a regular file (a link is not followed).
std::optional<std::filesystem::path> find_manifest_file(const std::filesystem::path& folder);

// Reads and validates the manifest of a package before anything of it is copied.
Result<PluginManifest> load_manifest(const std::filesystem::path& folder,
                                     const std::vector<PackageFile>& files);

// The trimmed text when it is a safe artwork reference: an https URL or a relative path inside the
// package, naming an image by its extension; none otherwise.
std::optional<std::string> is_safe_artwork_path(std::string_view text);

}  // namespace quilm::plugins

namespace quilm::plugins::manifest {

using Version = std::array<std::uint64_t, 3>;
// Exactly three "."-separated unsigned decimal numbers (one leading "+" allowed), untrimmed.
std::optional<Version> parse_version(std::string_view text);

inline constexpr std::string_view kAppVersion = "1.3.23";
inline constexpr std::uint64_t kMaxPackageFile = 16u << 20;

// The permission document compiled into the program: the known permission names and the examples
// every implementation of the grant rules is held to.
const Json& permission_document();
// The document's "knownPermissions", in order.
const std::vector<std::string>& known_permissions_list();
bool is_known_permission(std::string_view name);

// "exec:" grants name one bare program: ASCII letters, digits, ".", "_", "-" (not "." or "..").
bool is_bare_program_name(std::string_view name);

}  // namespace quilm::plugins::manifest
