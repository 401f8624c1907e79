/*
 * Answers requests for plugin assets: a URI is split into path and query, parsed into a plugin id
 * and an asset kind, then served from local files or fetched over HTTP. Remote URLs are checked
 * against the plugin's permissions before the fetch and again once a body has arrived, and a
 * redirect's target is checked too. Redirects are not followed here; they go back to the client as
 * a 307 to another asset path, so the next hop passes the same parsing and checks. Responses get
 * their common headers in build_response.
 */
#include "plugins/asset_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/http.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "core/text.h"
#include "plugins/caps.h"
#include "plugins/manifest.h"
#include "plugins/registry.h"
#include "plugins/storage.h"

namespace quilm::plugins::asset_protocol {

namespace {

// Content types a non-bundle response may keep; build_response replaces others with
// application/octet-stream. The comparison is exact, so entries must be lower case and without
// parameters. Types that can carry script, such as text/html and image/svg+xml, are absent. The
// array size must match the list: a larger one would leave empty entries, and an empty content
// type would then match.
constexpr std::array<std::string_view, 22> kSafeContentTypes = {
    "application/json", "application/octet-stream",
    "text/plain",       "image/png",
    "image/jpeg",       "image/gif",
    "image/webp",       "image/avif",
    "image/bmp",        "image/x-icon",
    "audio/mpeg",       "audio/ogg",
    "audio/wav",        "audio/mp4",
    "audio/webm",       "video/mp4",
    "video/webm",       "video/ogg",
    "font/woff",        "font/woff2",
    "font/ttf",         "font/otf",
};

bool is_hex(char c) { return ids::hex_digit_value(c).has_value(); }

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

// 32 hexadecimal digits, 8-4-4-4-12 with hyphens, that in braces, or that after "urn:uuid:".
bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return all_hex(s);
  if (s.starts_with("urn:uuid:"))
    s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, 36);
  // The prefix and the braces can only wrap the hyphenated form; 32 plain digits after "urn:uuid:"
  // are refused here.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// "scheme://host[:port]" as the URL standard writes an origin: the host in lower case, the port only
// when it is not the scheme's default.
std::string origin_text(const http::UrlParts& u) {
  std::string out = u.scheme + "://" + text::ascii_lower(u.host);
  http::UrlParts bare;
  bare.scheme = u.scheme;
  if (u.port && *u.port != bare.effective_port()) out += ":" + std::to_string(*u.port);
  return out;
}

// Refuses control characters except tab. CR and LF matter most, since they would end the header
// line and start another. The cast is needed where char is signed: bytes from 0x80 up would be
// negative and fail the test, although UTF-8 text is meant to pass.
bool valid_header_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The origin a token names, checked: http or https, no user information, written exactly as its
// origin is serialised.
std::optional<std::string> origin_from_token(std::string_view token) {
  // A token with "=" padding is refused, so padded spellings of an origin are not accepted beside
  // the unpadded one.
  if (token.empty() || token.find('=') != std::string_view::npos) return std::nullopt;
  auto decoded = ids::base64url_decode(token);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  auto parts = http::parse_url_parts(*decoded);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->user || parts->password)
    return std::nullopt;
  if (origin_text(*parts) != *decoded) return std::nullopt;
  return *decoded;
}

// Built on first use and shared by later fetches; initialisation of a local static is thread-safe.
// It does not follow redirects, which lets fetch_remote see the 3xx status and check the target
// itself.
const http::Client& asset_client() {
  static const http::Client client(plugin_caps::no_redirect_client(kRemoteLimit, kMaxRemoteBytes));
  return client;
}

// The path and the query of a request URI ("pluginasset://localhost/a/b?q" or
// "http://pluginasset.localhost/a/b?q"); a fragment is dropped.
std::pair<std::string, std::optional<std::string>> split_uri(std::string_view uri) {
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    auto slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  uri = uri.substr(0, uri.find('#'));
  auto q = uri.find('?');
  if (q == std::string_view::npos) return {std::string(uri), std::nullopt};
  return {std::string(uri.substr(0, q)), std::string(uri.substr(q + 1))};
}

}  // namespace

// Splits at "/" first and percent-decodes each segment afterwards, so an encoded separator or dot
// segment is seen and refused instead of changing the path's structure. "a%20b/c" becomes "a b/c",
// while "a%2Fb" and "%2e%2e/c" give nullopt.
std::optional<std::string> decode_relative_path(std::string_view rest) {
  std::string joined;
  std::size_t start = 0;
  // The test is <= so that an empty last segment is processed too: "a/" is joined as "a/" and not
  // shortened to "a", leaving storage::validate_relative_path to judge the path as it was written.
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const auto seg = rest.substr(start, end - start);
    auto decoded = ids::percent_decode_strict(seg);
    if (!decoded) return std::nullopt;
    const std::string& out = *decoded;
    if (!text::is_valid_utf8(out) || out.find_first_of("/\\") != std::string::npos || out == "." ||
        out == "..")
      return std::nullopt;
    if (start > 0) joined += '/';
    joined += out;
    start = end + 1;
  }
  if (!storage::validate_relative_path(joined)) return std::nullopt;
  return joined;
}

// The inverse of origin_from_token. The scheme is not restricted here; http or https is required
// when the token is read back.
std::optional<std::string> origin_token(std::string_view url) {
  auto parts = http::parse_url_parts(url);
  if (!parts) return std::nullopt;
  return ids::base64url_encode(origin_text(*parts), false);
}

// Takes paths of the form /plugin/kind/rest. For bundle and doc the rest is a file path; for dir
// and remote its first segment is a grant id or an origin token. Anything malformed gives nullopt,
// which handle_request answers with 400. The query is used for remote assets and ignored for the
// others.
std::optional<AssetUrl> parse_asset_url(std::string_view path, const std::optional<std::string>& query) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  const auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  AssetUrl out;
  out.plugin_id = std::string(path.substr(0, first));
  if (!is_valid_id(out.plugin_id)) return std::nullopt;
  const auto kind = path.substr(first + 1, second - first - 1);
  const auto rest = path.substr(second + 1);
  if (kind == "bundle" || kind == "doc") {
    out.kind.type = kind == "bundle" ? AssetKind::Type::bundle : AssetKind::Type::doc;
    auto rel = decode_relative_path(rest);
    if (!rel) return std::nullopt;
    out.kind.relative_path = std::move(*rel);
    return out;
  }
  // Both remaining kinds need a slash after their first segment, so "/p/dir/" followed by a grant
  // id alone is refused.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (kind == "dir") {
    out.kind.type = AssetKind::Type::dir;
    out.kind.grant_id = std::string(rest.substr(0, slash));
    if (!is_uuid_text(out.kind.grant_id)) return std::nullopt;
    auto rel = decode_relative_path(rest.substr(slash + 1));
    if (!rel) return std::nullopt;
    out.kind.relative_path = std::move(*rel);
    return out;
  }
  if (kind == "remote") {
    auto origin = origin_from_token(rest.substr(0, slash));
    if (!origin) return std::nullopt;
    std::string url = *origin + "/" + std::string(rest.substr(slash + 1));
    if (query) url += "?" + *query;
    if (!http::parse_url_parts(url)) return std::nullopt;
    out.kind.type = AssetKind::Type::remote;
    out.kind.url = std::move(url);
    return out;
  }
  return std::nullopt;
}

host::SchemeResponse build_response(int status, std::string body, std::string_view content_type,
                                    bool bundle) {
  // Parameters are dropped, for bundles as well: "text/plain; charset=utf-8" becomes "text/plain".
  // Case is kept, so outside a bundle "Image/PNG" does not match the list and becomes
  // application/octet-stream.
  std::string essence(text::trim(content_type.substr(0, content_type.find(';'))));
  if (!bundle &&
      std::find(kSafeContentTypes.begin(), kSafeContentTypes.end(), essence) == kSafeContentTypes.end())
    essence = "application/octet-stream";
  host::SchemeResponse r;
  r.status = status;
  r.headers.reserve(10);  // room for the policy and a location or an allow header
  // The length has to be taken before body is moved from below. For HEAD, handle_request later
  // empties the body and leaves this header stating the length GET would have.
  r.headers = {
      {"content-type", essence},
      {"content-length", std::to_string(body.size())},
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "GET, HEAD, OPTIONS"},
      {"access-control-allow-headers", "Accept, Content-Type"},
  };
  // A bare sandbox directive gives a document an opaque origin and stops its scripts, and
  // default-src 'none' blocks what it would load. Bundle files are sent without this policy.
  if (!bundle)
    r.headers.emplace_back("content-security-policy",
                           "sandbox; default-src 'none'; base-uri 'none'; form-action 'none'");
  r.body = std::move(body);
  return r;
}

host::SchemeResponse error_response(int status) {
  auto phrase = http::reason_phrase(status);
  return build_response(status, phrase.empty() ? std::string("Asset error") : std::string(phrase),
                        "text/plain", false);
}

host::SchemeResponse respond(const RemoteOutcome& outcome, std::string_view redirect_prefix,
                             std::string_view plugin_id) {
  if (const auto* payload = std::get_if<AssetPayload>(&outcome))
    return build_response(200, payload->body, payload->content_type, payload->bundle);
  if (const auto* error = std::get_if<AssetError>(&outcome)) return error_response(assets::status_of(*error));
  const auto& target = std::get<Redirect>(outcome).url;
  auto parts = http::parse_url_parts(target);
  auto token = origin_token(target);
  if (!parts || !token) return error_response(502);
  std::string tail = fmt::format("/{}/remote/{}{}", plugin_id, *token, parts->path);
  if (parts->query) tail += "?" + *parts->query;
  const auto q = tail.find('?');
  const std::optional<std::string> query =
      q == std::string::npos ? std::nullopt : std::optional<std::string>(tail.substr(q + 1));
  const std::string location = std::string(redirect_prefix) + tail;
  // The new path goes through the parser that will read it on the next request, so a target it
  // would refuse is reported as 502 now and not as a redirect ending in 400.
  if (!parse_asset_url(tail.substr(0, q), query) || !valid_header_text(location)) return error_response(502);
  auto r = build_response(307, "", "text/plain", false);
  r.headers.emplace_back("location", location);
  return r;
}

// Returns nullopt when the plugin may fetch the URL. Malformed URLs, other schemes and embedded
// credentials are bad requests; a plugin that fails require_assets_plugin or has no grant for the
// host and port is forbidden. Callers repeat this check and must not cache its result.
std::optional<AssetError> check_remote_url(const std::filesystem::path& registry, std::string_view plugin_id,
                                           std::string_view url) {
  auto parts = http::parse_url_parts(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return AssetError::bad_request;
  if (parts->user || parts->password) return AssetError::bad_request;
  auto state = assets::require_assets_plugin(registry, plugin_id);
  if (!state) return AssetError::forbidden;
  if (parts->host.empty()) return AssetError::bad_request;
  const auto& permissions = state->plugins.at(std::string(plugin_id)).permissions;
  // The effective port is compared, so an https URL without a port needs a grant that covers 443.
  if (!plugin_caps::network_grant_covers(permissions, parts->host, parts->effective_port()))
    return AssetError::forbidden;
  return std::nullopt;
}

RemoteOutcome fetch_remote(const std::filesystem::path& registry, std::string_view plugin_id,
                           std::string_view url, std::chrono::milliseconds limit) {
  if (auto refused = check_remote_url(registry, plugin_id, url)) return *refused;
  auto parts = http::parse_url_parts(url);
  if (!parts) return AssetError::bad_request;
  http::Request req;
  req.target = *parts;
  // Asks for an uncompressed body, because build_response sends no content-encoding header and the
  // client could not tell that the bytes were compressed.
  req.headers = {{"accept-encoding", "identity"}};
  // A caller can shorten the time limit but not raise it above kRemoteLimit.
  req.timeout = std::min<std::chrono::milliseconds>(limit, kRemoteLimit);
  auto resp = asset_client().fetch(req);
  if (!resp) {
    if (resp.error().kind == http::Error::Kind::body_too_large) return AssetError::too_large;
    if (resp.error().kind == http::Error::Kind::timed_out) return AssetError::gateway_timeout;
    return AssetError::bad_gateway;
  }
  const int status = resp->status;
  // Other 3xx codes, such as 304, fall through to bad_gateway below.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto location = resp->header("location");
    if (!location || !text::is_valid_utf8(*location)) return AssetError::bad_gateway;
    auto next = http::resolve_url(*parts, *location);
    if (!next) return AssetError::bad_gateway;
    const auto target = next->to_string();
    if (auto refused = check_remote_url(registry, plugin_id, target)) return *refused;
    return Redirect{target};
  }
  if (status == 404) return AssetError::not_found;
  if (status < 200 || status > 299) return AssetError::bad_gateway;
  // A grant revoked or a plugin disabled while the body arrived refuses what arrived.
  if (auto refused = check_remote_url(registry, plugin_id, url)) return *refused;
  auto type = resp->header("content-type");
  // The final false marks the payload as not from a bundle, so build_response applies the content
  // type list and the sandbox policy to it.
  return AssetPayload{std::move(resp->body),
                      type && text::is_valid_utf8(*type) ? *type : std::string("application/octet-stream"),
                      false};
}

host::SchemeResponse handle_request(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& query, std::string_view redirect_prefix,
                                    const std::filesystem::path& registry,
                                    const std::filesystem::path& plugins_folder) {
  // Answered before the path is parsed, so a CORS preflight gets 204 and the allow headers even
  // for a path that GET would refuse.
  if (method == "OPTIONS") return build_response(204, "", "text/plain", false);
  if (method != "GET" && method != "HEAD") {
    auto r = build_response(405, "", "text/plain", false);
    r.headers.emplace_back("allow", "GET, HEAD, OPTIONS");
    return r;
  }
  auto url = parse_asset_url(path, query);
  host::SchemeResponse r;
  if (!url) {
    r = error_response(400);
  } else if (url->kind.type == AssetKind::Type::remote) {
    r = respond(fetch_remote(registry, url->plugin_id, url->kind.url), redirect_prefix, url->plugin_id);
  } else {
    // A local file is always an answer or an error (no redirect), and its bytes move into it.
    auto local = assets::read_local_asset(registry, plugins_folder, url->plugin_id, url->kind);
    r = local ? build_response(200, std::move(local->body), local->content_type, local->bundle)
              : error_response(assets::status_of(local.error()));
  }
  // HEAD does the same work as GET, remote fetch included, so status and headers agree; just the
  // bytes are dropped.
  if (method == "HEAD") r.body.clear();
  return r;
}

// Request and responder are moved into the task because this function returns before the work is
// done. Exceptions derived from std::exception become a 500, so the responder is still called when
// handling throws.
void scheme_entry(host::SchemeRequest request, host::SchemeResponder respond) {
  runtime::post_blocking([request = std::move(request), respond = std::move(respond)]() mutable {
    auto [path, query] = split_uri(request.uri);
    host::SchemeResponse r;
    try {
      r = handle_request(request.method, path, query, "", registry_path(), plugins_dir());
    } catch (const std::exception&) {
      r = error_response(500);
    }
    respond(std::move(r));
  });
}

}  // namespace quilm::plugins::asset_protocol
