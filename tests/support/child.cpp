/*
 * Forks a program with pipes on its standard streams, exchanges lines with it and collects its
 * exit code. Standard error is drained by a separate thread, so a child that writes a lot there
 * can't block on a full pipe; finish joins that thread, after which err_ is complete. Standard
 * output is read only inside read_line, which finish also uses to drain it.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace quilm::testing {
PipedChild::PipedChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // A child that exits early must not kill the test with SIGPIPE when we write to it.
  static const bool ignore_sigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_sigpipe;
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies stay open. A
  // child still holding in[1] would never see its own input end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  // Built before the fork, so the child needs no allocation before execve.
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_fd_ = err[0];
  err_reader_ = std::thread([this] {
    char b[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, b, sizeof b)) > 0) err_.append(b, static_cast<size_t>(n));
  });
}

PipedChild::~PipedChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // The kill above ends the reader's input; join before closing the descriptor it reads.
  if (err_reader_.joinable()) err_reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

void PipedChild::write(std::string_view bytes) {
  while (!bytes.empty() && in_ >= 0) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Buffered lines go first: after one read of "a\nb\n", the next call returns "b" without
    // polling.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (out_eof_) return std::nullopt;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or interrupted poll loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[65536];
    ssize_t n = ::read(out_, b, sizeof b);
    if (n <= 0)
      out_eof_ = true;
    else
      buf_.append(b, static_cast<size_t>(n));
  }
}

void PipedChild::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int PipedChild::finish() {
  close_stdin();
  while (read_line()) {
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Already reaped, so the destructor must not signal a pid the system may reuse.
  pid_ = -1;
  if (err_reader_.joinable()) err_reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quilm::testing
