/*
 * Starts an X server as a child process and learns its display number through a pipe. The
 * constructor forks, then blocks until the server has written a full line, closed the pipe or used
 * up 30 seconds. Without that line display_ stays empty, which is how ok() reports failure.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace quilm::testing {

Xvfb::Xvfb(uint32_t width, uint32_t height, std::vector<std::string> extra_args) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The write end stays open across exec, since the server has to write to it by this number.
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                   "-screen",       "0",          fmt::format("{}x{}x24", width, height),
                                   "-nolisten",     "tcp",        "-noreset"};
  for (auto& a : extra_args) args.push_back(std::move(a));
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 1000) <= 0) continue;
    char b[32];
    ssize_t n = ::read(fds[0], b, sizeof b);
    // End of file means the child has gone, as the parent closed its own write end.
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (auto nl = got.find('\n'); nl != std::string::npos) display_ = ":" + got.substr(0, nl);
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second stop(), such as the destructor's, do nothing.
    pid_ = -1;
  }
}

}  // namespace quilm::testing
