/*
 * Puts a permission gate in front of the usage and limits services and hands the admitted calls
 * on. The usage commands share one gate, require_usage_read, which also asks for a rescan on
 * behalf of the remembered event sink. Refresh and full rescan meet in scan, where they wait for
 * the same scan lock. Full rescans and price downloads each have a process-wide cooldown, checked
 * after the gate so that a refused plugin cannot use it up. Database queries and downloads run on
 * the blocking pool, and exceptions from them come back as error results.
 */
#include "plugins/usage.h"

#include <fmt/format.h>

#include <exception>

#include "core/http.h"
#include "core/text.h"
#include "plugins/host.h"
#include "usage/consent.h"
#include "usage/schedule.h"

namespace quilm::plugin_usage {

namespace {

// One instance for the whole process, so a full rescan by one plugin also holds back the others.
// The price cooldown is separate.
Cooldown& rescan_cooldown() {
  static Cooldown c;
  return c;
}

Cooldown& price_cooldown() {
  static Cooldown c;
  return c;
}

usage_stats::Events remembered_events() {
  return usage_stats::schedule().remembered().value_or(usage_stats::Events{});
}

}  // namespace

std::optional<std::chrono::nanoseconds> cooldown_check(Cooldown& c, std::chrono::nanoseconds length,
                                                       Instant now) {
  std::lock_guard lk(c.mu);
  if (c.last) {
    // Concurrent callers may read the clock before they get the mutex, so `now` can lie before
    // `last`; that counts as no time passed. With a length of 60 s and 15 s elapsed the answer is
    // 45 s, and at exactly 60 s the call is admitted. A refusal leaves `last` alone, so retrying
    // does not prolong the wait.
    const auto elapsed = now > *c.last ? now - *c.last : std::chrono::nanoseconds::zero();
    if (elapsed < length) return length - elapsed;
  }
  c.last = now;
  return std::nullopt;
}

std::string rescan_refusal(std::chrono::nanoseconds left) {
  // The cast drops fractions: 45.9 s reads as 45, and 0.4 s would read as 0 without the lower
  // bound of 1.
  const auto secs = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count());
  return fmt::format("a full rescan ran moments ago; try again in {}s", secs);
}

Result<void> require_usage_read(std::string_view plugin_id) {
  // The permission comes first, so a plugin without it triggers no rescan request.
  QTRY_VOID(plugin_host::require_permission(plugin_id, "usage.read"));
  usage_stats::request_rescan(remembered_events());
  return {};
}

Result<usage_stats::PriceInfo> download_prices(const std::string& url, const std::filesystem::path& cache) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(90);
  o.max_body_bytes = kPriceListCap;
  const http::Client client(o);
  auto target = http::parse_url_parts(url);
  if (!target) return fail(fmt::format("download price table: {}", target.error()));
  http::Request req;
  req.target = *target;
  auto resp = client.fetch(req);
  if (!resp) {
    if (resp.error().kind == http::Error::Kind::body_too_large)
      return fail("price table exceeds the 32MB limit");
    return fail(fmt::format("download price table: {}", resp.error().text));
  }
  if (resp->status >= 400)
    return fail(
        fmt::format("download price table: HTTP {} {}", resp->status, http::reason_phrase(resp->status)));
  // Only this call receives the cache path, so a failed request or an error status leaves the
  // cache untouched.
  return usage_stats::pricing::apply_download(resp->body, cache);
}

runtime::Task<Result<usage_stats::QueryResponse>> plugin_usage_query(std::string plugin_id,
                                                                     usage_stats::QueryRequest query) {
  if (auto gate = require_usage_read(plugin_id); !gate) co_return std::unexpected(gate.error());
  auto q = usage_stats::validate_query(query);
  if (!q) co_return std::unexpected(q.error());
  Result<usage_stats::QueryResponse> resp;
  try {
    // The job carries its own copy of the validated query, as it runs on another thread.
    auto job = [q = *q] { return usage_stats::query_task(usage_stats::db_path(), q); };
    resp = co_await runtime::on_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("usage query task: ") + e.what());
  }
  if (!resp) co_return resp;
  // The stored scan time reaches the schedule before a background scan is considered, and
  // `scanning` is read last so that it can reflect a scan started by this very call.
  if (resp->scannedAt) usage_stats::schedule().raise_last_scan(*resp->scannedAt);
  usage_stats::maybe_start_background_scan();
  resp->scanning = usage_stats::scanning();
  co_return resp;
}

runtime::Task<Result<std::vector<usage_stats::SourceStatus>>> plugin_usage_sources(std::string plugin_id) {
  if (auto gate = require_usage_read(plugin_id); !gate) co_return std::unexpected(gate.error());
  co_return co_await usage_stats::sources_on_blocking_pool();
}

namespace {

runtime::Task<Result<usage_stats::ScanSummary>> scan(bool full) {
  auto app = remembered_events();
  usage_stats::remember_app_handle(app);
  // Waits for the scan lock, then moves the guard into the task, so the scan itself owns the lock.
  auto guard = co_await usage_stats::lock_scan();
  std::optional<usage_stats::Events> events;
  if (app) events = app;
  auto task = usage_stats::background_scan_and_notify(std::move(events), std::move(guard), full);
  co_return co_await std::move(task);
}

}  // namespace

runtime::Task<Result<usage_stats::ScanSummary>> plugin_usage_refresh(std::string plugin_id) {
  if (auto gate = require_usage_read(plugin_id); !gate) co_return std::unexpected(gate.error());
  co_return co_await scan(false);
}

runtime::Task<Result<usage_stats::ScanSummary>> plugin_usage_rescan(std::string plugin_id) {
  if (auto gate = require_usage_read(plugin_id); !gate) co_return std::unexpected(gate.error());
  // The cooldown starts before the wait for the scan lock, so a rescan that is still queued
  // already holds back the next one.
  if (auto left = cooldown_check(rescan_cooldown(), kRescanCooldown, std::chrono::steady_clock::now()))
    co_return fail(rescan_refusal(*left));
  co_return co_await scan(true);
}

runtime::Task<Result<usage_stats::PriceInfo>> plugin_usage_prices(std::string plugin_id) {
  if (auto gate = require_usage_read(plugin_id); !gate) co_return std::unexpected(gate.error());
  co_return co_await usage_stats::prices_on_blocking_pool();
}

runtime::Task<Result<usage_stats::PriceInfo>> update_prices(PriceUpdate how) {
  // A value means refused. Unlike a rescan, this answers with the current prices instead of an
  // error. `how.cooldown` is dereferenced unchecked and must be set.
  if (cooldown_check(*how.cooldown, kPriceCooldown, how.now))
    co_return co_await usage_stats::prices_on_blocking_pool();
  try {
    auto job = [url = std::move(how.url), cache = std::move(how.cache)] {
      return download_prices(url, cache);
    };
    co_return co_await runtime::on_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("price update task: ") + e.what());
  }
}

runtime::Task<Result<usage_stats::PriceInfo>> plugin_usage_update_prices(std::string plugin_id) {
  if (auto gate = require_usage_read(plugin_id); !gate) co_return std::unexpected(gate.error());
  auto task = update_prices(PriceUpdate{.url = std::string(kPriceListUrl),
                                        .cache = usage_stats::pricing::cache_path(),
                                        .cooldown = &price_cooldown(),
                                        .now = std::chrono::steady_clock::now()});
  co_return co_await std::move(task);
}

runtime::Task<Result<usage_limits::LimitsResponse>> plugin_limits_get(
    std::string plugin_id, std::optional<std::vector<std::string>> providers, std::optional<bool> refresh) {
  // Limits have their own permission and do not ask for a usage rescan. Provider names and consent
  // are both checked before anything is fetched.
  if (auto gate = plugin_host::require_permission(plugin_id, "limits.read"); !gate)
    co_return std::unexpected(gate.error());
  // Names are compared trimmed: " codex " is codex.
  if (providers)
    for (auto& name : *providers) name = std::string(text::trim(name));
  auto list = usage_limits::parse_providers(providers);
  if (!list) co_return std::unexpected(list.error());
  if (auto consent = usage_limits::require_consent(); !consent) co_return std::unexpected(consent.error());
  auto task = usage_limits::fetch_limits(std::move(*list), refresh.value_or(false));
  co_return co_await std::move(task);
}

}  // namespace quilm::plugin_usage
