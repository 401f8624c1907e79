/*
 * Accepts loopback connections on one thread and hands each to a worker that reads a request,
 * records it, runs the handler and closes the socket. The connection list, worker list and
 * recorded requests are shared under one mutex, while the counters and the stop flag are atomic.
 * Destruction depends on order: the flag is raised and open sockets are shut down first, then the
 * acceptor is joined, then the workers. A handler that blocks on anything other than its socket or
 * stall() therefore holds up the destructor.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace quilm::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  // The colon is part of the match, so "content" does not match a "Content-Length" line.
  const std::string want = lower(name) + ":";
  // Starting at the first line break skips the request line; `at` always points to the CRLF before
  // the line examined next.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    std::string_view line(head.data() + at + 2, end - at - 2);
    if (lower(line.substr(0, std::min(line.size(), want.size()))) == want) {
      auto value = line.substr(want.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

bool SeenRequest::has_header(std::string_view name) const {
  // The leading CRLF ties the match to the start of a line, so asking for "length" does not find
  // "Content-Length".
  const std::string want = "\r\n" + lower(name) + ":";
  return lower(head).find(want) != std::string::npos;
}

bool LoopbackHttp::Reply::send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // SSL_write takes its length as an int, so each write is capped at 1 MiB; a 2.5 MiB body needs
    // at least three rounds.
    const size_t want = std::min<size_t>(bytes.size() - done, 1 << 20);
    ssize_t n = ssl_ ? ::SSL_write(ssl_, bytes.data() + done, static_cast<int>(want))
                     : ::send(fd_, bytes.data() + done, want, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void LoopbackHttp::Reply::respond(int status, std::string_view body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    if (lower(k) == "content-length" || lower(k) == "transfer-encoding") has_length = true;
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // The body goes out as given even when the caller's headers state another length, so a handler
  // can announce 100 bytes and send 10.
  if (send(out)) send(body);
}

void LoopbackHttp::Reply::stall() {
  std::unique_lock lk(server_.mu_);
  // Waiting releases the mutex, so other connections carry on; the predicate also covers a stop
  // that came before the wait.
  server_.stopped_.wait(lk, [&] { return server_.stop_.load(); });
}

LoopbackHttp::LoopbackHttp(Handler handler, std::optional<TlsFiles> tls) : handler_(std::move(handler)) {
  if (tls) {
    tls_ = ::SSL_CTX_new(::TLS_server_method());
    if (!tls_ || ::SSL_CTX_use_certificate_chain_file(tls_, tls->cert.c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(tls_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        ::SSL_CTX_check_private_key(tls_) != 1)
      std::abort();
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0)
    std::abort();
  // The bind left the port at 0, so the system picked one, and it has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttp::~LoopbackHttp() {
  {
    // Setting the flag under the mutex keeps a stalling handler from missing the notification
    // between its check and its wait.
    std::lock_guard lk(mu_);
    stop_ = true;
    // Shutting the sockets down wakes workers blocked in a read or write; each worker still closes
    // its own descriptor.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // With the acceptor joined, no worker can be added. The joins happen outside the lock because
    // a finishing worker needs it.
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (tls_) ::SSL_CTX_free(tls_);
}

std::string LoopbackHttp::base() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<SeenRequest> LoopbackHttp::requests() {
  std::lock_guard lk(mu_);
  return seen_;
}

void LoopbackHttp::accept_loop() {
  while (!stop_) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lk(mu_);
    // A connection accepted after the destructor's sweep would never be shut down, and joining its
    // worker could hang, so it is dropped here.
    if (stop_) {
      ::close(c);
      return;
    }
    conns_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void LoopbackHttp::serve(int fd) {
  int now = ++open_;
  // A failed exchange reloads `peak`, so the loop ends once this count is stored or another thread
  // has stored one at least as high.
  for (int peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
  }
  ssl_st* ssl = nullptr;
  if (tls_) {
    // OpenSSL writes to the socket itself: a client that has gone must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ssl = ::SSL_new(tls_);
    if (!ssl || ::SSL_set_fd(ssl, fd) != 1 || ::SSL_accept(ssl) != 1) {
      ++tls_failures_;
      ::ERR_clear_error();
      if (ssl) ::SSL_free(ssl);
      ssl = nullptr;
      --open_;
      std::lock_guard lk(mu_);
      std::erase(conns_, fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      return;
    }
  }
  auto read_some = [&](char* out, size_t n) -> ssize_t {
    return ssl ? ::SSL_read(ssl, out, static_cast<int>(n)) : ::read(fd, out, n);
  };
  std::string data;
  char buf[16384];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (head_end != std::string::npos) {
    SeenRequest req;
    req.head = data.substr(0, head_end + 4);
    auto sp1 = req.head.find(' ');
    auto sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without the header this parses "" to 0, so no more body is read.
    size_t want = static_cast<size_t>(std::strtoull(req.header("content-length").c_str(), nullptr, 10));
    // Body bytes may arrive along with the head: with a length of 10 and 4 already here, the loop
    // reads on for the other 6.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < want) {
      ssize_t n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so a client that has its answer can already find its
      // request in requests().
      seen_.push_back(req);
    }
    Reply reply(*this, fd, ssl);
    handler_(req, reply);
  }
  if (ssl) {
    ::SSL_shutdown(ssl);
    ::SSL_free(ssl);
    ::ERR_clear_error();
  }
  --open_;
  std::lock_guard lk(mu_);
  // Removed from the list before closing, under the same lock, so the destructor cannot shut down
  // a reused descriptor number.
  std::erase(conns_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace quilm::testing
