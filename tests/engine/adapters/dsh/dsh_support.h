// Shared pieces of the DSH tests: a temporary application home, the stand-in host program and a
// loopback HTTP server that answers one fixed response.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace quilm::dsh_test {

namespace stdfs = std::filesystem;

// A free loopback port (bound and released; the small race is acceptable for tests).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at 0, so bind lets the kernel pick an unused port, and getsockname
  // reads the choice back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True only for a process that exists and has not ended yet. A pid of 0 or below is refused before
// /proc is read.
inline bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  // A zombie still answers kill(0); its state letter in /proc tells.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to trust. In "123 (dsh) S 1" it is at index 8 and the state letter at 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The bare name at the end leaves the search to the shell that runs the `dsh` script, through its
// PATH.
inline std::string python3() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (::access(p, X_OK) == 0) return p;
  return "python3";
}

// QUILM_SOURCE_DIR must be set, since the result of getenv goes straight into a path.
inline stdfs::path standin_script() {
  return stdfs::path(std::getenv("QUILM_SOURCE_DIR")) / "tests" / "peers" / "dsh_host" / "dsh.py";
}

// A temporary HOME and application home, and a `dsh` program that runs the stand-in host.
class DshHome {
 public:
  DshHome() {
    // HOME comes first, so that the resets and app_home() below already run with the temporary
    // home in place.
    env::set("HOME", home_.path().string());
    paths::reset_for_tests();
    settings::reset_credentials_for_tests(true);
    std::error_code ec;
    stdfs::create_directories(paths::app_home(), ec);
    program_ = home_ / "bin" / "dsh";
    stdfs::create_directories(program_.parent_path(), ec);
    std::ofstream(program_) << "#!/bin/sh\nexec '" << python3() << "' '" << standin_script().string()
                            << "' \"$@\"\n";
    ::chmod(program_.c_str(), 0755);
  }
  ~DshHome() {
    // This body runs before home_ is destroyed, so the resets happen while the directory still
    // exists.
    settings::reset_credentials_for_tests(true);
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }
  const stdfs::path& program() const { return program_; }
  const stdfs::path& path() const { return home_.path(); }

  // Settings for a host on `port` started from the stand-in.
  settings::AppSettings settings_for(std::uint16_t port) const {
    settings::AppSettings s;
    s.dshPort = port;
    s.extra["dshBin"] = program_.string();
    return s;
  }

 private:
  quilm::testing::TempDir home_;
  stdfs::path program_;
};

// Answers every request on a loopback port with one fixed response and keeps the requests.
class FixedServer {
 public:
  explicit FixedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket already listens and port_ is set before the thread starts, so a client may
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedServer() {
    // The flag is set before shutdown wakes the blocked accept; accept then fails, serve() returns
    // and join can finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  static std::string http(int status, std::string_view body, std::string_view type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
  }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time and one request per connection.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      for (;;) {
        auto head = req.find("\r\n\r\n");
        if (head != std::string::npos) {
          size_t want = 0;
          auto cl = req.find("Content-Length: ");
          // Only a Content-Length inside the head counts, not the same words in a body. With the
          // blank line at 100 and a length of 20, reading goes on until 124 bytes are there.
          if (cl != std::string::npos && cl < head) want = std::stoul(req.substr(cl + 16));
          if (req.size() >= head + 4 + want) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        // When the client closes early, what arrived so far is still recorded and answered.
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        // Stored before the response is written, so a client that has its answer finds its own
        // request in requests().
        requests_.push_back(req);
      }
      (void)!::write(c, response_.data(), response_.size());
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards requests_, which the server thread fills while a test reads it; mutable so that the
  // const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quilm::dsh_test
