// The usage statistics and subscription limits as plugins reach them: the gates, the cooldowns of
// full rescans and price downloads, the price download, and the hand-over to the usage services.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/task.h"
#include "usage/limits.h"
#include "usage/pricing.h"
#include "usage/query.h"
#include "usage/scanner.h"

namespace quilm::plugin_usage {

using Instant = std::chrono::steady_clock::time_point;

// One process-wide cooldown: the instant the last request was admitted.
struct Cooldown {
  std::mutex mu;
  std::optional<Instant> last;
};
inline constexpr std::chrono::seconds kRescanCooldown{60};
inline constexpr std::chrono::seconds kPriceCooldown{600};
// Admits (and sets the instant to `now`) or answers the time left. The instant is set at
// admission, so a request that then fails still blocks the next one for the whole cooldown.
std::optional<std::chrono::nanoseconds> cooldown_check(Cooldown& c, std::chrono::nanoseconds length,
                                                       Instant now);
// "a full rescan ran moments ago; try again in {}s": whole seconds left, at least 1.
std::string rescan_refusal(std::chrono::nanoseconds left);

// "usage.read", then a request that keeps the background usage watcher alive.
Result<void> require_usage_read(std::string_view plugin_id);

inline constexpr std::size_t kPriceListCap = 32u << 20;
// The public model-price list.
inline constexpr std::string_view kPriceListUrl =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
// Downloads the list (10 s to connect, 90 s in all, at most 32 MiB) and installs it. Blocking.
Result<usage_stats::PriceInfo> download_prices(const std::string& url, const std::filesystem::path& cache);

// The price update after its gate: inside the cooldown the current table's summary, with no request;
// otherwise the download from `url` into `cache`, the cooldown started at admission whatever the
// outcome. The command passes the public list, the usage area's cache, the process-wide cooldown
// and the monotonic clock.
struct PriceUpdate {
  std::string url;
  std::filesystem::path cache;
  Cooldown* cooldown = nullptr;
  Instant now;
};
runtime::Task<Result<usage_stats::PriceInfo>> update_prices(PriceUpdate how);

runtime::Task<Result<usage_stats::QueryResponse>> plugin_usage_query(std::string plugin_id,
                                                                     usage_stats::QueryRequest query);
runtime::Task<Result<std::vector<usage_stats::SourceStatus>>> plugin_usage_sources(std::string plugin_id);
runtime::Task<Result<usage_stats::ScanSummary>> plugin_usage_refresh(std::string plugin_id);
runtime::Task<Result<usage_stats::ScanSummary>> plugin_usage_rescan(std::string plugin_id);
runtime::Task<Result<usage_stats::PriceInfo>> plugin_usage_prices(std::string plugin_id);
runtime::Task<Result<usage_stats::PriceInfo>> plugin_usage_update_prices(std::string plugin_id);
runtime::Task<Result<usage_limits::LimitsResponse>> plugin_limits_get(
    std::string plugin_id, std::optional<std::vector<std::string>> providers, std::optional<bool> refresh);

}  // namespace quilm::plugin_usage
