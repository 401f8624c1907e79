// The HTTP transport of the usage limits against a real loopback server: no redirect is followed,
// a 2xx body over 1 MiB arrives empty, Retry-After is read, and the login goes in its header only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "usage/limits_request.h"

namespace quilm::usage_limits {
namespace {

// Answers each connection by the request's path; one request per connection.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_request() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        last_ = req;
      }
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      std::string resp;
      if (path == "/api/oauth/usage") {
        resp = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n";
      } else if (path == "/backend-api/wham/usage") {
        std::string body = "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}";
        resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      } else {
        resp = "HTTP/1.1 429 Too Many\r\nRetry-After: 7200\r\nContent-Length: 2\r\n\r\n{}";
      }
      size_t done = 0;
      while (done < resp.size()) {
        ssize_t n = ::send(c, resp.data() + done, resp.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

TEST(LimitsTransport, RedirectsBodyCapAndRetryAfter) {
  LoopbackServer server;
  Endpoints ep{server.base(), server.base()};
  transport::HttpTransport http;
  const int64_t now = 1'700'000'000'000;

  auto claude = claude::usage_request(
      CredentialRead<ClaudeCredentials>::of({std::nullopt, "tok-c", std::nullopt, std::nullopt}), now, ep);
  auto r = http.get(std::get<SendPlan>(claude).request);
  ASSERT_TRUE(std::holds_alternative<TransportResponse>(r));
  EXPECT_EQ(std::get<TransportResponse>(r).status, 302) << "not followed";
  auto seen = server.last_request();
  EXPECT_NE(seen.find("Authorization: Bearer tok-c\r\n"), std::string::npos);
  EXPECT_NE(seen.find("User-Agent: QUILM/1.3.23\r\n"), std::string::npos);

  auto codex = codex_usage_request(
      CredentialRead<CodexCredentials>::of({std::nullopt, "tok-x", "acc", std::nullopt}), now, ep);
  r = http.get(std::get<SendPlan>(codex).request);
  ASSERT_TRUE(std::holds_alternative<TransportResponse>(r));
  EXPECT_EQ(std::get<TransportResponse>(r).status, 200);
  EXPECT_TRUE(std::get<TransportResponse>(r).body.empty()) << "2 MiB arrives empty";
  EXPECT_FALSE(parse_usage("codex", std::get<TransportResponse>(r).body, now));
  EXPECT_NE(server.last_request().find("ChatGPT-Account-Id: acc\r\n"), std::string::npos);

  r = http.get(UsageRequest{server.base() + "/busy", {}});
  ASSERT_TRUE(std::holds_alternative<TransportResponse>(r));
  EXPECT_EQ(std::get<TransportResponse>(r).status, 429);
  EXPECT_EQ(std::get<TransportResponse>(r).retryAfterSecs, 7200u);
  EXPECT_TRUE(std::get<TransportResponse>(r).body.empty()) << "a non-2xx body is not read";

  auto dead = http.get(UsageRequest{"http://127.0.0.1:1/x", {}});
  EXPECT_TRUE(std::holds_alternative<NetworkFailure>(dead));
}

}  // namespace
}  // namespace quilm::usage_limits
