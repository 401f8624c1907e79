// An HTTP client over libcurl (TLS through OpenSSL).
//
// Proxies come from the child-environment overlay (`env::get`), never from whatever the process
// environment held at start alone: the proxy settings change the overlay while threads run, and
// curl's own environment lookup would not see that. Loopback hosts never go through a proxy.
//
// A `Client` keeps its connections open between requests (HTTP keep-alive): each request takes an
// idle curl handle of the client, whose connection cache holds the connections it has used, and
// gives it back when done. Requests running at once each have a handle of their own, so one client
// may be used from several threads at once; copies of a client share its handles. A connection that
// the server closed while idle is noticed before it is used again and a new one is opened. A request
// that went out on a kept connection which then closed without any answer is sent again on a new
// connection only when its method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE); any other
// request fails then, since the server may already have acted on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/task.h"

namespace quilm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request URL the caller has already parsed and checked, handed to libcurl in parts so that it
// connects to exactly the host that was checked: two URL parsers may read the same text
// differently (a "\\" before "@", for one), and a grant checked on one reading must not let the
// other connect elsewhere. Host, user and password are plain (not percent-encoded); path and query
// stay in their encoded form.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address in brackets
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string path;                  // "/" when the URL has none
  std::optional<std::string> query;  // without the "?"

  // The port written, else the scheme's default (80, 443), else 0.
  std::uint16_t effective_port() const;
  // The URL written out again (without user information, for messages and proxy choice).
  std::string to_string() const;
};

// Parses an absolute URL; the host is empty when it has none. The error is the parser's text.
Result<UrlParts> parse_url_parts(std::string_view url);

// Resolves a reference (absolute, or relative to `base`) to a new absolute URL.
Result<UrlParts> resolve_url(const UrlParts& base, std::string_view reference);

struct Request {
  std::string method = "GET";  // any token; HEAD asks for no body
  std::string url;
  // When set, this is the URL libcurl gets (CURLOPT_CURLU); `url` is then ignored.
  std::optional<UrlParts> target;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH
  // Overrides the client's total timeout for this request when set.
  std::optional<std::chrono::milliseconds> timeout;
  // Checked while the transfer runs; setting it ends the request with "request cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // Called once with the status as soon as the headers of the response that carries the body have
  // arrived (interim responses and followed redirects are skipped), before any of its body: a
  // stream's caller learns whether it opened without waiting for the stream's end.
  std::function<void(int status)> on_status;
};

struct Response {
  int status = 0;
  Headers headers;            // of the final response, in arrival order
  std::string body;           // empty when a body callback received it
  std::string effective_url;  // after redirects
  bool stopped = false;       // the body callback asked to stop; what arrived until then is kept

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Whole request, including the body; zero means no limit (streams that run for long).
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  bool follow_redirects = true;
  int max_redirects = 10;
  // Larger bodies end the request with "response body exceeds {} bytes"; zero means no cap. A
  // response that declares a larger Content-Length ends so before any of its body is read.
  std::size_t max_body_bytes = 64u << 20;
  // The protocols libcurl may use, for the first request and for the redirects it follows, in
  // CURLOPT_PROTOCOLS_STR form.
  std::string allowed_protocols = "http,https";
  std::string user_agent = "quilm-next";
  // When set, this proxy URL is used instead of the environment's ("" means never a proxy).
  std::optional<std::string> proxy;
  bool verify_tls = true;
  // A PEM file of the certificate authorities to trust instead of the system's (a private CA;
  // tests' own CA). Verification stays as `verify_tls` says.
  std::optional<std::string> ca_file;
  // Fixed name resolutions in curl's "HOST:PORT:ADDRESS" form, used before DNS (pinned endpoints;
  // tests that need a non-local-looking name served on the loopback interface).
  std::vector<std::string> resolve;
};

// Why a request ended without a response, for callers that branch on it.
struct Error {
  enum class Kind {
    transport,       // TLS, a broken connection, a request that could not be built, anything else
    timed_out,       // the time limit or the connect time limit passed
    resolve,         // the host or proxy name did not resolve
    connect,         // the connection (or its TLS handshake) could not be made
    body_too_large,  // the body passed `max_body_bytes`: "response body exceeds {} bytes"
    cancelled,       // `Request::cancel` was set: "request cancelled"
  };
  Error(std::string message)
      : text(std::move(message)) {}  // NOLINT(google-explicit-constructor): a transport text
  Error(Kind k, int s, std::string message) : kind(k), status(s), text(std::move(message)) {}
  Kind kind = Kind::transport;
  int status = 0;    // the response's status when its headers had arrived, else 0
  std::string text;  // what the caller shows
};

// Receives the body in pieces as they arrive; answering false stops the transfer (not an error).
using BodyCallback = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}

  const ClientOptions& options() const { return opts_; }

  // Sends the request and collects the body. A transport failure (DNS, connect, TLS, timeout, cap)
  // is an error; any HTTP status, 4xx and 5xx included, is a response.
  Result<Response> send(const Request& req) const;
  // Same, but the body goes to `on_body` instead of `Response::body`. The byte cap still applies.
  Result<Response> send(const Request& req, const BodyCallback& on_body) const;
  // The same with the failure as a value.
  std::expected<Response, Error> fetch(const Request& req, const BodyCallback& on_body = {}) const;

  // The same without a thread waiting for the answer: the transfer is driven by the runtime's event
  // loop and the awaiting coroutine resumes when it ends. Everything `fetch` does holds (options,
  // time limits, `Request::cancel`, the byte cap, redirects, proxy, TLS, the texts of its errors);
  // these requests keep their connections for each other, apart from those of `fetch`. The
  // request's callbacks (`on_status`, `on_body`) run on a runtime thread, so they must not block,
  // and an abort of the awaiting task does not end the request (as with `runtime::on_blocking`).
  runtime::Task<std::expected<Response, Error>> fetch_async(Request req, BodyCallback on_body = {}) const;
  runtime::Task<Result<Response>> send_async(Request req) const;

  Result<Response> get(std::string url, Headers headers = {}) const;
  Result<Response> post(std::string url, std::string body, std::string_view content_type,
                        Headers headers = {}) const;

  struct HandlePool;

 private:
  ClientOptions opts_;
  std::shared_ptr<HandlePool> pool_ = make_pool();
  static std::shared_ptr<HandlePool> make_pool();
};

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view reason_phrase(int status);

// The proxy variables that decide a request's proxy (both spellings; the lower-case one wins).
struct ProxyEnv {
  std::optional<std::string> http_proxy, https_proxy, all_proxy, no_proxy;
};

// Reads ProxyEnv from the child-environment overlay.
ProxyEnv proxy_env_from_overlay();

// The proxy URL for `url` under `env`, or nothing for a direct connection: loopback hosts
// (localhost, *.localhost, 127.0.0.0/8, ::1) and hosts matched by NO_PROXY go direct.
std::optional<std::string> select_proxy(std::string_view url, const ProxyEnv& env);

// Whether `host` (no brackets, no port) names the local machine's loopback interface.
bool is_loopback_host(std::string_view host);

}  // namespace quilm::http
