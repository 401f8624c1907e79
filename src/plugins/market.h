// The plugin market: a public repository of plugins on a code host, read as raw files. The index,
// the detail of each plugin (fetched at most 16 at a time), download counts, the featured list and
// READMEs, each under its own byte cap and cached for an hour; the update check against installed
// plugins; and the artwork rules that keep every URL inside the plugin's repository.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::plugins::market {

struct IndexEntry {
  std::string id, repo, name, description, author;
};
QUILM_JSON_RECORD(IndexEntry);

struct IndexDetail {
  std::string id, version, tier;
  std::optional<std::string> updated_at, min_app_version, sdk_version;
  std::vector<std::string> permissions;
  std::map<std::string, std::string> sha256;
  std::vector<std::string> screenshots;
  std::optional<std::string> icon;
};
QUILM_JSON_RECORD(IndexDetail);

struct MarketPlugin {
  std::string id, repo, name, description, author, tier, version;
  std::optional<std::string> updated_at, min_app_version, sdk_version;
  std::vector<std::string> permissions;
  std::optional<std::uint64_t> downloads;
  std::vector<std::string> screenshots;
  std::optional<std::string> icon;
  // The package digests the install checks against; never written to JSON.
  std::map<std::string, std::string> sha256;
};
QUILM_JSON_RECORD(MarketPlugin);

struct FeaturedRow {
  std::string id;
  std::optional<std::string> tagline, note, image;
};
QUILM_JSON_RECORD(FeaturedRow);

struct FeaturedPlugin {
  std::string id;
  std::optional<std::string> tagline, note, image;
};
QUILM_JSON_RECORD(FeaturedPlugin);

struct PluginUpdate {
  std::string id, current_version, latest_version;
};
QUILM_JSON_RECORD(PluginUpdate);

inline constexpr std::size_t kIndexCap = 1u << 20, kDetailCap = 256u << 10, kCountsCap = 256u << 10,
                             kFeaturedCap = 64u << 10, kReadmeCap = 512u << 10;
inline constexpr std::size_t kMaxFeatured = 8, kReadmeCacheEntries = 64, kMaxParallelDetails = 16;
inline constexpr std::chrono::seconds kFresh{3600};

// GET with a 30 s limit and a byte cap: "GET {}: {}", "GET {}: HTTP {} {}", "GET {}: exceeds the {}
// byte cap".
Result<std::string> http_get_capped(const std::string& url, std::size_t cap,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// "owner/name": two segments of ASCII letters, digits, ".", "_" and "-".
bool is_valid_repo_slug(std::string_view repo);
// <raw base>/<owner>/<name>/HEAD/
std::string raw_repo_url(std::string_view raw_base, std::string_view repo);
// An artwork path of the index as an absolute URL: an https URL as parsed, or a path resolved
// inside the repository's "HEAD/" folder (never above it); none otherwise.
std::optional<std::string> artwork_url(std::string_view raw_base, std::string_view repo,
                                       std::string_view path);
// Trimmed; none when empty or holding a control character.
std::optional<std::string> clean_text(const std::optional<std::string>& text);
std::vector<PluginUpdate> compute_updates(const std::vector<MarketPlugin>& market,
                                          const std::vector<std::pair<std::string, std::string>>& installed);

struct MarketConfig {
  std::string base_url;      // the market repository's raw files, no trailing "/"
  std::string raw_base;      // the code host's raw-file address, no trailing "/"
  std::string release_base;  // the code host serving release assets, no trailing "/"
  // Protocols a release download may use, its redirects included (https: the pins guard the bytes,
  // the transport guards the redirects).
  std::string asset_protocols = "https";
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};
// The addresses, read once at start: the market repository from QUILM_MARKET_BASE_URL (no default),
// the code host's raw files and release assets from QUILM_MARKET_RAW_BASE and
// QUILM_MARKET_RELEASE_BASE (defaults raw.githubusercontent.com and github.com).
MarketConfig default_config();

inline constexpr std::string_view kMarketNotConfigured =
    "the plugin market's address is not configured (QUILM_MARKET_BASE_URL)";

class Market {
 public:
  explicit Market(MarketConfig config) : config_(std::move(config)) {}
  using List = std::shared_ptr<const std::vector<MarketPlugin>>;

  Result<IndexDetail> fetch_detail(std::string_view id);
  Result<List> load_index(bool force);
  Result<std::vector<FeaturedPlugin>> fetch_featured(bool force);
  Result<std::string> fetch_readme(std::string_view id);
  Result<std::vector<PluginUpdate>> check_updates(const std::filesystem::path& registry,
                                                  const std::filesystem::path& plugins_folder);
  std::vector<FeaturedPlugin> parse_featured(const std::vector<FeaturedRow>& rows,
                                             const std::vector<MarketPlugin>& list);
  const MarketConfig& config() const { return config_; }

 private:
  // kMarketNotConfigured while no market repository is named.
  Result<void> require_address() const;
  bool fresh(std::chrono::steady_clock::time_point at) const { return config_.now() - at < kFresh; }
  void readme_cache_put(const std::string& id, std::string text);

  MarketConfig config_;
  std::mutex index_mu_, featured_mu_, readme_mu_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, List>> index_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<FeaturedRow>>> featured_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> readmes_;
};

// ---- for the market install ----

// Non-empty, not "." or "..", only ASCII letters, digits, ".", "_" and "-".
bool is_plain_name(std::string_view text);
// A safe artwork path of a package that names a file inside it (no URL, no "?" or "#").
std::optional<std::string> materializable_artwork_path(std::string_view text);
// The manifest's "icon" when it is such a path.
std::optional<std::string> manifest_icon_path(const Json& manifest);
// Writes downloaded artwork into the package at a path materializable_artwork_path keeps.
Result<void> materialize_artwork(const std::filesystem::path& package, std::string_view path,
                                 std::string_view bytes);

// The process's market on the default addresses.
Market& market();

// The commands. Blocking: the dispatcher runs them on the blocking pool.
Result<std::vector<MarketPlugin>> plugin_fetch_index(bool force);
Result<std::vector<FeaturedPlugin>> plugin_fetch_featured(bool force);
Result<std::string> plugin_fetch_market_readme(std::string id);
Result<std::vector<PluginUpdate>> plugin_check_updates();

}  // namespace quilm::plugins::market
