// The plugin asset scheme: "/{plugin}/bundle|doc/{path}", "/{plugin}/dir/{grant}/{path}" and
// "/{plugin}/remote/{origin token}/{path}". Everything but the plugin's own package is answered with
// a safe content type and a sandbox policy, so a document or a granted file can never run as a
// page; a remote redirect is answered with a redirect to another asset URL, so every hop passes the
// grant checks again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/host/schemes.h"
#include "plugins/assets.h"

namespace quilm::plugins::asset_protocol {

using assets::AssetError;
using assets::AssetKind;
using assets::AssetPayload;

inline constexpr std::size_t kMaxRemoteBytes = 8u << 20;
inline constexpr std::chrono::seconds kRemoteLimit{30};

struct AssetUrl {
  std::string plugin_id;
  AssetKind kind;
};

// Percent-decoded segments joined with "/", passing the document path rules.
std::optional<std::string> decode_relative_path(std::string_view rest);
std::optional<AssetUrl> parse_asset_url(std::string_view path, const std::optional<std::string>& query);
// The URL-safe Base64 (no padding) of a URL's origin, "scheme://host[:port]".
std::optional<std::string> origin_token(std::string_view url);

host::SchemeResponse build_response(int status, std::string body, std::string_view content_type, bool bundle);
host::SchemeResponse error_response(int status);

struct Redirect {
  std::string url;
};
using RemoteOutcome = std::variant<AssetPayload, Redirect, AssetError>;
host::SchemeResponse respond(const RemoteOutcome& outcome, std::string_view redirect_prefix,
                             std::string_view plugin_id);

std::optional<AssetError> check_remote_url(const std::filesystem::path& registry, std::string_view plugin_id,
                                           std::string_view url);
// One GET without redirects, "accept-encoding: identity", within `limit`. Blocking.
RemoteOutcome fetch_remote(const std::filesystem::path& registry, std::string_view plugin_id,
                           std::string_view url, std::chrono::milliseconds limit = kRemoteLimit);

// A whole request. Blocking (files, the network): callers run it on the blocking pool.
host::SchemeResponse handle_request(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& query, std::string_view redirect_prefix,
                                    const std::filesystem::path& registry,
                                    const std::filesystem::path& plugins_folder);

// The scheme's handler: the request URI's path and query, answered on the blocking pool.
void scheme_entry(host::SchemeRequest request, host::SchemeResponder respond);

}  // namespace quilm::plugins::asset_protocol
