#include "web/gate.h"

#include <arpa/inet.h>

#include "core/constant_time.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "settings/pairing_key.h"
#include "settings/settings.h"

namespace quilm::web {
namespace {

constexpr int64_t kRefreshAfterMs = 59'999;
constexpr size_t kChecksPerMinute = 10;
constexpr int kRefusalsBeforeRotation = 5;

constexpr std::string_view kNoDevice = "浏览器没有拿到设备标识，请重新打开链接";
constexpr std::string_view kRetry = "无法读取本机设置，请重试";
constexpr std::string_view kWrongKey = "密钥不正确";

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool loopback_peer(const Peer& peer) {
  if (peer.ip == "::1") return true;
  in_addr a{};
  if (::inet_pton(AF_INET, peer.ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// A device id as the gate makes them: a version-4 UUID in lower-case hyphenated form.
bool is_device_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using Device = std::optional<db::WebDevice>;

Device lookup_device(const std::shared_ptr<db::Db>& db, const std::string& id) {
  if (!db) return std::nullopt;
  auto r = db->get_web_device(id);
  return r ? std::move(*r) : std::nullopt;  // a database error counts as no device
}

void refresh_device(const std::shared_ptr<db::Db>& db, const db::WebDevice& d, int64_t now) {
  // At most about one write a minute per device, although the gate runs on every request.
  if (db && now - d.last_seen_at > kRefreshAfterMs) (void)db->insert_web_device(d.id, "", now);
}

// The presented device as stored now (a revoked or unapproved one counts at its very next request),
// seen at `now` when due: read and refresh in one piece of blocking work.
Device see_device(const std::shared_ptr<db::Db>& db, const std::string& id, int64_t now) {
  Device d = lookup_device(db, id);
  if (d) refresh_device(db, *d, now);
  return d;
}

enum class Redeem { accepted, refused, error };

// The key check behind the pairing form, throttled process-wide: at most ten checks a minute, and
// five refusals of one key replace it. Runs on the blocking pool.
Redeem redeem_throttled(WebAccessSlots& slots, const std::string& key) {
  PairingThrottle& t = slots.pairing;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(slots.clock.steady().time_since_epoch()).count();
  {
    std::lock_guard lk(t.mu);
    while (!t.checked_at.empty() && now - t.checked_at.front() >= 60'000) t.checked_at.pop_front();
    if (t.checked_at.size() >= kChecksPerMinute) return Redeem::refused;  // not even looked at
    t.checked_at.push_back(now);
  }
  auto broadcast = settings_changed_sender(slots);
  auto r = settings::redeem_pairing_key(key, broadcast);
  if (!r) return Redeem::error;
  std::lock_guard lk(t.mu);
  if (*r) {
    t.refusals = 0;
    t.key_seen.reset();
    return Redeem::accepted;
  }
  auto stored = settings::load_settings();
  std::optional<std::string> current = stored ? stored->webAuthKey : std::nullopt;
  if (current != t.key_seen) {  // a new key since the last refusal: its count starts again
    t.key_seen = current;
    t.refusals = 0;
  }
  if (++t.refusals >= kRefusalsBeforeRotation) {
    if (auto rot = settings::rotate_pairing_key(broadcast); !rot)
      log::line("web", fmt::format("pairing: replacing the key after refusals failed: {}", rot.error()));
    t.refusals = 0;
    t.key_seen.reset();
  }
  return Redeem::refused;
}

}  // namespace

bool is_relayed_loopback(const Headers& headers, const Peer& peer) {
  auto via = find_header(headers, "x-quilm-via");
  return via && *via == "relay" && loopback_peer(peer);
}

std::optional<std::string> read_device_cookie(const Headers& headers) {
  auto value = find_header(headers, "cookie");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const size_t semi = rest.find(';');
    std::string_view piece = text::trim_ascii(rest.substr(0, semi));
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == kDeviceCookie && eq + 1 < piece.size())
      return std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    rest = rest.substr(semi + 1);
  }
}

std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  // The raw name is compared; only the value is decoded.
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    auto decoded = parse_form(std::string("v=") + std::string(pair.substr(eq + 1)));
    return decoded.empty() ? std::string() : decoded.front().second;
  }
  return std::nullopt;
}

std::string user_agent_header(const Headers& headers) {
  auto ua = find_header(headers, "user-agent");
  if (!ua || !visible_ascii(*ua)) return "";
  return std::string(ua->substr(0, 200));
}

bool token_ok(const Headers& headers, const Peer& peer, std::string_view given, std::string_view token) {
  return is_relayed_loopback(headers, peer) || equal_constant_time(given, token);
}

runtime::Task<Verdict> authorize_request(WebAccessSlots& slots, const Headers& headers, const Peer& peer) {
  const bool relayed = is_relayed_loopback(headers, peer);
  const int64_t now = slots.clock.wall_ms();
  std::shared_ptr<db::Db> db = slots.services ? slots.services->db : nullptr;
  Device device;
  if (auto id = read_device_cookie(headers)) device = co_await runtime::on_blocking(see_device, db, *id, now);
  Verdict v;
  if (relayed) {
    if (!device) {
      // An id of our own form that has no row keeps its cookie: a browser sends its own requests
      // (the icon, prefetches) beside the page, and a new id for each of them would replace the id
      // the user is pairing under, so that the key is spent on an id the browser no longer holds.
      auto presented = read_device_cookie(headers);
      const std::string id = presented && is_device_id(*presented) ? *presented : ids::uuid_v4();
      v.page = html_response(unlock_page_body(std::nullopt), id, true);
      co_return v;
    }
    if (!device->approved_at) {
      v.page = html_response(waiting_page_body(), device->id, false);
      co_return v;
    }
  }
  v.pass = true;
  if (device) v.device_id = device->id;
  co_return v;
}

Response unlock_get() {
  Response r;
  r.status = 303;
  r.headers.emplace_back("location", "/");
  return r;
}

runtime::Task<Response> unlock_post(WebAccessSlots& slots, Request request) {
  auto id = read_device_cookie(request.headers);
  if (!id) co_return html_response(unlock_page_body(kNoDevice), "", false);
  std::string key = form_field(request.body, "key").value_or("");
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto redeem = [&slots, &key] { return redeem_throttled(slots, key); };
  const Redeem outcome = co_await runtime::on_blocking(redeem);
  if (outcome == Redeem::error) co_return html_response(unlock_page_body(kRetry), *id, false);
  if (outcome == Redeem::refused) co_return html_response(unlock_page_body(kWrongKey), *id, false);
  std::shared_ptr<db::Db> db = slots.services ? slots.services->db : nullptr;
  const std::string ua = user_agent_header(request.headers);
  const int64_t now = slots.clock.wall_ms();
  auto record = [&db, &id, &ua, now]() -> Result<void> {
    if (!db) return fail("no database");
    return db->insert_web_device(*id, ua, now);
  };
  if (auto r = co_await runtime::on_blocking(record); !r) {
    // The key is used up, but a browser told to wait would wait for an approval that cannot come.
    log::line("web", fmt::format("pairing: recording the device failed: {}", r.error()));
    co_return html_response(unlock_page_body(kRetry), *id, false);
  }
  emit_devices_changed(slots);
  co_return html_response(waiting_page_body(), *id, false);
}

}  // namespace quilm::web
