#include "platform/host/schemes.h"

#include <algorithm>

namespace quilm::host {

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find("://");
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return scheme;
  auto host_begin = colon + 3;
  auto host_end = uri.find_first_of("/:?#", host_begin);
  std::string host = uri.substr(host_begin, host_end == std::string::npos ? std::string::npos : host_end - host_begin);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view suffix = ".localhost";
  if (host.size() > suffix.size() && host.ends_with(suffix)) return host.substr(0, host.size() - suffix.size());
  return {};
}

void SchemeRegistry::register_sync(std::string scheme, SyncSchemeHandler h) {
  register_async(std::move(scheme), [h = std::move(h)](SchemeRequest req, SchemeResponder respond) {
    respond(h(req));
  });
}

void SchemeRegistry::register_async(std::string scheme, AsyncSchemeHandler h) {
  std::lock_guard lk(mu_);
  if (!handlers_.contains(scheme)) order_.push_back(scheme);
  handlers_[std::move(scheme)] = std::move(h);
}

bool SchemeRegistry::has(const std::string& scheme) const {
  std::lock_guard lk(mu_);
  return handlers_.contains(scheme);
}

std::vector<std::string> SchemeRegistry::names() const {
  std::lock_guard lk(mu_);
  return order_;
}

void SchemeRegistry::handle(SchemeRequest req, SchemeResponder respond) const {
  AsyncSchemeHandler h;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(scheme_of(req.uri));
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "unknown scheme"});
    return;
  }
  h(std::move(req), std::move(respond));
}

}  // namespace quilm::host
