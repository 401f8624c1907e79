/*
 * Asks a provider's HTTP service which models it offers when the exact path of its list is not
 * known. The base URL is expanded into an ordered list of distinct candidate URLs, which are
 * requested in turn. The first 2xx response whose body parses as JSON ends the search, and its ids
 * become the result. A failing candidate just leaves its message behind, so the final error tells
 * of the last one tried.
 */
#include "agents/provider_models.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "core/http.h"
#include "core/record.h"
#include "core/text.h"

namespace quilm::provider_models {

QUILM_JSON_DEFINE(ProviderModelList, {"models", &R::models}, {"endpoint", &R::endpoint});

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The URL's scheme and host, with the port only when it is not the scheme's own; none for text
// that is no URL with a host.
std::optional<std::string> origin_of(std::string_view base) {
  // A scheme is required: "example.com/v1" does not parse, and "localhost:8080" parses with
  // "localhost" as its scheme but has no authority, so neither gives an origin.
  auto u = boost::urls::parse_absolute_uri(base);
  if (!u || !u->has_authority() || u->host().empty()) return std::nullopt;
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host());
  if (u->has_port()) {
    const std::string scheme = text::ascii_lower(u->scheme());
    const std::string port(u->port());
    const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!default_port && !port.empty()) out += ":" + port;
  }
  return out;
}

}  // namespace

void push_candidate(std::vector<std::string>& list, std::string_view url) {
  std::string t(text::trim(url));
  if (t.empty() || std::ranges::find(list, t) != list.end()) return;
  list.push_back(std::move(t));
}

std::vector<std::string> candidate_endpoints(std::string_view base) {
  std::vector<std::string> out;
  const std::string_view b = strip_trailing_slashes(text::trim(base));
  if (b.empty()) return out;
  const std::string s(b);
  push_candidate(out, s + "/v1/models");
  if (s.ends_with("/v1")) push_candidate(out, s + "/models");
  if (s.ends_with("/anthropic")) {
    // 10 is the length of "/anthropic"; the ends_with test keeps the subtraction from wrapping
    // below zero.
    std::string_view rest = strip_trailing_slashes(std::string_view(s).substr(0, s.size() - 10));
    if (!rest.empty()) push_candidate(out, std::string(rest) + "/v1/models");
  }
  if (auto origin = origin_of(s)) push_candidate(out, *origin + "/v1/models");
  return out;
}

// An entry may be an object with a string "id" or a bare string; anything else leaves the id empty
// and adds nothing.
void model_id_of(std::vector<std::string>& list, const Json& entry) {
  std::string id;
  if (entry.is_object()) {
    auto it = entry.find("id");
    if (it != entry.end() && it->is_string()) id = std::string(text::trim(it->get_ref<const std::string&>()));
  } else if (entry.is_string()) {
    id = std::string(text::trim(entry.get_ref<const std::string&>()));
  }
  if (id.empty() || std::ranges::find(list, id) != list.end()) return;
  list.push_back(std::move(id));
}

// An array under "data" wins, then a bare array, then an array under "models". Any other shape
// gives an empty list, not an error.
std::vector<std::string> parse_model_ids(const Json& value) {
  const Json* list = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("data"); it != value.end() && it->is_array()) list = &*it;
  }
  if (!list && value.is_array()) list = &value;
  if (!list && value.is_object()) {
    if (auto it = value.find("models"); it != value.end() && it->is_array()) list = &*it;
  }
  std::vector<std::string> out;
  if (list)
    for (const Json& e : *list) model_id_of(out, e);
  return out;
}

Result<ProviderModelList> fetch_model_list(std::string_view base_url, std::string_view api_key) {
  if (text::trim(base_url).empty()) return fail("empty base url");
  http::ClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(10);
  opts.timeout = std::chrono::seconds(15);
  // The key travels in headers that a redirect to another host would receive too: a 3xx is a
  // failed candidate instead.
  opts.follow_redirects = false;
  const http::Client client(opts);
  const std::string key(text::trim(api_key));
  // A line break or NUL in a header value would end the header early and start another one.
  if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail("api key must not contain control characters");
  // Stays empty when there was no candidate at all: a base of "///" passes the empty check above,
  // yet loses its slashes in candidate_endpoints, and the fallback text is used.
  std::optional<std::string> last;
  for (const std::string& url : candidate_endpoints(base_url)) {
    auto resp = client.get(url, {{"Authorization", "Bearer " + key}, {"x-api-key", key}});
    if (!resp) {
      last = url + ": " + resp.error();
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last = fmt::format("{} returned HTTP {} {}", url, resp->status, http::reason_phrase(resp->status));
      continue;
    }
    auto body = json::parse(resp->body);
    if (!body) {
      last = url + ": failed to parse JSON response: " + body.error();
      continue;
    }
    // Any JSON body ends the search, even one in which parse_model_ids finds no ids.
    return ProviderModelList{parse_model_ids(*body), url};
  }
  return fail("failed to fetch models: " + last.value_or("no candidate endpoint succeeded"));
}

Result<ProviderModelList> fetch_provider_models(std::string_view base_url, std::string_view api_key) {
  return fetch_model_list(base_url, api_key);
}

}  // namespace quilm::provider_models
