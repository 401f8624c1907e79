// Requests and answers as the route handlers see them, without the HTTP library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/schemes.h"
#include "web/web.h"

namespace quilm::web {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first header of that name (ASCII case ignored); nothing is allocated.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The peer's address as text: dotted IPv4, or IPv6 ("::1", "::ffff:127.0.0.1").
struct Peer {
  std::string ip;
};

struct Request {
  std::string method;
  std::string path;  // as received, not percent-decoded
  std::optional<std::string> query;
  Headers headers;
  std::string body;
  Peer peer;
};

// An answer: status, headers, and a body: its own text, bytes shared with a store, or an open file
// sent from its descriptor. The plugin asset protocol's answers pass unchanged.
struct Response : host::SchemeResponse {
  Response() = default;
  Response(host::SchemeResponse r)
      : host::SchemeResponse(std::move(r)) {}  // NOLINT(google-explicit-constructor)
  std::optional<SharedBytes> shared;           // when set, the body (and `body` is empty)
};
Response empty_response(int status);

// A query (or form body) decoded as form data: "+" is a blank, "%XX" a byte, a "%" without two hex
// digits stays literal; the decoded bytes are read as UTF-8 with invalid sequences replaced.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// How often a parameter occurs: its value when exactly once, none when absent; `repeated` is set
// when it occurs more than once.
std::optional<std::string> single_param(const std::vector<std::pair<std::string, std::string>>& params,
                                        std::string_view name, bool& repeated);

}  // namespace quilm::web
