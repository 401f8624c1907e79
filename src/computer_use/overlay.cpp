#include "computer_use/overlay.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "core/env.h"

namespace quilm::computer_use {
namespace {

// UTF-8 as the standard defines it: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// One handle for the whole process, so the connection to the overlay server is reused.
struct OverlayClient {
  std::mutex mu;
  CURL* handle = nullptr;
};

OverlayClient& overlay_client() {
  static OverlayClient* client = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* c = new OverlayClient;
    c->handle = curl_easy_init();
    return c;
  }();
  return *client;
}

}  // namespace

std::optional<OverlayTarget> overlay_target() {
  auto control = env::get("QUILM_CU_CONTROL");
  if (!control || !valid_utf8(*control)) return std::nullopt;
  auto token = env::get("QUILM_CU_TOKEN");
  if (!token || !valid_utf8(*token)) return std::nullopt;
  return OverlayTarget{std::move(*control), std::move(*token)};
}

void post_overlay(const OverlayTarget& target, std::string_view path, const std::string& body) {
  OverlayClient& client = overlay_client();
  std::lock_guard lk(client.mu);
  CURL* h = client.handle;
  if (!h) return;
  curl_easy_reset(h);
  std::string url = target.control + std::string(path);
  std::string auth = "Authorization: Bearer " + target.token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 250L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The overlay lives on the loopback address: a proxy from the environment must never see the
  // bearer token, and nothing but HTTP is spoken to it.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_perform(h);  // the outcome is ignored by design
  curl_slist_free_all(headers);
}

void post_cursor(int32_t x, int32_t y) {
  if (auto target = overlay_target()) post_overlay(*target, "/cursor", fmt::format(R"({{"x":{},"y":{}}})", x, y));
}

void post_session(bool active) {
  if (auto target = overlay_target())
    post_overlay(*target, "/session", active ? R"({"active":true})" : R"({"active":false})");
}

}  // namespace quilm::computer_use
