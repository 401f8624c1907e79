// A plugin's HTTP exchange: every hop is checked against its network grants before anything is
// sent, redirects are followed here rather than by libcurl so that each target is checked, and
// libcurl gets the URL in the parts we checked (never the plugin's text) so it connects to the host
// the grant admitted.
#include <fmt/format.h>

#include <algorithm>

#include "core/record.h"
#include "core/text.h"
#include "plugins/caps.h"

namespace quilm::plugin_caps {

// Runs a plugin's request from its raw arguments to a final answer. The command entry point
// fetches the plugin's permissions, normalises method, URL and headers, and hands over to a loop
// that makes one request per hop. Each pass checks the target, sends it through a shared client
// and asks whether the answer leads elsewhere; if so, the headers, body, method and URL are
// rewritten for the next pass. The deadline is set once, before the first request, and covers the
// whole chain.
QUILM_JSON_DEFINE(PluginHttpResponse) = {{"status", &R::status}, {"body", &R::body}};

namespace {

using Clock = std::chrono::steady_clock;

// The ranges are spelled out so that the result does not depend on the process locale, as
// std::isalnum would.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  // The empty name needs its own test because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

// Visible characters, spaces and tabs, and bytes above 0x7f (obs-text); no other control byte.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// A change of scheme alone makes a new origin, so going from http to https on one host also loses
// the credentials in redirect_headers.
bool same_origin(const http::UrlParts& a, const http::UrlParts& b) {
  return a.scheme == b.scheme && text::ascii_lower(a.host) == text::ascii_lower(b.host) &&
         a.effective_port() == b.effective_port();
}

// The name must be given in lower case: only the stored header's name is lowered before comparing.
void remove_header(http::Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return text::ascii_lower(h.first) == name; });
}

// The grant check sees the host as the parser gave it; a bracketed IPv6 literal can never match a
// grant (grants hold names and IPv4 addresses only), which is what the grammar means.
Result<void> check_target(std::string_view plugin_id, const std::vector<std::string>& permissions,
                          const http::UrlParts& url, bool redirect) {
  if (url.scheme != "http" && url.scheme != "https")
    return fail(redirect ? fmt::format("{}: redirect to unsupported scheme: {}", plugin_id, url.scheme)
                         : fmt::format("{}: url scheme not allowed: {}", plugin_id, url.scheme));
  // An empty user name alone passes, but a password counts as soon as it is present, even an empty
  // one.
  if (redirect && ((url.user && !url.user->empty()) || url.password))
    return fail(fmt::format("{}: redirect target carries credentials", plugin_id));
  if (url.host.empty())
    return fail(redirect ? fmt::format("{}: redirect target has no host", plugin_id)
                         : fmt::format("{}: url has no host", plugin_id));
  // The effective port is tested even when the URL writes none, so a grant limited to certain
  // ports still applies.
  const auto port = url.effective_port();
  if (!network_grant_covers(permissions, url.host, port))
    return fail(redirect ? fmt::format("{}: redirect to {}:{} is not covered by a network grant", plugin_id,
                                       url.host, port)
                         : fmt::format("{}: missing network grant for {}:{}", plugin_id, url.host, port));
  return {};
}

const http::Client& plugin_client() {
  // Built on the first call and then shared; initialisation of a function's static is thread-safe,
  // which matters as requests run on a pool.
  static const http::Client client(no_redirect_client(kPluginHttpLimit, kPluginHttpBodyCap));
  return client;
}

// The client's text, without the URL (it may carry user information).
std::string scrub(std::string text, const http::UrlParts& url) {
  auto erase_all = [&](const std::string& needle) {
    // An empty needle is found at every position and erases nothing, so the loop below would never
    // end.
    if (needle.empty()) return;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
      text.erase(at, needle.size());
  };
  // The whole URL goes first: erasing the user or password beforehand would break it up and this
  // search would no longer find it.
  erase_all(url.to_string());
  if (url.password) erase_all(*url.password);
  if (url.user) erase_all(*url.user);
  return text;
}

}  // namespace

Result<void> check_url_grant(std::string_view plugin_id, const std::vector<std::string>& permissions,
                             const http::UrlParts& url) {
  return check_target(plugin_id, permissions, url, false);
}

Result<void> check_redirect(std::string_view plugin_id, const std::vector<std::string>& permissions,
                            const http::UrlParts& url) {
  return check_target(plugin_id, permissions, url, true);
}

Result<std::string> parse_http_method(std::string_view text) {
  std::string m(text::trim(text));
  // Only ASCII letters change, so " get " becomes "GET"; the error text below shows this
  // normalised form too.
  std::transform(m.begin(), m.end(), m.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  static constexpr std::string_view allowed[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  if (std::find(std::begin(allowed), std::end(allowed), m) == std::end(allowed))
    return fail(fmt::format("method not allowed: {}", m));
  return m;
}

http::Headers build_headers(const std::map<std::string, std::string>& headers) {
  http::Headers out;
  // The map iterates in byte order, so "later" means later in that order: of "X-Id" and "x-id" the
  // lower-case one wins.
  for (const auto& [name, value] : headers) {
    // Skipping comes before the removal, so an invalid entry cannot displace a valid one of the
    // same name.
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    remove_header(out, text::ascii_lower(name));
    out.emplace_back(name, value);
  }
  return out;
}

std::optional<NextHop> next_redirect(int status, const std::optional<std::string>& location,
                                     const http::UrlParts& current, std::string_view method) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  // A redirect status without a usable Location is not an error; the caller returns that response
  // as the final one.
  if (!location || !text::is_valid_utf8(*location)) return std::nullopt;
  auto target = http::resolve_url(current, *location);
  if (!target) return std::nullopt;
  // This default stands for 307 and 308, and for 301 and 302 unless the method was POST: a PUT
  // answered with 302 stays a PUT with its body.
  NextHop hop{std::move(*target), std::string(method), true};
  if ((status == 301 || status == 302) && method == "POST") {
    hop.method = "GET";
    hop.keep_body = false;
  } else if (status == 303) {
    // HEAD stays HEAD, since turning it into GET would ask for a body the plugin did not want.
    if (method != "HEAD") hop.method = "GET";
    hop.keep_body = false;
  }
  return hop;
}

http::Headers redirect_headers(http::Headers headers, const http::UrlParts& from, const http::UrlParts& to,
                               bool body_kept) {
  // The caller keeps the reduced list, so credentials dropped on a hop from one origin to another
  // do not return if a later hop leads back.
  if (!same_origin(from, to))
    for (auto name : {"authorization", "cookie", "proxy-authorization"}) remove_header(headers, name);
  // These headers describe a body that is no longer sent.
  if (!body_kept)
    for (auto name : {"content-type", "content-length", "content-encoding", "transfer-encoding"})
      remove_header(headers, name);
  return headers;
}

Result<PluginHttpResponse> http_request(std::string_view plugin_id,
                                        const std::vector<std::string>& permissions, std::string method,
                                        const http::UrlParts& first, http::Headers headers,
                                        std::optional<std::string> body, std::chrono::milliseconds limit) {
  QTRY_VOID(check_url_grant(plugin_id, permissions, first));
  // One deadline serves all hops: with a limit of 30 s, a first hop of 12 s leaves about 18 s for
  // the rest.
  const auto deadline = Clock::now() + limit;
  const auto timed_out = [&] { return fail(fmt::format("{}: request timed out", plugin_id)); };
  http::UrlParts url = first;
  // Attempt 0 is the plugin's own URL and 1 to 10 are redirects, so at most eleven requests go
  // out.
  for (int attempt = 0; attempt <= 10; ++attempt) {
    if (attempt > 0) QTRY_VOID(check_redirect(plugin_id, permissions, url));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates, so less than a millisecond left counts as none and no request starts
    // with a zero timeout.
    if (left.count() <= 0) return timed_out();
    http::Request req;
    req.method = method;
    req.target = url;
    req.headers = headers;
    // Copied, not moved, because a 307 or 308 needs the body again on the next hop.
    if (body) req.body = *body;
    req.timeout = left;
    bool headers_seen = false;
    // Tells a failure while reading the body from one before any status arrived; the two get
    // different texts below.
    req.on_status = [&](int) { headers_seen = true; };
    auto resp = plugin_client().fetch(req);
    if (!resp) {
      // The hop's own limit is what is left of the whole request's, so a hop that ran out of
      // time ran the whole request out of it.
      if (Clock::now() + std::chrono::milliseconds(20) >= deadline) return timed_out();
      if (resp.error().kind == http::Error::Kind::body_too_large)
        return fail("response body exceeds the 8MB limit");
      if (headers_seen)
        return fail(fmt::format("Failed to read response body: {}", scrub(resp.error().text, url)));
      return fail(fmt::format("{}: request failed: {}", plugin_id, scrub(resp.error().text, url)));
    }
    auto hop = next_redirect(resp->status, resp->header("location"), url, method);
    // Any final status is a success here, 404 and 500 included; the plugin judges it by the status
    // field.
    if (!hop)
      return PluginHttpResponse{static_cast<std::uint16_t>(resp->status), text::from_utf8_lossy(resp->body)};
    if (attempt == 10) return fail(fmt::format("{}: too many redirects", plugin_id));
    // Must run before url is overwritten below, as it compares the current origin with the next
    // one.
    headers = redirect_headers(std::move(headers), url, hop->url, hop->keep_body);
    if (!hop->keep_body) body.reset();
    method = std::move(hop->method);
    url = std::move(hop->url);
  }
  return fail(fmt::format("{}: too many redirects", plugin_id));
}

Result<PluginHttpResponse> plugin_http_request(std::string plugin_id, std::string method, std::string url,
                                               std::optional<std::map<std::string, std::string>> headers,
                                               std::optional<std::string> body) {
  // Read once per request: all hops are checked against this same list, even if the registry
  // changes meanwhile.
  auto permissions = QTRY(require_enabled_plugin(plugin_id));
  auto m = QTRY(parse_http_method(method));
  auto parsed = http::parse_url_parts(text::trim(url));
  if (!parsed) return fail(fmt::format("{}: invalid url: {}", plugin_id, parsed.error()));
  auto list = headers ? build_headers(*headers) : http::Headers{};
  return http_request(plugin_id, permissions, std::move(m), *parsed, std::move(list), std::move(body));
}

http::ClientOptions no_redirect_client(std::chrono::milliseconds timeout, std::size_t max_body_bytes) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = timeout;
  // Redirect answers must come back to http_request, or their targets would be contacted before
  // check_redirect sees them.
  o.follow_redirects = false;
  o.max_body_bytes = max_body_bytes;
  o.allowed_protocols = "http,https";
  return o;
}

}  // namespace quilm::plugin_caps
