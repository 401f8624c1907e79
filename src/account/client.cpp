/*
 * Sends requests to the developer platform, decodes the reply envelope and appends to the account
 * debug log. A request first reads and checks the platform address from the settings, so a missing
 * or refused address ends it before a client is made. GET and POST then go out through a fresh
 * client, and a reply of any HTTP status counts as success here, because failure is judged later
 * from the envelope. Nothing is held in memory between calls: the settings are read again for each
 * request and the log is opened again for each line.
 */
#include "account/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>

#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::account {

namespace {

// The host of an "scheme://host[:port][/…]" URL, without brackets.
std::string_view url_host(std::string_view url) {
  const size_t p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  // The cut at the path, query or fragment must come before the search for '@', or an '@' inside
  // the path would be taken for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal contains colons, so it is read up to its bracket: "[::1]:8080" gives "::1".
  // Without a closing bracket there is no host.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

Result<std::string> check_platform_url(std::string_view value) {
  std::string url(text::trim(value));
  while (url.ends_with('/')) url.pop_back();
  if (url.empty()) return fail(std::string(kNoPlatformUrl));
  const std::string lower = text::ascii_lower(url);
  const std::string_view host = url_host(url);
  const bool ok = !host.empty() && (lower.starts_with("https://") ||
                                    (lower.starts_with("http://") && http::is_loopback_host(host)));
  if (!ok) return fail("Orvane开发平台地址无效：devPlatformUrl 须为 https 地址（本机地址除外）");
  return url;
}

Result<std::string> platform_base_url() {
  // Settings that cannot be loaded, a missing entry and an entry that is not a string all give the
  // same "not configured" error.
  auto s = settings::load_settings();
  if (!s) return fail(std::string(kNoPlatformUrl));
  auto it = s->extra.find("devPlatformUrl");
  if (it == s->extra.end() || !it->is_string()) return fail(std::string(kNoPlatformUrl));
  return check_platform_url(it->get_ref<const std::string&>());
}

http::Client http_client() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(25);
  o.user_agent = "";  // curl then sends no User-Agent at all
  o.proxy = "";       // the platform is always reached directly
  return http::Client(std::move(o));
}

Result<http::Response> get_response(std::string_view path, std::string_view token) {
  // The address is resolved before the token is put into a request, so a configuration error
  // returns without any header being built.
  const std::string base = QTRY(platform_base_url());
  http::Request req;
  req.url = base + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  auto r = http_client().send(req);
  if (!r) return fail("无法连接Orvane开发平台: " + r.error());
  return r;
}

Result<std::string> get_json(std::string_view path, std::string_view token) {
  // The status is dropped, so a caller of this form can tell failure only from the envelope in the
  // body.
  http::Response r = QTRY(get_response(path, token));
  return std::move(r.body);
}

namespace {

Result<std::string> post_with(std::string_view path, const Json& body,
                              std::optional<std::string_view> token) {
  const std::string base = QTRY(platform_base_url());
  http::Headers headers;
  // Only nullopt leaves the header out; an empty token that is present still sends "Bearer " with
  // nothing after it.
  if (token) headers.emplace_back("Authorization", "Bearer " + std::string(*token));
  auto r =
      http_client().post(base + std::string(path), json::dump(body), "application/json", std::move(headers));
  if (!r) return fail("无法连接Orvane开发平台: " + r.error());
  return std::move(r->body);
}

}  // namespace

Result<std::string> post_json(std::string_view path, const Json& body) {
  return post_with(path, body, std::nullopt);
}

Result<std::string> post_json_with_token(std::string_view path, const Json& body, std::string_view token) {
  return post_with(path, body, token);
}

Result<Envelope> parse_envelope(std::string_view body) {
  Json doc = QTRY(json::parse(body));
  if (!doc.is_object()) return fail(json::err::invalid_type(doc, "struct Envelope"));
  Envelope e;
  auto code = doc.find("code");
  if (code == doc.end()) return fail(json::err::missing_field("code"));
  // The JSON library keeps non-negative integers as unsigned, so a value such as
  // 9223372036854775808 has to be refused here before the read as int64_t. Fractions and numeric
  // strings are refused as well.
  if (code->is_number_integer() &&
      !(code->is_number_unsigned() && code->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
    e.code = code->get<int64_t>();
  else
    return fail(json::err::invalid_type(*code, "i64"));
  // A null message counts as absent, while an empty string is kept, so envelope_failure can tell
  // the two apart.
  if (auto m = doc.find("message"); m != doc.end() && !m->is_null()) {
    if (!m->is_string()) return fail(json::err::invalid_type(*m, "a string"));
    e.message = m->get<std::string>();
  }
  if (auto d = doc.find("data"); d != doc.end() && !d->is_null()) e.data = std::move(*d);
  return e;
}

std::string envelope_failure(const Envelope& e) { return e.message ? *e.message : std::string("请求失败"); }

Result<bool> lenient_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The match is exact: "tRUE", " true" and "yes" are all false, not errors.
    return s == "true" || s == "True" || s == "TRUE" || s == "1";
  }
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      // An unsigned value above the int64_t maximum is false even though it is not zero.
      return u != 0 && u <= uint64_t(std::numeric_limits<int64_t>::max());
    }
    return v.get<int64_t>() != 0;
  }
  // Only floating-point numbers get this far, so 1.0 is false while the integer 1 is true.
  if (v.is_number()) return false;
  return fail("无法解析为布尔值: " + json::dump(v));
}

std::string debug_log_path() {
  std::filesystem::path dir;
  // A relative value is ignored, since it would make the log's place depend on the working
  // directory.
  if (auto x = env::get("XDG_RUNTIME_DIR"); x && !x->empty() && x->starts_with('/'))
    dir = *x;
  else
    dir = paths::app_home() / "logs";
  return (dir / "norv-debug.log").string();
}

void debug_log(std::string_view line) {
  const std::filesystem::path path = debug_log_path();
  std::error_code ec;
  // The mode is narrowed to the owner only when the directory is created here; an existing one
  // keeps its permissions.
  if (!std::filesystem::exists(path.parent_path(), ec)) {
    quilm::fs::create_dirs(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
  }
  // No-follow: a link planted at the log's place is refused rather than written through.
  auto fd = fs::open_nofollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return;
  struct stat st {};
  // The type is checked on the open descriptor rather than on the path, so the file examined is
  // the one written to.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // One write per line, so concurrent appends never interleave within a line.
  const std::string out = fmt::format("{}.{:03}  {}\n", stamp, ms, line);
  [[maybe_unused]] ssize_t n = ::write(fd->get(), out.data(), out.size());
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Steps by whole code points, so a multi-byte character is never cut in half; a text shorter
  // than n comes back whole.
  for (size_t k = 0; k < n && i < s.size(); ++k) text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

std::string last_chars(std::string_view s, size_t n) {
  const size_t total = text::count_code_points(s);
  if (total <= n) return std::string(s);
  size_t i = 0;
  // Skips the leading total - n code points: for "abcdef" and n = 2 it skips four and returns
  // "ef".
  for (size_t k = 0; k < total - n; ++k) text::next_code_point(s, i);
  return std::string(s.substr(i));
}

}  // namespace quilm::account
