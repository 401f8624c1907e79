#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/env.h"
#include "core/runtime_asio.h"
#include "core/text.h"

namespace quilm::http {
namespace {

using text::ascii_lower;
using text::trim_ascii;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const BodyCallback* on_body = nullptr;
  std::string* body = nullptr;
  Headers* headers = nullptr;
  std::size_t cap = 0;
  std::size_t received = 0;
  bool cap_hit = false;
  bool stopped = false;
  const std::atomic<bool>* cancel = nullptr;
  CURL* curl = nullptr;
  const std::function<void(int)>* on_status = nullptr;
  bool follows_redirects = false;
  // A request went out and no byte of an answer has come back since.
  bool awaiting_answer = false;
  // The method may be sent twice without a different outcome.
  bool idempotent = true;
  // A second sending of a request that may already have been acted on was refused.
  bool resend_refused = false;
};

// curl sends a request once more on a new connection when a kept connection closed without any
// answer to it. The server may have received it and acted before closing, so that happens only for
// idempotent methods; for the others the transfer fails.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->awaiting_answer && !t->idempotent) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->awaiting_answer = true;
  return CURL_PREREQFUNC_OK;
}

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->cap && t->received + len > t->cap) {
    t->cap_hit = true;
    return 0;  // any short count ends the transfer with CURLE_WRITE_ERROR
  }
  t->received += len;
  if (t->on_body) {
    if (!(*t->on_body)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->body->append(data, len);
  }
  return len;
}

bool has_location(const Headers& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& h) { return iequals(h.first, "location"); });
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->awaiting_answer = false;
  std::string_view line(data, len);
  // Every status line starts a new response (an interim 100, or the target of a redirect); only
  // the headers of the last one describe the body we hand back.
  if (line.starts_with("HTTP/")) {
    t->headers->clear();
    return len;
  }
  line = trim_ascii(line);
  if (line.empty()) {
    // The end of one response's headers: report the status of the one whose body follows.
    long code = 0;
    if (t->on_status && *t->on_status &&
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200 &&
        !(t->follows_redirects && code >= 300 && code < 400 && has_location(*t->headers))) {
      (*t->on_status)(static_cast<int>(code));
      t->on_status = nullptr;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers->emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                           std::string(trim_ascii(line.substr(colon + 1))));
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->cancel && t->cancel->load(std::memory_order_relaxed)) ? 1 : 0;
}

bool header_safe(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// ---- proxy matching -------------------------------------------------------------------------

struct Cidr {
  int family = 0;
  unsigned char addr[16] = {};
  int bits = -1;
};

bool parse_ip(std::string_view text, Cidr& out) {
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.addr) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.addr) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

bool prefix_equal(const unsigned char* a, const unsigned char* b, int bits) {
  int bytes = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(bytes)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

// One NO_PROXY entry against a lower-cased host: "*" matches all; an IP or CIDR range matches
// addresses; a name matches itself and its subdomains (a leading "." or "*." is optional).
bool no_proxy_entry_matches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  std::string e = ascii_lower(entry);
  std::string_view ev = e;
  if (ev.starts_with('[')) {
    auto close = ev.find(']');
    if (close == std::string_view::npos) return false;
    ev = ev.substr(1, close - 1);
  }
  Cidr host_ip;
  bool host_is_ip = parse_ip(host, host_ip);
  auto slash = ev.find('/');
  Cidr range;
  if (parse_ip(ev.substr(0, slash), range)) {
    if (!host_is_ip || host_ip.family != range.family) return false;
    int max_bits = range.family == AF_INET ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string_view::npos) {
      auto digits = ev.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 ||
          !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
      bits = std::stoi(std::string(digits));
      if (bits > max_bits) return false;
    }
    return prefix_equal(host_ip.addr, range.addr, bits);
  }
  // A host name, maybe with a port that we do not compare.
  if (auto colon = ev.find(':'); colon != std::string_view::npos) ev = ev.substr(0, colon);
  if (ev.starts_with("*."))
    ev.remove_prefix(2);
  else if (ev.starts_with('.'))
    ev.remove_prefix(1);
  if (ev.ends_with('.')) ev.remove_suffix(1);
  if (ev.empty() || host_is_ip) return ev == host;
  if (host == ev) return true;
  return host.size() > ev.size() && host.ends_with(ev) && host[host.size() - ev.size() - 1] == '.';
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find_first_of(", ", i);
    if (j == std::string_view::npos) j = list.size();
    auto entry = trim_ascii(list.substr(i, j - i));
    if (!entry.empty() && no_proxy_entry_matches(entry, host)) return true;
    i = j + 1;
  }
  return false;
}

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !trim_ascii(*v).empty()) return std::string(trim_ascii(*v));
  return std::nullopt;
}

std::optional<std::string> overlay_var(std::string_view lower_name, std::string_view upper_name) {
  if (auto v = non_empty(env::get(lower_name))) return v;
  return non_empty(env::get(upper_name));
}

std::string_view sv(boost::core::string_view s) { return {s.data(), s.size()}; }

Result<UrlParts> parts_of(const boost::urls::url_view& u) {
  UrlParts p;
  p.scheme = ascii_lower(sv(u.scheme()));
  if (p.scheme.empty()) return fail("relative URL without a base");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipvfuture:
      p.host = "[" + ascii_lower(sv(u.encoded_host_address())) + "]";
      break;
    default:
      p.host = u.host();
      break;
  }
  if (p.host.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return fail("invalid host");
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return fail(fmt::format("invalid port: {}", sv(u.port())));
    p.port = u.port_number();
  }
  if (u.has_userinfo()) {
    p.user = u.user();
    if (u.has_password()) p.password = u.password();
  }
  p.path = u.encoded_path().empty() ? std::string("/") : std::string(sv(u.encoded_path()));
  if (u.has_query()) p.query = std::string(sv(u.encoded_query()));
  return p;
}

}  // namespace

// ---- URLs -----------------------------------------------------------------------------------

std::uint16_t UrlParts::effective_port() const {
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string UrlParts::to_string() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  return out;
}

Result<UrlParts> parse_url_parts(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return fail(parsed.error().message());
  return parts_of(*parsed);
}

Result<UrlParts> resolve_url(const UrlParts& base, std::string_view reference) {
  const std::string base_text = base.to_string();
  auto b = boost::urls::parse_uri(base_text);
  if (!b) return fail(b.error().message());
  auto ref = boost::urls::parse_uri_reference(boost::core::string_view(reference.data(), reference.size()));
  if (!ref) return fail(ref.error().message());
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*b, *ref, out); !r) return fail(r.error().message());
  auto parts = parts_of(out);
  if (!parts) return parts;
  // A relative reference keeps the base's user information; an absolute one brings its own.
  if (!ref->has_authority() && ref->scheme().empty()) {
    parts->user = base.user;
    parts->password = base.password;
  }
  return parts;
}

// ---- Response -------------------------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// ---- proxies --------------------------------------------------------------------------------

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  Cidr ip;
  if (!parse_ip(h, ip)) return false;
  if (ip.family == AF_INET) return ip.addr[0] == 127;
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip.addr, v6_loopback, 16) == 0) return true;
  // ::ffff:127.x.x.x, the IPv4 loopback written as an IPv6 address.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.addr, mapped, 12) == 0 && ip.addr[12] == 127;
}

ProxyEnv proxy_env_from_overlay() {
  ProxyEnv e;
  e.http_proxy = overlay_var("http_proxy", "HTTP_PROXY");
  e.https_proxy = overlay_var("https_proxy", "HTTPS_PROXY");
  e.all_proxy = overlay_var("all_proxy", "ALL_PROXY");
  e.no_proxy = overlay_var("no_proxy", "NO_PROXY");
  return e;
}

std::optional<std::string> select_proxy(std::string_view url, const ProxyEnv& env) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return std::nullopt;
  std::string scheme = ascii_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  auto enc_host = parsed->encoded_host_address();
  std::string host = ascii_lower(std::string_view(enc_host.data(), enc_host.size()));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || is_loopback_host(host)) return std::nullopt;
  if (auto np = non_empty(env.no_proxy); np && no_proxy_matches(*np, host)) return std::nullopt;
  std::optional<std::string> chosen;
  if (scheme == "https" || scheme == "wss")
    chosen = non_empty(env.https_proxy);
  else if (scheme == "http" || scheme == "ws")
    chosen = non_empty(env.http_proxy);
  if (!chosen) chosen = non_empty(env.all_proxy);
  return chosen;
}

// ---- Client ---------------------------------------------------------------------------------

struct MultiLoop;

// The idle handles of a client (and its copies). Each keeps the connections it used open in its
// own connection cache, with the DNS and TLS session caches beside them.
//
// Requests on the runtime (`fetch_async`) share one multi handle instead, whose connection cache
// holds their kept connections; its handles are kept apart from the idle ones, since adding a
// handle to a multi handle closes the connections it kept of its own. Every call into the multi
// handle holds `multi_mu`.
struct Client::HandlePool {
  std::mutex mu;
  std::vector<CURL*> idle;

  std::mutex multi_mu;
  CURLM* multi = nullptr;
  std::vector<CURL*> multi_idle;
  // The event loop that drives the multi handle while anything of it waits on the runtime, and
  // the one whose callbacks the multi handle calls.
  std::weak_ptr<MultiLoop> loop;
  MultiLoop* installed = nullptr;

  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    for (CURL* c : multi_idle) curl_easy_cleanup(c);
    if (multi) curl_multi_cleanup(multi);
  }
};

std::shared_ptr<Client::HandlePool> Client::make_pool() { return std::make_shared<HandlePool>(); }

namespace {

// More requests at once than this leave their extra handles (and connections) closed when done.
constexpr std::size_t kIdleHandles = 8;

// One pooled handle for the length of a request. Given back with its options reset (nothing of
// the request may stay pointed to) and its connections kept.
class Lease {
 public:
  explicit Lease(Client::HandlePool& pool) : pool_(pool) {
    {
      std::lock_guard lk(pool_.mu);
      if (!pool_.idle.empty()) {
        c_ = pool_.idle.back();
        pool_.idle.pop_back();
      }
    }
    if (!c_) c_ = curl_easy_init();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!c_) return;
    curl_easy_reset(c_);
    {
      std::lock_guard lk(pool_.mu);
      if (pool_.idle.size() < kIdleHandles) {
        pool_.idle.push_back(c_);
        return;
      }
    }
    curl_easy_cleanup(c_);
  }
  CURL* get() const { return c_; }

 private:
  Client::HandlePool& pool_;
  CURL* c_ = nullptr;
};

}  // namespace

Result<Response> Client::send(const Request& req) const { return send(req, BodyCallback()); }

Result<Response> Client::send(const Request& req, const BodyCallback& on_body) const {
  std::expected<Response, Error> fetched = fetch(req, on_body);
  if (!fetched) return fail(std::move(fetched.error().text));
  return std::move(*fetched);
}

namespace {

using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header lines, checked (no line breaks or NULs, no ':' in a name), then "Expect:"
// off: large bodies would otherwise wait for a "100 Continue" that many servers never send.
Result<Slist> header_lines(const Headers& headers) {
  Slist list;
  auto add = [&](const std::string& line) -> bool {
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (!n) return false;
    (void)list.release();
    list.reset(n);
    return true;
  };
  for (const auto& [k, v] : headers) {
    if (k.empty() || !header_safe(k) || !header_safe(v) || k.find(':') != std::string::npos)
      return fail(fmt::format("invalid header name or value: {}", k));
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    if (!add(v.empty() ? k + ";" : k + ": " + v)) return fail("out of memory");
  }
  if (!add("Expect:")) return fail("out of memory");
  return list;
}

// The client's fixed name resolutions ("host:port:address") as curl's list.
Result<Slist> resolve_lines(const std::vector<std::string>& entries) {
  Slist list;
  for (const auto& r : entries) {
    curl_slist* n = curl_slist_append(list.get(), r.c_str());
    if (!n) return fail("out of memory");
    (void)list.release();
    list.reset(n);
  }
  return list;
}

// A target given in parts, as curl's URL handle (each part set on its own, so that no part can
// change the meaning of another).
Result<std::unique_ptr<CURLU, UrlDeleter>> url_handle(const UrlParts& p) {
  std::unique_ptr<CURLU, UrlDeleter> target(curl_url());
  if (!target) return fail("out of memory");
  auto set = [&](CURLUPart part, const std::string& value, unsigned flags) {
    return curl_url_set(target.get(), part, value.c_str(), flags) == CURLUE_OK;
  };
  // CURLU_NON_SUPPORT_SCHEME lets the protocol list, not the URL parser, refuse a scheme.
  bool ok = set(CURLUPART_SCHEME, p.scheme, CURLU_NON_SUPPORT_SCHEME) && set(CURLUPART_HOST, p.host, 0) &&
            (!p.port || set(CURLUPART_PORT, std::to_string(*p.port), 0)) &&
            (!p.user || set(CURLUPART_USER, *p.user, CURLU_URLENCODE)) &&
            (!p.password || set(CURLUPART_PASSWORD, *p.password, CURLU_URLENCODE)) &&
            set(CURLUPART_PATH, p.path, 0) && (!p.query || set(CURLUPART_QUERY, *p.query, 0));
  if (!ok) return fail(fmt::format("invalid request URL {}", p.to_string()));
  return target;
}

// What the client's options say of every request: protocols, agent, time limits, redirects, TLS,
// and the callbacks that fill `t`.
void set_client_options(CURL* c, const ClientOptions& opts, const Request& req, Transfer& t) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, opts.allowed_protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, opts.allowed_protocols.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  auto total = req.timeout.value_or(opts.timeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.verify_tls ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.verify_tls ? 2L : 0L);
  if (opts.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
}

// The proxy, always set explicitly: left unset, curl would read the process environment itself. A
// redirect may lead to the local machine or a NO_PROXY host; those never use the proxy either.
void set_proxy(CURL* c, const ClientOptions& opts, const std::string& url_text) {
  std::string proxy =
      opts.proxy ? *opts.proxy : select_proxy(url_text, proxy_env_from_overlay()).value_or("");
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  std::string no_proxy = "localhost,127.0.0.0/8,::1";
  // The overlay is read only when it decides: a client with its own proxy setting ignores it.
  if (!opts.proxy) {
    if (auto np = proxy_env_from_overlay().no_proxy) no_proxy += "," + *np;
  }
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
}

// The method and the body it carries (GET and HEAD none; POST, PUT and PATCH always one); the
// method's text, or why the request cannot be sent.
Result<std::string> set_method(CURL* c, const Request& req, Transfer& t) {
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!header_safe(method) || method.find(' ') != std::string::npos) return fail("invalid request method");
  t.idempotent = is_idempotent(method);
  bool wants_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (wants_body && method != "GET" && method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  } else if (!req.body.empty()) {
    return fail(fmt::format("a {} request carries no body", method));
  }
  return method;
}

// The answer of a finished transfer, or its failure as the caller can tell it apart.
std::expected<Response, Error> transfer_outcome(CURLcode rc, const Transfer& t, Response resp,
                                                const std::string& url_text, const std::string& method,
                                                const char* errbuf) {
  if (rc == CURLE_WRITE_ERROR && t.stopped) {
    resp.stopped = true;
    return resp;
  }
  if ((rc == CURLE_WRITE_ERROR && t.cap_hit) || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Error(Error::Kind::body_too_large, resp.status,
                                 fmt::format("response body exceeds {} bytes", t.cap)));
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.resend_refused)
    return fail(fmt::format("{}: the connection closed before an answer; a {} request is not sent again",
                            url_text, method));
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(Error(Error::Kind::cancelled, resp.status, "request cancelled"));
  if (rc != CURLE_OK) {
    Error::Kind kind = Error::Kind::transport;
    if (rc == CURLE_OPERATION_TIMEDOUT)
      kind = Error::Kind::timed_out;
    else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
      kind = Error::Kind::resolve;
    else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR)
      kind = Error::Kind::connect;
    return std::unexpected(
        Error(kind, resp.status, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  }
  return resp;
}

}  // namespace

namespace {

// What one transfer's options point to (header lists, the URL, the buffers its callbacks fill),
// so it has to stay where it is until the handle's options are reset.
struct Exchange {
  Response resp;
  Transfer t;
  Slist headers, resolve;
  std::unique_ptr<CURLU, UrlDeleter> target;
  std::string url_text, method;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Sets every option of the request on `c`, or says why it cannot be sent.
std::expected<void, Error> prepare(CURL* c, const ClientOptions& opts, const Request& req,
                                   const BodyCallback& on_body, Exchange& x) {
  Transfer& t = x.t;
  t.on_body = on_body ? &on_body : nullptr;
  t.body = &x.resp.body;
  t.headers = &x.resp.headers;
  t.cap = opts.max_body_bytes;
  t.cancel = req.cancel;
  t.curl = c;
  t.on_status = req.on_status ? &req.on_status : nullptr;
  t.follows_redirects = opts.follow_redirects;

  Result<Slist> hdrs = header_lines(req.headers);
  if (!hdrs) return fail(std::move(hdrs).error());
  x.headers = std::move(*hdrs);
  Result<Slist> resolve = resolve_lines(opts.resolve);
  if (!resolve) return fail(std::move(resolve).error());
  x.resolve = std::move(*resolve);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.errbuf);
  x.url_text = req.url;
  if (req.target) {
    auto handle = url_handle(*req.target);
    if (!handle) return fail(std::move(handle).error());
    x.target = std::move(*handle);
    x.url_text = req.target->to_string();
    curl_easy_setopt(c, CURLOPT_CURLU, x.target.get());
  } else {
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, x.headers.get());
  if (x.resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, x.resolve.get());
  set_client_options(c, opts, req, t);
  set_proxy(c, opts, x.url_text);
  Result<std::string> method = set_method(c, req, t);
  if (!method) return fail(std::move(method).error());
  x.method = std::move(*method);

  // A declared length over the cap ends the request before any of the body is read. HEAD answers
  // declare the length of a body they never send.
  if (t.cap && x.method != "HEAD")
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
  return {};
}

// The outcome of the transfer on `c` that ended with `rc`.
std::expected<Response, Error> conclude(CURLcode rc, CURL* c, Exchange& x) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.resp.status = static_cast<int>(status);
  char* eff = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) x.resp.effective_url = eff;
  return transfer_outcome(rc, x.t, std::move(x.resp), x.url_text, x.method, x.errbuf);
}

}  // namespace

std::expected<Response, Error> Client::fetch(const Request& req, const BodyCallback& on_body) const {
  global_init();
  // Declared first, so the handle is reset last: its options point into the exchange, and nothing
  // reads them between its end and the reset. A moved-from client has no pool and uses a handle of
  // its own.
  const std::shared_ptr<HandlePool> pool = pool_ ? pool_ : make_pool();
  Lease easy(*pool);
  if (!easy.get()) return fail("curl_easy_init failed");
  CURL* c = easy.get();
  Exchange x;
  if (auto ready = prepare(c, opts_, req, on_body, x); !ready)
    return std::unexpected(std::move(ready.error()));
  CURLcode rc = curl_easy_perform(c);
  return conclude(rc, c, x);
}

// ---- requests on the runtime ----------------------------------------------------------------

namespace {

namespace asio = boost::asio;
using Outcome = std::expected<Response, Error>;

// One request in flight on the runtime; it owns everything its handle's options point to.
struct AsyncJob {
  Request req;
  BodyCallback on_body;
  Exchange x;
  CURL* easy = nullptr;
  // Resumes the awaiting coroutine; `defer` when that coroutine is still starting the request.
  std::move_only_function<void(Outcome, bool defer)> resume;
};

struct Finished {
  std::unique_ptr<AsyncJob> job;
  Outcome outcome;
};

// A socket curl asked us to watch, as the reactor sees it. The descriptor stays curl's: it is
// released, never closed, when curl lets go of it.
struct Watch {
  Watch(const asio::any_io_executor& ex, curl_socket_t s) : fd(s), d(ex) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor d;
  int what = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false, writing = false, gone = false;
  bool wrote = false;  // a wait for writing was ever started
};

// How often the cancel flags of requests that wait for their peer are looked at; curl looks at
// them itself only when the transfer makes progress.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

CURL* take_multi_handle(Client::HandlePool& pool) {
  {
    std::lock_guard lk(pool.multi_mu);
    if (!pool.multi_idle.empty()) {
      CURL* c = pool.multi_idle.back();
      pool.multi_idle.pop_back();
      return c;
    }
  }
  return curl_easy_init();
}

// With `multi_mu` held.
void give_back_multi_handle(Client::HandlePool& pool, CURL* c) {
  curl_easy_reset(c);
  if (pool.multi_idle.size() < kIdleHandles)
    pool.multi_idle.push_back(c);
  else
    curl_easy_cleanup(c);
}

}  // namespace

// Drives a client's multi handle from the runtime's reactor (curl's socket and timer callbacks).
// It lives as long as a wait of its own is pending or a caller holds it, so a runtime that stops
// takes it along (ending its requests unanswered) and none outlives the runtime it waits on. Its
// state is guarded by the pool's `multi_mu`.
struct MultiLoop : std::enable_shared_from_this<MultiLoop> {
  MultiLoop(std::shared_ptr<Client::HandlePool> p, asio::any_io_executor e)
      : pool(std::move(p)), ex(std::move(e)), timer(ex), tick(ex) {}
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  ~MultiLoop() {
    std::vector<std::unique_ptr<AsyncJob>> dropped;
    {
      std::lock_guard lk(pool->multi_mu);
      uninstall();
      // The sockets first: removing a request may close its connection.
      for (auto& [fd, w] : watches) {
        w->gone = true;
        (void)w->d.release();
      }
      watches.clear();
      for (auto& [easy, job] : jobs) {
        curl_multi_remove_handle(pool->multi, easy);
        give_back_multi_handle(*pool, easy);
        dropped.push_back(std::move(job));
      }
      jobs.clear();
    }
  }

  void install() {
    CURLM* m = pool->multi;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(&MultiLoop::on_socket));
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION,
                      static_cast<curl_multi_timer_callback>(&MultiLoop::on_timer));
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    pool->installed = this;
  }

  void uninstall() {
    if (pool->installed != this) return;
    CURLM* m = pool->multi;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(nullptr));
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(nullptr));
    pool->installed = nullptr;
  }

  // Nothing may leave a callback of curl by an exception: it would pass through C.
  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    try {
      return static_cast<MultiLoop*>(self)->socket_changed(s, what);
    } catch (...) {
      return -1;
    }
  }

  int socket_changed(curl_socket_t s, int what) {
    auto it = watches.find(s);
    if (what == CURL_POLL_REMOVE) {
      // Kept registered while the connection waits in curl's cache for the next request, which
      // then costs one wait instead of a registration; `forget` ends it before curl closes it. Not
      // once it was waited on for writing (the connect): the reactor keeps watching for that, and
      // every later wait would wake it at once for a socket that is writable.
      if (it == watches.end()) return 0;
      if (it->second->wrote)
        forget(s);
      else
        it->second->what = 0;
      return 0;
    }
    if (it == watches.end()) {
      auto w = std::make_shared<Watch>(ex, s);
      boost::system::error_code ec;
      (void)w->d.assign(s, ec);
      if (ec) return -1;
      it = watches.emplace(s, std::move(w)).first;
    }
    it->second->what = what;
    arm(it->second);
    return 0;
  }

  void forget(curl_socket_t s) {
    auto it = watches.find(s);
    if (it == watches.end()) return;
    it->second->gone = true;
    (void)it->second->d.release();  // cancels its waits; the descriptor stays curl's
    watches.erase(it);
  }

  // Curl's timer is kept lazily: a later moment than the armed one waits for the armed one to
  // pass, and nothing is cancelled when curl drops its timer. Every request sets a timer and drops
  // it again; a cancelled wait would wake another runtime thread each time for nothing.
  static int on_timer(CURLM*, long ms, void* self) {
    try {
      static_cast<MultiLoop*>(self)->timer_changed(ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  void timer_changed(long ms) {
    deadline.reset();
    if (ms == 0) {
      due = true;  // acted on as soon as the current call into curl has returned
    } else if (ms > 0) {
      const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      deadline = when;
      if (!armed || *armed > when) arm_timer(when);
    }
  }

  void arm_timer(std::chrono::steady_clock::time_point when) {
    armed = when;
    timer.expires_at(when);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // an earlier moment took its place
      self->run([&](std::vector<Finished>& out) { self->timer_fired(out); });
    });
  }

  void timer_fired(std::vector<Finished>& out) {
    armed.reset();
    if (!deadline) return;
    if (*deadline > std::chrono::steady_clock::now()) return arm_timer(*deadline);
    deadline.reset();
    act(CURL_SOCKET_TIMEOUT, 0, out);
  }

  // Waits for what curl wants of the socket and is not waited for yet.
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->d.async_wait(
          asio::posix::stream_descriptor::wait_read,
          [self = shared_from_this(), w](boost::system::error_code ec) { self->ready(w, false, ec); });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = w->wrote = true;
      w->d.async_wait(
          asio::posix::stream_descriptor::wait_write,
          [self = shared_from_this(), w](boost::system::error_code ec) { self->ready(w, true, ec); });
    }
  }

  void ready(const std::shared_ptr<Watch>& w, bool write, boost::system::error_code ec) {
    run([&](std::vector<Finished>& out) {
      (write ? w->writing : w->reading) = false;
      if (w->gone || ec == asio::error::operation_aborted) return;
      if (!(w->what & (write ? CURL_POLL_OUT : CURL_POLL_IN))) return;
      act(w->fd, ec ? CURL_CSELECT_ERR : write ? CURL_CSELECT_OUT : CURL_CSELECT_IN, out);
      if (!w->gone) arm(w);
    });
  }

  // Runs `step` with `multi_mu` held, then resumes the requests it finished, unlocked: a resumed
  // coroutine may start its next request on this client at once.
  template <class Step>
  void run(Step&& step) {
    std::vector<Finished> out;
    {
      std::lock_guard lk(pool->multi_mu);
      if (pool->installed != this) return;  // a stopping runtime's leftover
      step(out);
    }
    for (Finished& f : out) f.job->resume(std::move(f.outcome), false);
  }

  void act(curl_socket_t s, int events, std::vector<Finished>& out) {
    int running = 0;
    curl_multi_socket_action(pool->multi, s, events, &running);
    settle(out);
  }

  // Timeouts curl asked to be run at once, then the transfers that ended.
  void settle(std::vector<Finished>& out) {
    int running = 0;
    for (int round = 0; due && round < 16; ++round) {
      due = false;
      curl_multi_socket_action(pool->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (due) {  // still more: the reactor's turn first
      due = false;
      timer_changed(1);
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(pool->multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      finish(easy, rc, out);
    }
  }

  void finish(CURL* easy, CURLcode rc, std::vector<Finished>& out) {
    auto it = jobs.find(easy);
    if (it == jobs.end()) return;
    std::unique_ptr<AsyncJob> job = std::move(it->second);
    jobs.erase(it);
    curl_multi_remove_handle(pool->multi, easy);
    Outcome outcome = conclude(rc, easy, job->x);
    give_back_multi_handle(*pool, easy);
    out.push_back({std::move(job), std::move(outcome)});
  }

  void start(std::unique_ptr<AsyncJob> job, std::vector<Finished>& out) {
    CURL* easy = job->easy;
    const bool watched = job->req.cancel != nullptr;
    jobs.emplace(easy, std::move(job));
    if (CURLMcode mc = curl_multi_add_handle(pool->multi, easy); mc != CURLM_OK) {
      std::unique_ptr<AsyncJob> failed = std::move(jobs[easy]);
      jobs.erase(easy);
      give_back_multi_handle(*pool, easy);
      out.push_back({std::move(failed), std::unexpected(Error(curl_multi_strerror(mc)))});
      return;
    }
    if (watched) watch_cancels();
    settle(out);
  }

  void watch_cancels() {
    if (ticking) return;
    ticking = true;
    tick.expires_after(kCancelCheck);
    tick.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->run([&](std::vector<Finished>& out) { self->check_cancels(out); });
    });
  }

  // Ends the requests whose cancel flag is set as curl would have, had it looked.
  void check_cancels(std::vector<Finished>& out) {
    ticking = false;
    std::vector<CURL*> cancelled;
    for (auto& [easy, job] : jobs)
      if (job->req.cancel && job->req.cancel->load(std::memory_order_relaxed)) cancelled.push_back(easy);
    for (CURL* easy : cancelled) finish(easy, CURLE_ABORTED_BY_CALLBACK, out);
    settle(out);
    for (auto& [easy, job] : jobs)
      if (job->req.cancel) return watch_cancels();
  }

  std::shared_ptr<Client::HandlePool> pool;
  asio::any_io_executor ex;
  asio::steady_timer timer;                                              // curl's next timeout
  std::optional<std::chrono::steady_clock::time_point> deadline, armed;  // curl's and the timer's
  asio::steady_timer tick;                                               // the next look at the cancel flags
  bool ticking = false;
  bool due = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::unique_ptr<AsyncJob>> jobs;
};

namespace {

// Curl closes the sockets of these requests here, so that none is closed while the reactor still
// has it registered (the number could come back as another file's).
int close_socket(void* pool, curl_socket_t s) {
  auto* p = static_cast<Client::HandlePool*>(pool);
  if (p->installed) p->installed->forget(s);
  return ::close(s);
}

}  // namespace

runtime::Task<std::expected<Response, Error>> Client::fetch_async(Request req, BodyCallback on_body) const {
  global_init();
  const std::shared_ptr<HandlePool> pool = pool_ ? pool_ : make_pool();
  auto job = std::make_unique<AsyncJob>();
  job->req = std::move(req);
  job->on_body = std::move(on_body);
  job->easy = take_multi_handle(*pool);
  if (!job->easy) co_return std::unexpected(Error("curl_easy_init failed"));
  if (auto ready = prepare(job->easy, opts_, job->req, job->on_body, job->x); !ready) {
    std::lock_guard lk(pool->multi_mu);
    give_back_multi_handle(*pool, job->easy);
    co_return std::unexpected(std::move(ready.error()));
  }
  curl_easy_setopt(job->easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(job->easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(pool.get()));
  auto initiate = [&job, &pool](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, runtime::executor()));
    job->resume = [handler = std::move(handler), work = std::move(work)](Outcome r, bool defer) mutable {
      auto ex = work.get_executor();
      auto call = [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      };
      if (defer)
        asio::post(ex, std::move(call));
      else
        asio::dispatch(ex, std::move(call));
    };
    std::shared_ptr<MultiLoop> loop;
    std::vector<Finished> out;
    {
      std::unique_lock lk(pool->multi_mu);
      // The last loop may be on its way out (its destructor waits for the lock): it has to let go
      // of its sockets before another one registers them.
      while (!(loop = pool->loop.lock()) && pool->installed) {
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
      }
      if (!pool->multi) {
        pool->multi = curl_multi_init();
        // One request per connection, as `fetch` sends them.
        if (pool->multi) curl_multi_setopt(pool->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
      }
      if (!pool->multi) {
        give_back_multi_handle(*pool, job->easy);
        out.push_back({std::move(job), std::unexpected(Error("curl_multi_init failed"))});
      } else {
        if (!loop) {
          loop = std::make_shared<MultiLoop>(pool, runtime::context().get_executor());
          pool->loop = loop;
        }
        if (pool->installed != loop.get()) loop->install();
        loop->start(std::move(job), out);
      }
    }
    for (Finished& f : out) f.job->resume(std::move(f.outcome), true);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(initiate,
                                                                                         asio::use_awaitable);
}

runtime::Task<Result<Response>> Client::send_async(Request req) const {
  Outcome fetched = co_await fetch_async(std::move(req));
  if (!fetched) co_return fail(std::move(fetched.error().text));
  co_return std::move(*fetched);
}

Result<Response> Client::get(std::string url, Headers headers) const {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(r);
}

Result<Response> Client::post(std::string url, std::string body, std::string_view content_type,
                              Headers headers) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
  return send(r);
}

namespace {

struct ReasonPhrase {
  int status;
  std::string_view phrase;
};

// The registered reason phrases.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(int status) {
  for (const ReasonPhrase& r : kReasonPhrases)
    if (r.status == status) return r.phrase;
  return "";
}

}  // namespace quilm::http
