#include "platform/host/schemes.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/ids.h"

namespace quilm::host {

bool read_body(const SchemeResponse& r, const std::function<void(std::string_view)>& piece) {
  if (!r.file) {
    if (!r.body.empty()) piece(r.body);
    return true;
  }
  // One buffer per sending thread, kept: a fresh one for every answer would be faulted in again.
  constexpr size_t kPiece = 3 << 18;
  thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  const SchemeFileBody& f = *r.file;
  uint64_t done = 0;
  while (done < f.length) {
    const size_t want = size_t(std::min<uint64_t>(kPiece, f.length - done));
    size_t got = 0;
    bool end = false;
    while (got < want) {
      const ssize_t n = ::pread(f.fd.get(), buffer.get() + got, want - got, off_t(f.offset + done + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {
        end = true;
        break;
      }
      got += size_t(n);
    }
    if (got > 0) piece(std::string_view(buffer.get(), got));
    done += got;
    if (end) break;
  }
  return true;
}

std::string take_body_base64(SchemeResponse& r) {
  if (!r.file) return ids::base64_encode(r.body);
  std::string out;
  out.reserve(size_t(4 * ((r.file->length + 2) / 3)));
  if (read_body(r, [&](std::string_view piece) { out += ids::base64_encode(piece); })) {
    r.file.reset();
    return out;
  }
  auto fallback = r.file->on_read_failure;
  r = fallback ? fallback()
               : SchemeResponse{500, {{"content-type", "text/plain; charset=utf-8"}}, "read failed", {}};
  return ids::base64_encode(r.body);
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find("://");
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return scheme;
  auto host_begin = colon + 3;
  auto host_end = uri.find_first_of("/:?#", host_begin);
  std::string host =
      uri.substr(host_begin, host_end == std::string::npos ? std::string::npos : host_end - host_begin);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view suffix = ".localhost";
  if (host.size() > suffix.size() && host.ends_with(suffix))
    return host.substr(0, host.size() - suffix.size());
  return {};
}

void SchemeRegistry::register_sync(std::string scheme, SyncSchemeHandler h) {
  register_async(std::move(scheme),
                 [h = std::move(h)](SchemeRequest req, SchemeResponder respond) { respond(h(req)); });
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
