// The developer platform's HTTP client: fixed time limits, no proxy, the uniform response envelope,
// and the account debug log.
//
// The platform's origin is the settings extra `devPlatformUrl`: an https origin (plain http only
// for a loopback host). This build ships no built-in origin, so with none set every account
// request fails before anything is sent: a made-up host would receive phone numbers, passwords
// and tokens.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace quilm::account {

inline constexpr std::string_view kNoPlatformUrl = "Orvane开发平台地址未配置：请在设置中填写 devPlatformUrl";

// The platform's origin from the settings, trimmed and without trailing slashes, or the
// configuration error ("…未配置…" when none is set, "…无效…" for a value that is not an https origin
// and not a loopback http one).
Result<std::string> platform_base_url();
// The same check on a given value (`devPlatformUrl` as stored).
Result<std::string> check_platform_url(std::string_view value);

// A new client for one operation: never a proxy, 10 s to connect, 25 s for the whole request, no
// User-Agent.
http::Client http_client();

// GET base + path with the login token as bearer token; the body whatever the status. Errors:
// "无法连接Orvane开发平台: {}" for the transport, or the configuration error.
Result<std::string> get_json(std::string_view path, std::string_view token);
// The same, with the status (the login check reads it).
Result<http::Response> get_response(std::string_view path, std::string_view token);
// POST base + path with a JSON body, no authorization (the SMS code and the two logins).
Result<std::string> post_json(std::string_view path, const Json& body);
// The same with the login token as bearer token (key creation).
Result<std::string> post_json_with_token(std::string_view path, const Json& body, std::string_view token);

// The envelope {code, message, data}: `data` is none when absent or null.
struct Envelope {
  int64_t code = 0;
  std::optional<std::string> message;
  std::optional<Json> data;
};
// Parses the envelope; the error is the parser's message.
Result<Envelope> parse_envelope(std::string_view body);

// The failure text of an envelope whose code is not 0: its message exactly as sent (empty
// included), else "请求失败".
std::string envelope_failure(const Envelope& e);

// The envelope rule: not an envelope of the expected payload -> "平台响应解析失败: {}"; code not 0
// -> the message or "请求失败"; no data -> "平台响应缺少数据"; else the payload read by `read`.
template <class T, class Read>
Result<T> unwrap_envelope(std::string_view body, Read read) {
  auto env = parse_envelope(body);
  if (!env) return fail("平台响应解析失败: " + env.error());
  std::optional<T> payload;
  if (env->data) {
    Result<T> r = read(*env->data);
    if (!r) return fail("平台响应解析失败: " + r.error());
    payload = std::move(*r);
  }
  if (env->code != 0) return fail(envelope_failure(*env));
  if (!payload) return fail("平台响应缺少数据");
  return std::move(*payload);
}

// The gateway's tolerant boolean: true/false; the strings "true", "True", "TRUE", "1"; a non-zero
// integer within i64. Other strings and numbers are false; null, arrays and objects fail with
// "无法解析为布尔值: {}".
Result<bool> lenient_bool(const Json& value);

// Where the debug log lives: $XDG_RUNTIME_DIR (private to the user) when set, else
// <app home>/logs. Never the shared temporary folder, where another user could plant a link.
std::string debug_log_path();
// Appends "<local time with ms>  <line>\n"; never fails the caller.
void debug_log(std::string_view line);

// The first `n` and the last `n` Unicode scalar values of a text.
std::string first_chars(std::string_view s, size_t n);
std::string last_chars(std::string_view s, size_t n);

}  // namespace quilm::account
