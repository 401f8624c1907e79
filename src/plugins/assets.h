// Which local files a plugin may show through the asset scheme: its own package ("assets:bundle"),
// its document folder ("plugin.storage") and folders the user granted it ("assets:directory",
// recorded in plugins.json). Also the reader the scheme uses for those files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "plugins/records.h"

namespace quilm::plugins::assets {

inline constexpr std::size_t kMaxGrantsPerPlugin = 16;
inline constexpr std::uint64_t kMaxLocalAssetBytes = 64u << 20;

struct AssetKind {
  enum class Type { bundle, doc, dir, remote };
  Type type = Type::bundle;
  std::string relative_path;  // bundle, doc, dir
  std::string grant_id;       // dir
  std::string url;            // remote
};

// Each answers one status of the scheme.
enum class AssetError {
  bad_request,
  forbidden,
  not_found,
  too_large,
  bad_gateway,
  gateway_timeout,
  internal
};
int status_of(AssetError e);

struct AssetPayload {
  std::string body;
  std::string content_type;
  bool bundle = false;
};

template <class T>
using AssetResult = std::expected<T, AssetError>;

// The registry of an installed plugin that is enabled and not quarantined: "{}: plugin is not
// installed", "{}: plugin is disabled or quarantined".
Result<PluginsState> require_assets_plugin(const std::filesystem::path& registry, std::string_view plugin_id);
Result<void> require_permission(const PluginsState& state, std::string_view plugin_id,
                                std::string_view permission);

// Absolute, no "..", every name valid UTF-8 and a portable name.
Result<void> check_absolute_path(const std::filesystem::path& path);

// A folder a plugin may never be granted: a root, the home folder and its ancestors, the folders
// holding keys and credentials (~/.ssh, ~/.aws, ~/.gnupg), the default application home and the
// application home in use wherever it lies, everything inside them and every ancestor of them.
bool is_sensitive_dir(const std::filesystem::path& canonical);

struct AssetFileGrant {
  std::string grant_id;
  std::string path;
  std::string relative_path;
};
QUILM_JSON_RECORD(AssetFileGrant);

Result<AssetDirectoryGrant> grant_directory(const std::filesystem::path& registry, std::string_view plugin_id,
                                            const std::filesystem::path& path);
Result<AssetFileGrant> grant_file(const std::filesystem::path& registry, std::string_view plugin_id,
                                  const std::filesystem::path& path);
Result<std::vector<AssetDirectoryGrant>> list_directories(const std::filesystem::path& registry,
                                                          std::string_view plugin_id);
Result<void> revoke_directory(const std::filesystem::path& registry, std::string_view plugin_id,
                              std::string_view grant_id);
// The canonical path when it lies inside the plugin's document folder or one of its grants.
Result<std::filesystem::path> reveal_path(const std::filesystem::path& registry, std::string_view plugin_id,
                                          const std::filesystem::path& path);
std::string outside_error(std::string_view plugin_id);

// The folder a local kind reads from.
AssetResult<std::filesystem::path> resolve_asset_root(const std::filesystem::path& registry,
                                                      const std::filesystem::path& plugins_folder,
                                                      std::string_view plugin_id, const AssetKind& kind);
// A regular file of at most 64 MiB below the kind's root; the root is resolved again after the
// read, so a revoke that lands meanwhile refuses it. Blocking.
AssetResult<AssetPayload> read_local_asset(const std::filesystem::path& registry,
                                           const std::filesystem::path& plugins_folder,
                                           std::string_view plugin_id, const AssetKind& kind);

// The commands, on this installation's registry.
Result<AssetDirectoryGrant> plugin_asset_grant_directory(std::string plugin_id, std::string path);
Result<AssetFileGrant> plugin_asset_grant_file(std::string plugin_id, std::string path);
Result<std::vector<AssetDirectoryGrant>> plugin_asset_list_directories(std::string plugin_id);
Result<void> plugin_asset_revoke_directory(std::string plugin_id, std::string grant_id);
// Shows the path in the file manager through `reveal` (the workspace's reveal in the application).
Result<void> plugin_reveal_path(std::string plugin_id, std::string path);

}  // namespace quilm::plugins::assets
