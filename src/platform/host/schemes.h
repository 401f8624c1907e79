// Custom URI schemes: a page asks for "<scheme>://localhost/<path>" (or the equivalent
// "http://<scheme>.localhost/<path>") and the handler registered for that scheme answers it, at once
// or later from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quilm::host {

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string window_label = "main";
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeResponder = std::function<void(SchemeResponse)>;
using SyncSchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;
using AsyncSchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// The scheme a URI addresses: "x" for "x://…" and for "http(s)://x.localhost/…"; empty otherwise.
std::string scheme_of(const std::string& uri);

class SchemeRegistry {
 public:
  // A later registration of the same name replaces the earlier one.
  void register_sync(std::string scheme, SyncSchemeHandler h);
  void register_async(std::string scheme, AsyncSchemeHandler h);
  bool has(const std::string& scheme) const;
  std::vector<std::string> names() const;
  // Answers through `respond` exactly once; an unknown scheme gets 404.
  void handle(SchemeRequest req, SchemeResponder respond) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AsyncSchemeHandler> handlers_;
  std::vector<std::string> order_;
};

}  // namespace quilm::host
