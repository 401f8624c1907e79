/*
 * Asks the first endpoint for a JSON manifest and reduces it to a version and an optional date. A
 * failure at any step ends the call with an error text.
 */
#include "account/updater.h"

#include <fmt/format.h>

#include "core/http.h"
#include "core/record.h"

namespace quilm::updater {

// The record writes "pubDate" while the manifest spells it "pub_date", so the fetch below picks
// the fields out by hand.
QUILM_JSON_DEFINE(LatestReleaseInfo,         //
                  {"version", &R::version},  //
                  {"pubDate", &R::pubDate});

Result<LatestReleaseInfo> fetch_latest_release_info(const std::vector<std::string>& endpoints,
                                                    std::chrono::milliseconds timeout) {
  if (endpoints.empty() || endpoints.front().empty()) return fail("updater endpoint not configured");
  const std::string& endpoint = endpoints.front();
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = timeout;
  http::Client client(std::move(o));
  auto r = client.get(endpoint);
  if (!r) return fail(fmt::format("{}: {}", endpoint, r.error()));
  // A 404 ends as "HTTP status client error (404 Not Found)"; a status outside 400-599 goes on to
  // the parser.
  if (r->status >= 400 && r->status <= 599)
    return fail(fmt::format("{}: HTTP status {} error ({} {})", endpoint,
                            r->status < 500 ? "client" : "server", r->status,
                            http::reason_phrase(r->status)));
  auto doc = json::parse(r->body);
  if (!doc) return fail("parse update manifest: " + doc.error());
  if (!doc->is_object()) return fail("parse update manifest: " + json::err::invalid_type(*doc, "a map"));
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string()) return fail("update manifest missing version");
  LatestReleaseInfo info{.version = v->get<std::string>()};
  // A missing or non-string date leaves pubDate empty and is no error.
  if (auto d = doc->find("pub_date"); d != doc->end() && d->is_string()) info.pubDate = d->get<std::string>();
  return info;
}

}  // namespace quilm::updater
