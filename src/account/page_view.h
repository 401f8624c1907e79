// The start-up page view: once per start, unless analytics is switched off, one beacon to the
// page-view service with screen and window sizes, the interface language and a small visit history
// kept under <app home>/analytics. The service and web-view origins are deployment values; with
// none configured nothing is sent and nothing is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/fwd.h"

namespace quilm::analytics {

inline constexpr std::string_view kSiteId = "5c2e9d40a7f3168be0d4c9a2f61b7e35";
inline constexpr std::string_view kRecordFile = "baidu-tongji.json";

struct Origins {
  std::string service;  // the page-view service, "https://host" (no trailing slash)
  std::string webview;  // the front end's own origin, sent as referer
  bool configured() const { return !service.empty() && !webview.empty(); }
};

struct VisitorRecord {
  std::optional<std::string> hmacCount;
  std::vector<int64_t> visits;  // oldest first, at most 4
  std::optional<int64_t> lastPageview;
};
QUILM_JSON_RECORD(VisitorRecord);

struct Visit {
  std::optional<int64_t> start;  // start of the current visit
  int level = 1;
};

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

std::filesystem::path record_path();
VisitorRecord load_visitor_record(const std::filesystem::path& path);
Result<void> save_visitor_record(const std::filesystem::path& path, const VisitorRecord& r);
Visit record_visit(VisitorRecord& r, int64_t now);

bool is_valid_visitor_id(std::string_view id);
std::optional<std::string> hmaccount_from_cookies(const http::Headers& headers);
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string beacon_url(std::string_view service, const std::optional<std::string>& visitor,
                       const Visit& visit, std::optional<Size> screen, std::optional<Size> window,
                       std::string_view language, int64_t now, uint32_t rnd);
std::string_view user_agent();
// Physical pixels over the scale, each side rounded (halves away from zero); none when a side is 0
// or the scale is not above 0.
std::optional<Size> logical_size(uint64_t width, uint64_t height, double scale);
// "{context}: timeout|connect|transport" from an HTTP client error; never the URL or a header.
std::string error_kind(std::string_view context, http::Error::Kind kind);
std::string language_code(std::string_view setting);

// The whole page view, blocking (no delay): reads the settings, the record, sends, logs failures.
void run_page_view(const Origins& origins, std::optional<Size> screen, std::optional<Size> window);
// Schedules the page view 3 s from now on `timers`, then runs it on the blocking pool with the
// primary monitor and the "main" window of `host`. Nothing is scheduled when `origins` is empty.
void send_page_view(host::Host& host, host::Timers& timers, Origins origins);

}  // namespace quilm::analytics
