// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests of HTTP clients: one
// thread per connection, one request per connection, each answered by the test's handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quilm::testing {

// The constructor has the port listening before it returns, so a client can use base() at once.
// accept_loop() gives each connection a thread that runs serve(), which notes the target, calls
// the handler and sends its reply. mu_ guards handlers_ and targets_, which these threads and the
// test share.
class ScriptedHttp {
 public:
  struct Request {
    std::string method;
    std::string target;  // as it arrived: path and query
    std::string head;    // the request line and headers
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit ScriptedHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so bind picks a free one and getsockname reads it
    // back for base().
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses fd_ as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor is the one thread that adds to handlers_, so once it has ended the list stays
    // as it is.
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& t : handlers_) t.join();
  }
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request target so far, in arrival order.
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return targets_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      handlers_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  static void send_all(int c, std::string_view s) {
    while (!s.empty()) {
      // A send may take part of the data, so the rest goes round again. MSG_NOSIGNAL makes a
      // client that hung up an error here, not a SIGPIPE that ends the test program.
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }

  void serve(int c) {
    std::string in;
    char buf[8192];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    Request req;
    req.head = in.substr(0, head_end);
    req.body = in.substr(head_end + 4);
    auto sp1 = req.head.find(' ');
    auto sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4: "/a?b=1".
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lk(mu_);
      targets_.push_back(req.target);
    }
    // Called without mu_, so a handler may use targets() or count(), which already include this
    // request. Handlers of parallel connections can run at the same time.
    Reply r = handler_(req);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                       "\r\nConnection: close\r\n";
    for (auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    send_all(c, head);
    send_all(c, r.body);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> targets_;
};

}  // namespace quilm::testing
