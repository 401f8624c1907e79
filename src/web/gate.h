// Who may use the web access server. Direct requests (the LAN, the desktop itself) need no device
// but the routes that touch data need the access token; relayed requests (the relay replays them
// from loopback, marked "x-quilm-via: relay") need an approved device, paired through "/unlock".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "web/http.h"
#include "web/web_access.h"

namespace quilm::web {

inline constexpr std::string_view kDeviceCookie = "quilm_device";

bool is_relayed_loopback(const Headers& headers, const Peer& peer);
std::optional<std::string> read_device_cookie(const Headers& headers);
std::optional<std::string> form_field(std::string_view body, std::string_view name);
std::string user_agent_header(const Headers& headers);

// The pairing page, with one of the fixed messages or none; the waiting page.
std::string unlock_page_body(std::optional<std::string_view> message);
std::string waiting_page_body();
// A page answer: always 403, with the device cookie when asked for and the id is not empty.
Response html_response(std::string_view page, std::string_view device_id, bool set_cookie);

struct Verdict {
  bool pass = false;
  std::string device_id;  // when passed: the known device, or empty
  Response page;          // when not passed
};
runtime::Task<Verdict> authorize_request(WebAccessSlots& slots, const Headers& headers, const Peer& peer);

// The token rule of the routes that touch data: relayed requests pass, direct ones need the token.
bool token_ok(const Headers& headers, const Peer& peer, std::string_view given, std::string_view token);

Response unlock_get();
runtime::Task<Response> unlock_post(WebAccessSlots& slots, Request request);

}  // namespace quilm::web
