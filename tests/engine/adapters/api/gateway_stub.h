// A scripted chat-completions gateway on 127.0.0.1 (port 0) for the API engine's turn tests: each
// request takes the next scripted answer (status, body pieces), and every request is kept so a
// test can check what the turn sent. Answers beyond the script are HTTP 500.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace quilm::engine::testing {

struct StubAnswer {
  int status = 200;
  std::vector<std::string> pieces;  // written one after another
  bool hold = false;                // keep the stream open until release() after the pieces
};

struct StubRequest {
  std::string method, path, authorization;
  Json body;
};

// "data: {chunk}\n\n" lines of a chat-completions stream.
inline std::string sse(const Json& chunk) { return "data: " + json::dump(chunk) + "\n\n"; }
inline std::string text_chunk(const std::string& text) {
  return sse(Json::object(
      {{"choices",
        Json::array({Json::object({{"index", 0}, {"delta", Json::object({{"content", text}})}})})}}));
}
inline std::string tool_chunk(std::size_t index, const std::string& id, const std::string& name,
                              const Json& args) {
  Json call = Json::object({{"index", index},
                            {"id", id},
                            {"type", "function"},
                            {"function", Json::object({{"name", name}, {"arguments", json::dump(args)}})}});
  return sse(Json::object(
      {{"choices", Json::array({Json::object(
                       {{"index", 0}, {"delta", Json::object({{"tool_calls", Json::array({call})}})}})})}}));
}
inline std::string usage_chunk(int total) {
  return sse(Json::object({{"choices", Json::array()}, {"usage", Json::object({{"total_tokens", total}})}}));
}
inline StubAnswer answer_text(const std::string& text) {
  return {200, {text_chunk(text), usage_chunk(7), "data: [DONE]\n\n"}};
}

class GatewayStub {
 public:
  explicit GatewayStub(std::vector<StubAnswer> script) : script_(script.begin(), script.end()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 16);
    socklen_t len = sizeof addr;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~GatewayStub() {
    stopping_ = true;
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<StubRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string data;
    char buf[65536];
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string lower = data.substr(0, header_end);
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (auto p = lower.find("content-length:"); p != std::string::npos)
            length = std::stoul(lower.substr(p + 15));
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    StubRequest req;
    const std::string head = data.substr(0, header_end);
    req.method = head.substr(0, head.find(' '));
    req.path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    if (auto p = head.find("Authorization: "); p != std::string::npos)
      req.authorization = head.substr(p + 15, head.find("\r\n", p) - p - 15);
    auto body = json::parse(data.substr(header_end + 4, length));
    req.body = body ? *body : Json();
    StubAnswer answer{500, {R"({"error":{"message":"script exhausted"}})"}};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) +
                      " X\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    (void)!::write(c, out.data(), out.size());
    for (const auto& piece : answer.pieces) (void)!::write(c, piece.data(), piece.size());
    if (answer.hold) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_; });
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<StubAnswer> script_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace quilm::engine::testing
