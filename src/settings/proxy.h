// The network proxy of the application and of every child it starts.
//
// The proxy settings become the eight standard proxy variables of the child environment overlay
// (never the process's own environment). Each application starts again from the values the
// variables had when the first one ran, so switching the proxy off gives the user's own back.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::proxy {

inline constexpr std::array<std::string_view, 8> kManagedVars = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                                 "NO_PROXY",   "http_proxy",  "https_proxy",
                                                                 "all_proxy",  "no_proxy"};
inline constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";

// The parts of a URL parsed by the WHATWG URL rules that the proxy check needs.
struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // none for a URL without an authority
  std::optional<uint16_t> port;     // none when absent or the scheme's default
};
// Fails with the parser's message ("relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid international domain name", "invalid domain character").
Result<ParsedUrl> parse_url(std::string_view text);

Result<void> validate_proxy_settings(const settings::AppSettings& s);
Result<void> apply_proxy_settings(const settings::AppSettings& s);

// Tests: forget the inherited snapshot.
void reset_for_tests();

}  // namespace quilm::proxy
