// A scripted HTTP/1.1 server on the loopback interface (port 0), for tests of our HTTP clients.
//
// Each connection is served on its own thread: one request is read (head and a Content-Length
// body), the handler writes the answer through the `Reply`, and the connection closes. A handler
// may stall (hold the connection open without answering) until the server is destroyed, which is
// how a test shows a time-out without any timed assertion of its own.
//
// With `TlsFiles` the server speaks TLS with that certificate and key (PEM files the test makes
// with its own CA), so a client is tested with verification on, trusting only that CA.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace quilm::testing {

struct TlsFiles {
  std::string cert;  // PEM: the server's certificate, followed by any intermediate
  std::string key;   // PEM: its private key
};

struct SeenRequest {
  std::string method;
  std::string target;  // as written in the request line: "/path?query"
  std::string head;    // the whole head, request line and headers, ending in "\r\n\r\n"
  std::string body;

  // The value of the first header of that name (compared without ASCII case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class LoopbackHttp {
 public:
  class Reply {
   public:
    // Writes bytes as they are; false when the client has gone.
    bool send(std::string_view bytes);
    // A complete answer with Content-Length (unless `headers` sets the length itself) and
    // "Connection: close".
    void respond(int status, std::string_view body = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Holds the connection open until the server stops.
    void stall();

   private:
    friend class LoopbackHttp;
    Reply(LoopbackHttp& server, int fd, ssl_st* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    LoopbackHttp& server_;
    int fd_;
    ssl_st* ssl_;
  };
  using Handler = std::function<void(const SeenRequest&, Reply&)>;

  explicit LoopbackHttp(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}", or "https://…" with TLS.
  std::string base() const;
  // Connections whose TLS handshake failed (the client refused the certificate, or spoke plain
  // HTTP); none of them reaches the handler or `requests()`.
  int tls_handshake_failures() const { return tls_failures_.load(); }
  // Every request served so far, in arrival order.
  std::vector<SeenRequest> requests();
  // The most connections that were open at the same time.
  int peak_connections() const { return peak_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  ssl_ctx_st* tls_ = nullptr;
  std::atomic<int> tls_failures_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
  std::thread acceptor_;
};

// Bodies by request target, for a handler that answers each request from here: 200 with the body,
// 404 "missing" for a target that has none.
class ServedFiles {
 public:
  void put(const std::string& target, std::string body) {
    std::lock_guard lk(mu_);
    files_[target] = std::move(body);
  }
  void remove(const std::string& target) {
    std::lock_guard lk(mu_);
    files_.erase(target);
  }
  void serve(const SeenRequest& req, LoopbackHttp::Reply& reply) {
    std::optional<std::string> body;
    {
      std::lock_guard lk(mu_);
      if (auto it = files_.find(req.target); it != files_.end()) body = it->second;
    }
    if (body)
      reply.respond(200, *body);
    else
      reply.respond(404, "missing");
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

}  // namespace quilm::testing
