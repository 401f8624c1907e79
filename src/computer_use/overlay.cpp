#include "computer_use/overlay.h"

#include <fmt/format.h>

#include "core/env.h"
#include "core/http.h"
#include "core/text.h"

namespace quilm::computer_use {
namespace {

// One client for the whole process, created on first use.
const http::Client& overlay_http_client() {
  static const http::Client client([] {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(250);
    o.timeout = std::chrono::milliseconds(250);
    o.follow_redirects = false;
    o.max_body_bytes = 64 << 10;
    o.user_agent = "quilm-computer-use";
    // The overlay listens on the loopback address: no proxy may ever see the bearer token.
    o.proxy = std::string();
    return o;
  }());
  return client;
}

}  // namespace

std::optional<OverlayTarget> overlay_target() {
  auto control = env::get("QUILM_CU_CONTROL");
  if (!control || !text::is_valid_utf8(*control)) return std::nullopt;
  auto token = env::get("QUILM_CU_TOKEN");
  if (!token || !text::is_valid_utf8(*token)) return std::nullopt;
  return OverlayTarget{std::move(*control), std::move(*token)};
}

void post_overlay(const OverlayTarget& target, std::string_view path, const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = target.control + std::string(path);
  req.headers = {{"Authorization", "Bearer " + target.token}, {"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::milliseconds(250);
  (void)overlay_http_client().send(req);  // the outcome is ignored by design, and never logged
}

void post_cursor(int32_t x, int32_t y) {
  if (auto target = overlay_target())
    post_overlay(*target, "/cursor", fmt::format(R"({{"x":{},"y":{}}})", x, y));
}

void post_session(bool active) {
  if (auto target = overlay_target())
    post_overlay(*target, "/session", active ? R"({"active":true})" : R"({"active":false})");
}

}  // namespace quilm::computer_use
