// The usage limits of the user's Claude and ChatGPT logins: per provider, an answer from memory, from
// usage-limits-cache.json or from one new request, with a back-off after "too many requests".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime_asio.h"  // runtime::AsyncMutex
#include "core/time.h"
#include "usage/credentials.h"
#include "usage/limits_request.h"

namespace quilm::usage_limits {

struct ProviderLimits {
  std::string id;
  std::string status;
  std::optional<std::string> plan;
  std::vector<LimitWindow> windows;
  std::optional<ExtraUsage> extra;
  std::optional<int64_t> fetchedAt;
  std::optional<int64_t> retryAt;
  std::optional<std::string> error;
  std::string host;
};
QUILM_JSON_RECORD(ProviderLimits);

struct LimitsResponse {
  std::vector<ProviderLimits> providers;
};
QUILM_JSON_RECORD(LimitsResponse);

struct GoodData {
  std::optional<std::string> plan;
  std::vector<LimitWindow> windows;
  std::optional<ExtraUsage> extra;
  int64_t fetchedAt = 0;
};
QUILM_JSON_RECORD(GoodData);

enum class Provider { claude = 0, codex = 1 };
std::string_view provider_id(Provider p);

Result<std::vector<Provider>> parse_providers(const std::optional<std::vector<std::string>>& providers);

struct ProviderSlot {
  runtime::AsyncMutex mutex;
  // Guarded by `mutex`:
  std::optional<int64_t> retryAt;
  uint32_t failures = 0;
  std::optional<GoodData> good;
  bool goodLoaded = false;
  std::optional<ProviderLimits> last;
  int64_t lastAt = 0;
  std::atomic<uint64_t> generation{0};
};

class LimitsState {
 public:
  explicit LimitsState(std::filesystem::path cache_path) : cache_path_(std::move(cache_path)) {}
  ProviderSlot& slot(Provider p) { return slots_[static_cast<int>(p)]; }
  // Takes the disk-cache mutex; callers hold the provider's slot first, never the reverse.
  void load_cached(ProviderSlot& slot, Provider p);
  void persist_good(Provider p, const GoodData& data);
  const std::filesystem::path& cache_path() const { return cache_path_; }

 private:
  void read_once_locked();
  ProviderSlot slots_[2];
  std::filesystem::path cache_path_;
  std::mutex disk_mu_;
  bool disk_read_ = false;
  std::map<std::string, GoodData> disk_;
};

// The process's state, with the cache file in the application home; nothing is read at creation.
LimitsState& shared_state();

// Back-off after a 429/503: 60, 120, 300, then 600 s by consecutive failures, or a longer
// Retry-After capped at one hour.
int64_t backoff(ProviderSlot& slot, int64_t now, std::optional<uint64_t> retry_after_secs);

ProviderLimits provider_limits(Provider p, std::string status, const std::optional<GoodData>& data,
                               std::optional<std::string> plan, std::optional<int64_t> retry_at,
                               std::optional<std::string> error);

struct FetchDeps {
  Transport& transport;
  CredentialReader& reader;
  const Clock& clock;
  Endpoints endpoints;
};

runtime::Task<ProviderLimits> fetch_provider(LimitsState& state, const FetchDeps& deps, Provider p,
                                             bool refresh);
runtime::Task<LimitsResponse> fetch_limits(LimitsState& state, const FetchDeps& deps,
                                           std::vector<Provider> providers, bool refresh);
// The production set: the HTTP transport, the login files, the wall clock, the shared state.
runtime::Task<LimitsResponse> fetch_limits(std::vector<Provider> providers, bool refresh);

}  // namespace quilm::usage_limits
