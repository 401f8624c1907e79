// Installing a plugin from the market: its release assets downloaded and checked against the
// digests the index pins before anything is written, the downloaded manifest compared with the
// index, the icon put into the package, then the ordinary install with source "marketplace".
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "plugins/market.h"
#include "plugins/plugins.h"

namespace quilm::plugins::market {

inline constexpr std::size_t kAssetCap = 16u << 20, kIconCap = 2u << 20;
inline constexpr std::size_t kMaxAssets = 64, kMaxAssetBytes = 64u << 20;
inline constexpr int kMaxAssetRedirects = 5;

// Non-empty, not "." or "..", only ASCII letters, digits, ".", "-" and "_".
bool is_valid_asset_name(std::string_view name);

// The whole install; the download folder ("quilm-market-{id}-{uuid}" in `temp`, made 0700 and
// exclusively) is removed on every outcome. Blocking.
Result<PluginInfo> install_from_marketplace(
    Market& market, const std::filesystem::path& plugins_folder, const std::filesystem::path& registry,
    std::string_view id, const ProgressSink& progress,
    const std::filesystem::path& temp = std::filesystem::temp_directory_path());

}  // namespace quilm::plugins::market
