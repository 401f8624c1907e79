/*
 * Sends one page-view beacon per scheduled call and keeps a small visitor record on disk between
 * runs. A timer callback reads the screen and window sizes, then hands the network work to the
 * blocking pool. There the record is loaded, a visitor id is requested if none is stored, the
 * visit is counted, the record is saved and the beacon goes out. An id in the beacon's reply
 * replaces the stored one and is saved again. Failures are only logged and never reach the caller,
 * and nothing is sent when the origins are not configured or analytics is switched off.
 */
#include "account/page_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/host/host.h"
#include "platform/host/timers.h"
#include "platform/host/window.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::analytics {

QUILM_JSON_DEFINE(VisitorRecord,                                     //
                  {"hmacCount", &R::hmacCount},                      //
                  {"visits", &R::visits, defaulted | null_default},  //
                  {"lastPageview", &R::lastPageview});

namespace {

constexpr int64_t kForgetAfter = 2'592'000;  // 30 days
constexpr int64_t kNewVisitAfter = 1800;     // 30 minutes
// record_visit needs more than three stored visits to report level 3, so lowering this below four
// would make that level unreachable once the list is trimmed.
constexpr size_t kMaxVisits = 4;

void note(std::string_view text) { log::line("analytics", text); }

http::Client page_view_client() {
  http::ClientOptions o;
  // A redirect is returned as it is, so its 3xx status falls outside the 200 to 299 range and is
  // logged as a failed page view.
  o.follow_redirects = false;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(15);
  o.user_agent = std::string(user_agent());
  return http::Client(std::move(o));
}

}  // namespace

std::filesystem::path record_path() { return paths::app_home() / "analytics" / std::string(kRecordFile); }

bool is_valid_visitor_id(std::string_view id) {
  // The accepted characters leave out ';', ',', '=', spaces and line breaks, so an id can be
  // placed in a Cookie header without ending the value early. The same test is applied to ids from
  // the disk and from replies.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

VisitorRecord load_visitor_record(const std::filesystem::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present and goes
  // through the read and the set-aside below. A missing record is the normal first run and gives
  // an empty one without a log line.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  std::string problem;
  // The read is limited to 1 MiB (1 << 20 bytes). Each branch names its own problem, and only a
  // record that passes all three tests is returned.
  if (auto text = fs::read_file(path, 1 << 20); !text) {
    problem = fmt::format("read {}: {}", path.string(), text.error());
  } else if (auto rec = json::read_text<VisitorRecord>(*text); !rec) {
    problem = fmt::format("parse {}: {}", path.string(), rec.error());
  } else if (rec->hmacCount && !is_valid_visitor_id(*rec->hmacCount)) {
    problem = "invalid analytics visitor id";
  } else {
    return std::move(*rec);
  }
  auto aside = path;
  // The unusable file is renamed rather than deleted, with the current time in milliseconds in its
  // name, which keeps its content for inspection and frees the path for a new record. If the
  // rename fails, an empty record is still returned.
  aside.replace_filename(fmt::format("{}.corrupted-{}", kRecordFile, util::now_ms()));
  std::filesystem::rename(path, aside, ec);
  note(fmt::format("unreadable visitor record ({}); quarantined={}", problem, ec ? "false" : "true"));
  return {};
}

Result<void> save_visitor_record(const std::filesystem::path& path, const VisitorRecord& r) {
  std::error_code ec;
  // The directory has to exist before the file is written, and on a first run it may not.
  quilm::fs::create_dirs(path.parent_path(), ec);
  if (ec) return fail(fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  return settings::write_file_atomic(path, json::write_compact(r));
}

Visit record_visit(VisitorRecord& r, int64_t now) {
  // The first visit has no start time to report, so the beacon leaves out its "lt" value, and the
  // level is 1.
  if (r.visits.empty()) {
    r.visits = {now};
    r.lastPageview = now;
    return {std::nullopt, 1};
  }
  int level = 2;
  while (!r.visits.empty()) {
    // Visits are stored oldest first, so the loop can stop at the first one still within 30 days.
    // The level is judged on what remains before the current visit is added.
    if (now - r.visits.front() <= kForgetAfter) {
      if (r.visits.size() > 3) level = 3;
      break;
    }
    r.visits.erase(r.visits.begin());
  }
  // Page views no more than 1800 seconds apart belong to one visit. With the last one at 10000, a
  // view at 11800 adds nothing and one at 11801 starts a new visit.
  if (now - r.lastPageview.value_or(0) > kNewVisitAfter) r.visits.push_back(now);
  while (r.visits.size() > kMaxVisits) r.visits.erase(r.visits.begin());
  // Updated even when no visit was added, so the 30 minutes run from the latest page view and not
  // from the start of the visit.
  r.lastPageview = now;
  return {r.visits.empty() ? std::nullopt : std::optional(r.visits.back()), level};
}

std::optional<std::string> hmaccount_from_cookies(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Header names have no fixed case, so the name is lowered before it is compared.
    if (text::ascii_lower(name) != "set-cookie") continue;
    std::string_view rest = value;
    // Split at every ';' and ','; the first valid HMACCOUNT piece wins.
    size_t start = 0;
    // The bound includes the size, so an empty last piece is handled like any other. With no
    // separator left, end becomes the size and start moves past it, which ends the loop.
    while (start <= rest.size()) {
      const size_t end = std::min(rest.find_first_of(";,", start), rest.size());
      const std::string_view piece = text::trim(rest.substr(start, end - start));
      if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
        // From "HMACCOUNT=AB12; Path=/" the first piece gives "AB12". A comma inside an Expires
        // date also splits, but its pieces do not carry this name, so it does no harm.
        if (text::ascii_lower(piece.substr(0, eq)) == "hmaccount" &&
            is_valid_visitor_id(piece.substr(eq + 1)))
          return std::string(piece.substr(eq + 1));
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    // Keys are copied without escaping, so they must be plain names, as those in beacon_url are;
    // only values are encoded.
    out += k;
    out += '=';
    // Encoding goes byte by byte, so a space becomes %20 and "中" becomes %E4%B8%AD. The bytes must
    // be unsigned, or those above 0x7F would be formatted as negative numbers.
    for (unsigned char c : v) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
      if (keep)
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string beacon_url(std::string_view service, const std::optional<std::string>& visitor,
                       const Visit& visit, std::optional<Size> screen, std::optional<Size> window,
                       std::string_view language, int64_t now, uint32_t rnd) {
  std::vector<std::pair<std::string, std::string>> q;
  // Values that are not known are left out of the query instead of being sent empty, except the
  // window width, which falls back to "0".
  if (visitor) q.emplace_back("hca", *visitor);
  q.emplace_back("cc", "1");
  q.emplace_back("ck", "1");
  q.emplace_back("cl", "24-bit");
  if (screen) q.emplace_back("ds", fmt::format("{}x{}", screen->width, screen->height));
  if (window) q.emplace_back("vl", std::to_string(window->height));
  q.emplace_back("et", "0");
  q.emplace_back("ja", "0");
  if (!language.empty()) q.emplace_back("ln", std::string(language));
  q.emplace_back("lo", "0");
  if (visit.start) q.emplace_back("lt", std::to_string(*visit.start));
  q.emplace_back("rnd", std::to_string(rnd));
  q.emplace_back("si", std::string(kSiteId));
  q.emplace_back("v", "1.3.2");
  q.emplace_back("lv", std::to_string(visit.level));
  // The second addition keeps the result between 0 and 65534 even for a negative clock: 1700000000
  // gives 22100 and -1 gives 65534.
  q.emplace_back("sn", std::to_string(((now % 65535) + 65535) % 65535));
  q.emplace_back("r", "0");
  q.emplace_back("ww", window ? std::to_string(window->width) : std::string("0"));
  q.emplace_back("tt", "Velamor");
  return fmt::format("{}/hm.gif?{}", service, encode_query(q));
}

std::string_view user_agent() {
  return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QUILM/1.3.23";
}

std::optional<Size> logical_size(uint64_t width, uint64_t height, double scale) {
  // Written as a negated comparison so that a NaN scale is refused along with zero and negative
  // ones.
  if (width == 0 || height == 0 || !(scale > 0)) return std::nullopt;
  auto side = [&](uint64_t v) {
    const double x = std::round(static_cast<double>(v) / scale);
    // Converts physical pixels to logical ones: 2560 at a scale of 1.25 gives 2048. The clamp
    // comes before the cast because converting a double outside the range of uint32_t is
    // undefined.
    return static_cast<uint32_t>(std::clamp(x, 0.0, 4294967295.0));
  };
  return Size{side(width), side(height)};
}

std::string error_kind(std::string_view context, http::Error::Kind kind) {
  // Reduces the failure to one of three words; a kind not tested below is reported as "transport".
  const char* word = "transport";
  if (kind == http::Error::Kind::timed_out)
    word = "timeout";
  else if (kind == http::Error::Kind::connect || kind == http::Error::Kind::resolve)
    word = "connect";
  return fmt::format("{}: {}", context, word);
}

std::string language_code(std::string_view setting) {
  if (setting == "zh") return "zh-cn";
  if (setting == "en") return "en-us";
  if (setting == "ko") return "ko-kr";
  // Other settings pass through in lowercase if they look like a language tag: "pt-BR" gives
  // "pt-br", while "zh_CN" fails on the underscore and falls back to "zh-cn".
  bool ok = setting.size() >= 2 && setting.size() <= 12;
  for (char c : setting)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  return ok ? text::ascii_lower(setting) : std::string("zh-cn");
}

void run_page_view(const Origins& origins, std::optional<Size> screen, std::optional<Size> window) {
  if (!origins.configured()) return;
  auto s = settings::load_settings();
  // An unset switch counts as enabled; settings that cannot be loaded stop the page view.
  if (!s || !s->analyticsEnabled.value_or(true)) return;
  const std::string lang = language_code(s->language);
  const std::filesystem::path path = record_path();
  const http::Client client = page_view_client();
  const std::string referer = origins.webview + "/";

  VisitorRecord rec = load_visitor_record(path);
  // The id request is made only while no id is stored. If it fails, the beacon still goes out,
  // without the id and without the cookie.
  if (!rec.hmacCount) {
    http::Request visitor;
    visitor.url = fmt::format("{}/hm.js?{}", origins.service, kSiteId);
    visitor.headers = {{"Referer", referer}, {"Accept", "*/*"}};
    auto r = client.fetch(visitor);
    if (!r)
      note(error_kind("visitor id request", r.error().kind));
    else
      rec.hmacCount = hmaccount_from_cookies(r->headers);
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const Visit visit = record_visit(rec, now);
  uint32_t rnd = 0;
  ids::random_bytes(&rnd, sizeof rnd);
  // Clears the top bit, so the number stays within 0 to 2147483647.
  rnd &= 0x7fffffffu;
  const std::string url = beacon_url(origins.service, rec.hmacCount, visit, screen, window, lang, now, rnd);
  // Saved before the beacon is sent, so the visit is counted even if that request fails. A failed
  // save is logged and does not hold back the beacon.
  if (auto saved = save_visitor_record(path, rec); !saved) note("visitor record not saved: " + saved.error());

  http::Request beacon;
  beacon.url = url;
  beacon.headers = {{"Referer", referer}, {"Accept", "image/*"}};
  if (rec.hmacCount) beacon.headers.emplace_back("Cookie", "HMACCOUNT=" + *rec.hmacCount);
  std::string error;
  if (auto r = client.fetch(beacon); !r) {
    error = error_kind("page view request", r.error().kind);
  } else {
    // A second save happens only when the reply carries a different id, and it is done whatever
    // the HTTP status.
    if (auto id = hmaccount_from_cookies(r->headers); id && id != rec.hmacCount) {
      rec.hmacCount = std::move(id);
      if (auto saved = save_visitor_record(path, rec); !saved)
        note("visitor record not saved: " + saved.error());
    }
    if (r->status < 200 || r->status > 299)
      error = fmt::format("page view returned HTTP {} {}", r->status, http::reason_phrase(r->status));
  }
  if (!error.empty()) note("page view not sent: " + error);
}

void send_page_view(host::Host& host, host::Timers& timers, Origins origins) {
  if (!origins.configured()) return;
  // The host is captured by reference and must still exist when the timer fires three seconds
  // later; the origins are moved into the callback, so they need no outside owner.
  timers.after(std::chrono::seconds(3), [&host, origins = std::move(origins)] {
    std::optional<Size> screen, window;
    if (auto m = host.primary_monitor()) screen = logical_size(m->width, m->height, m->scale);
    if (auto w = host.get_window("main")) {
      auto size = w->inner_size();
      auto scale = w->scale_factor();
      if (size && scale) window = logical_size(size->width, size->height, *scale);
    }
    // The sizes are copied into the task, so the blocking work does not use the host or its
    // window.
    runtime::post_blocking([origins, screen, window] { run_page_view(origins, screen, window); });
  });
}

}  // namespace quilm::analytics
