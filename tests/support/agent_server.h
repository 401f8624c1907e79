// A scripted relay service for tests of the relay client: a WebSocket server on the loopback
// interface (port 0) that takes the client's agent connections, plays the frames a test gives it and
// records what the client sends back. Optionally over TLS with a certificate the test makes.
//
// One io_context thread runs every connection; the test's calls post their work there and wait.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/loopback_http.h"

namespace quilm::testing {

class AgentServer {
 public:
  enum class Mode {
    serve,         // accept the WebSocket, read and answer control frames
    silent,        // accept the WebSocket, then never read (no pong ever goes back)
    no_handshake,  // take the TCP connection and never answer the handshake
  };

  // One agent connection as the service sees it.
  class Conn : public std::enable_shared_from_this<Conn> {
   public:
    using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using Tls = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    std::string target;  // the handshake's request target ("/agent?key=…")
    std::vector<std::pair<std::string, std::string>> headers;  // the handshake's request headers
    bool last_binary = false;                                  // whether the last message read was binary

    // Sends a text (or binary) message; false when the connection is gone.
    bool send(std::string text, bool binary = false) {
      auto done = std::make_shared<std::promise<bool>>();
      auto f = done->get_future();
      auto body = std::make_shared<std::string>(std::move(text));
      boost::asio::post(ex_, [self = shared_from_this(), body, binary, done] {
        if (!self->visit([&](auto& ws) {
              ws.binary(binary);
              ws.async_write(boost::asio::buffer(*body),
                             [body, done](boost::beast::error_code ec, size_t) { done->set_value(!ec); });
            }))
          done->set_value(false);
      });
      return f.get();
    }
    // The next text message the client sent; none when the connection ended first (or a minute
    // went by, which only a failing test waits out).
    std::optional<std::string> next() {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !messages_.empty() || ended_; });
      if (messages_.empty()) return std::nullopt;
      std::string m = std::move(messages_.front());
      messages_.pop_front();
      last_binary = binaries_.front();
      binaries_.pop_front();
      return m;
    }
    // Waits until the client's side is gone (the read ended); false after a minute.
    bool wait_ended() {
      std::unique_lock lk(mu_);
      return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return ended_; });
    }
    bool ended() {
      std::lock_guard lk(mu_);
      return ended_;
    }
    int pings() {
      std::lock_guard lk(mu_);
      return pings_;
    }
    // Bytes the client sent that no read has taken yet (a silent connection's pending frames).
    size_t bytes_waiting() {
      std::promise<size_t> n;
      auto f = n.get_future();
      boost::asio::post(ex_, [self = shared_from_this(), &n] {
        size_t got = 0;
        self->visit([&](auto& ws) {
          boost::beast::error_code ec;
          got = boost::beast::get_lowest_layer(ws).socket().available(ec);
        });
        n.set_value(got);
      });
      return f.get();
    }
    // Starts reading now (a silent connection reads nothing until told).
    void start_reading() {
      boost::asio::post(ex_, [self = shared_from_this()] { self->read_next(); });
    }
    void close() {
      boost::asio::post(ex_, [self = shared_from_this()] {
        self->visit([](auto& ws) {
          boost::beast::error_code ec;
          boost::beast::get_lowest_layer(ws).socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
          boost::beast::get_lowest_layer(ws).close();
        });
      });
    }

   private:
    friend class AgentServer;
    Conn(boost::asio::any_io_executor ex, std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws)
        : ex_(ex), ws_(std::move(ws)) {}

    // Calls `f` with the stream; false once the server has let it go.
    template <class F>
    bool visit(F&& f) {
      return std::visit(
          [&](auto& p) {
            if (!p) return false;
            f(*p);
            return true;
          },
          ws_);
    }
    void read_next() {
      visit([&](auto& ws) {
        ws.control_callback(
            [self = shared_from_this()](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
              if (kind != boost::beast::websocket::frame_type::ping) return;
              std::lock_guard lk(self->mu_);
              ++self->pings_;
            });
        ws.async_read(buf_, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
          {
            std::lock_guard lk(self->mu_);
            if (ec) {
              self->ended_ = true;
            } else {
              self->messages_.push_back(boost::beast::buffers_to_string(self->buf_.data()));
              self->visit([&](auto& w) { self->binaries_.push_back(!w.got_text()); });
            }
          }
          self->buf_.consume(self->buf_.size());
          self->cv_.notify_all();
          if (!ec) self->read_next();
        });
      });
    }

    boost::asio::any_io_executor ex_;
    std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws_;
    boost::beast::flat_buffer buf_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> messages_;
    std::deque<bool> binaries_;
    bool ended_ = false;
    int pings_ = 0;
  };

  explicit AgentServer(Mode mode = Mode::serve, std::optional<TlsFiles> tls = std::nullopt)
      : mode_(mode), acceptor_(io_) {
    using boost::asio::ip::tcp;
    if (tls) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls->cert);
      tls_->use_private_key_file(tls->key, boost::asio::ssl::context::pem);
    }
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closes every connection; a Conn the test still holds answers nothing afterwards.
  ~AgentServer() {
    std::promise<void> closed;
    boost::asio::post(io_, [this, &closed] {
      boost::beast::error_code ec;
      acceptor_.close(ec);
      for (auto& weak : all_)
        if (auto c = weak.lock()) c->visit([](auto& ws) { boost::beast::get_lowest_layer(ws).close(); });
      for (auto& s : held_) s->close(ec);
      held_.clear();
      closed.set_value();
    });
    closed.get_future().wait();
    io_.stop();
    thread_.join();
    // The streams go while their io_context still exists.
    for (auto& weak : all_)
      if (auto c = weak.lock()) std::visit([](auto& p) { p.reset(); }, c->ws_);
  }
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  int port() const { return port_; }
  // The address to give the client: "ws://127.0.0.1:{port}" or "wss://…" with TLS.
  std::string address() const {
    return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_);
  }
  // The next agent connection that completed its handshake; none after a minute.
  std::shared_ptr<Conn> next_connection() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !pending_.empty(); });
    if (pending_.empty()) return nullptr;
    auto c = pending_.front();
    pending_.pop_front();
    return c;
  }
  // TCP connections taken so far (handshaken or not).
  int accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // The next `n` connections are closed as soon as they are taken.
  void refuse_next(int n) { refusals_ = n; }
  int handshakes() {
    std::lock_guard lk(mu_);
    return handshakes_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard lk(mu_);
        ++accepted_;
      }
      cv_.notify_all();
      if (refusals_ > 0) {
        --refusals_;
        boost::beast::error_code cec;
        s.close(cec);
      } else if (mode_ == Mode::no_handshake) {
        held_.push_back(std::make_shared<boost::asio::ip::tcp::socket>(std::move(s)));
      } else if (tls_) {
        auto ws = std::make_unique<Conn::Tls>(std::move(s), *tls_);
        auto* raw = ws.get();
        auto c = std::shared_ptr<Conn>(new Conn(io_.get_executor(), std::move(ws)));
        all_.push_back(c);
        raw->next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                          [this, c, raw](boost::beast::error_code hec) {
                                            if (hec) return;
                                            handshake(c, *raw);
                                          });
      } else {
        auto ws = std::make_unique<Conn::Plain>(std::move(s));
        auto* raw = ws.get();
        auto c = std::shared_ptr<Conn>(new Conn(io_.get_executor(), std::move(ws)));
        all_.push_back(c);
        handshake(c, *raw);
      }
      accept();
    });
  }
  template <class Ws>
  void handshake(std::shared_ptr<Conn> c, Ws& ws) {
    auto req = std::make_shared<boost::beast::http::request<boost::beast::http::string_body>>();
    auto buf = std::make_shared<boost::beast::flat_buffer>();
    boost::beast::http::async_read(
        ws.next_layer(), *buf, *req, [this, c, req, buf, &ws](boost::beast::error_code ec, size_t) {
          if (ec) return;
          c->target = std::string(req->target());
          for (const auto& f : *req)
            c->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
          ws.async_accept(*req, [this, c](boost::beast::error_code aec) {
            if (aec) return;
            {
              std::lock_guard lk(mu_);
              ++handshakes_;
              pending_.push_back(c);
            }
            cv_.notify_all();
            if (mode_ == Mode::serve) c->read_next();
          });
        });
  }

  Mode mode_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Conn>> pending_;
  std::vector<std::weak_ptr<Conn>> all_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;
  int accepted_ = 0;
  int handshakes_ = 0;
  std::atomic<int> refusals_{0};
};

}  // namespace quilm::testing
