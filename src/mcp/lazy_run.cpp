// The proxy's runtime: one thread, poll(2) over the client's input and the current server's
// output, two deadlines, and the actions of the state machine carried out in order.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "engine/shared_child.h"
#include "mcp/lazy_proxy.h"
#include "platform/process.h"

namespace quilm::mcp::lazy {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

// Cuts a byte stream into lines: CR/LF stripped, empty and overlong lines dropped, non-UTF-8
// lines dropped with a message.
class LineCutter {
 public:
  template <class F>
  void feed(const char* data, std::size_t n, F&& on_line) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c != '\n') {
        if (!overlong_) {
          buf_.push_back(c);
          if (buf_.size() > kMaxLineBytes) {
            overlong_ = true;
            buf_.clear();
            buf_.shrink_to_fit();
          }
        }
        continue;
      }
      if (!overlong_) emit(on_line);
      overlong_ = false;
      buf_.clear();
    }
  }
  template <class F>
  void finish(F&& on_line) {
    if (!overlong_ && !buf_.empty()) emit(on_line);
    buf_.clear();
  }

 private:
  template <class F>
  void emit(F&& on_line) {
    std::size_t end = buf_.size();
    while (end > 0 && (buf_[end - 1] == '\r' || buf_[end - 1] == '\n')) --end;
    if (end == 0) return;
    std::string line = buf_.substr(0, end);
    if (!text::is_valid_utf8(line)) {
      log::line("mcp-lazy", "dropped a non-UTF-8 line");
      return;
    }
    on_line(std::move(line));
  }
  std::string buf_;
  bool overlong_ = false;
};

struct Running {
  platform::Child child;
  platform::ProcessGroup group;
  UniqueFd in, out;
  std::uint64_t generation = 0;
  LineCutter cutter;
};

bool write_line(int fd, std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A child stops by: its input closed, SIGTERM to its group, up to 3 s, then the group killed.
void stop_child(std::optional<Running>& r) {
  if (!r) return;
  r->in.reset();
  if (!r->group.empty()) ::kill(-r->group.id(), SIGTERM);
  (void)r->child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait));
  r->group.kill();
  r.reset();
}

// The proxy's loop and what it holds between rounds.
class Proxy {
 public:
  Proxy(std::vector<std::string> command, std::string cwd, std::filesystem::path cache_dir,
        RunOptions options)
      : options_(options) {
    s_.command = std::move(command);
    s_.cwd = std::move(cwd);
    s_.cache_dir = std::move(cache_dir);
  }

  void run() {
    while (!done_) {
      handle_failed_starts();
      if (done_) break;
      const int timeout_ms = next_timeout_ms();
      pollfd fds[2];
      nfds_t n = 0;
      int client_slot = -1, child_slot = -1;
      if (stdin_open_) {
        fds[n] = {STDIN_FILENO, POLLIN, 0};
        client_slot = static_cast<int>(n++);
      }
      if (child_ && child_->out) {
        fds[n] = {child_->out.get(), POLLIN, 0};
        child_slot = static_cast<int>(n++);
      }
      if (n == 0 && timeout_ms < 0) break;  // nothing can happen any more
      const int ready = ::poll(fds, n, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        on_deadline();
        continue;
      }
      if (child_slot >= 0 && (fds[child_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
        read_server();
        continue;  // the client's line, if any, is read on the next round
      }
      if (client_slot >= 0 && (fds[client_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!read_client()) break;
      }
    }
    stop_child(child_);
  }

 private:
  bool pending() const { return !s_.outstanding.empty() || !s_.queued_inits.empty() || !s_.backlog.empty(); }

  // The proxy ends: the server gets its input closed and a moment to exit before it is stopped.
  void finish() {
    if (child_) {
      child_->in.reset();
      (void)child_->child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kExitDeadline));
      stop_child(child_);
    }
    done_ = true;
  }

  // Carries out the state machine's actions in order, until one ends the proxy.
  void perform(const Actions& actions) {
    for (const Action& a : actions) {
      if (done_) return;
      switch (a.kind) {
        case Action::Kind::ToClient:
          if (!write_line(STDOUT_FILENO, a.line)) finish();
          break;
        case Action::Kind::ToServer:
          if (child_ && child_->in) (void)write_line(child_->in.get(), a.line);
          break;
        case Action::Kind::Start:
          start_server(a.generation);
          break;
        case Action::Kind::Stop:
          stop_child(child_);
          break;
        case Action::Kind::Exit:
          finish();
          break;
        case Action::Kind::WriteCache:
          write_cache_file(a.path, a.line);
          break;
      }
    }
    if (start_deadline_ && !(s_.phase == Phase::Starting && s_.generation == start_deadline_->first))
      start_deadline_.reset();
  }

  // Starts the server (in place of one still running) with piped standard streams; a start that
  // fails is handled like the server's exit on the next round.
  void start_server(std::uint64_t generation) {
    stop_child(child_);
    if (s_.command.empty()) {
      log::line("mcp-lazy", "empty command");
      failed_starts_.push_back(generation);
      return;
    }
    platform::SpawnOptions o;
    o.argv = s_.command;
    o.in = platform::Stdio::pipe();
    o.out = platform::Stdio::pipe();
    o.err = platform::Stdio::inherit();
    auto spawned = platform::spawn(o);
    if (!spawned) {
      log::line("mcp-lazy", fmt::format("start {}: {}", s_.command.front(), spawned.error().reason));
      failed_starts_.push_back(generation);
      return;
    }
    Running r;
    r.group = spawned->group();
    r.in = spawned->take_stdin();
    r.out = spawned->take_stdout();
    r.child = std::move(*spawned);
    r.generation = generation;
    if (!r.out) {
      log::line("mcp-lazy", "child stdout missing");
      child_ = std::move(r);
      stop_child(child_);
      failed_starts_.push_back(generation);
      return;
    }
    child_ = std::move(r);
    start_deadline_ = {generation, std::chrono::steady_clock::now() + options_.start_deadline};
  }

  void handle_failed_starts() {
    while (!failed_starts_.empty() && !done_) {
      const std::uint64_t g = failed_starts_.front();
      failed_starts_.pop_front();
      perform(on_server_exited(s_, g));
    }
  }

  // The poll's timeout: the time to the nearest deadline, -1 without one.
  int next_timeout_ms() const {
    int timeout_ms = -1;
    const auto now = std::chrono::steady_clock::now();
    auto consider = [&](SteadyPoint at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
      const int ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    };
    if (exit_deadline_) consider(*exit_deadline_);
    if (start_deadline_) consider(start_deadline_->second);
    return timeout_ms;
  }

  // A poll that timed out: the exit deadline ends the proxy, the start deadline gives up on the
  // server's start.
  void on_deadline() {
    const auto after = std::chrono::steady_clock::now();
    if (exit_deadline_ && after >= *exit_deadline_) {
      finish();
    } else if (start_deadline_ && after >= start_deadline_->second) {
      const std::uint64_t g = start_deadline_->first;
      start_deadline_.reset();
      perform(on_start_timeout(s_, g));
    }
  }

  // Lines of `cutter` (fed with `n` bytes, or finished when `n` is none) through `on_line`, their
  // actions carried out together.
  template <class OnLine>
  void cut_lines(LineCutter& cutter, std::optional<std::size_t> n, OnLine on_line) {
    Actions acts;
    auto collect = [&](std::string line) {
      Actions more = on_line(line);
      acts.insert(acts.end(), more.begin(), more.end());
    };
    if (n)
      cutter.feed(buf_, *n, collect);
    else
      cutter.finish(collect);
    perform(acts);
  }

  // The server's output: its lines; at its end, the last line, the server stopped and its exit
  // handled (which ends the proxy once the client has gone).
  void read_server() {
    const std::uint64_t g = child_->generation;
    auto on_line = [&](const std::string& line) { return on_server_line(s_, g, line); };
    const ssize_t got = ::read(child_->out.get(), buf_, sizeof buf_);
    if (got > 0) {
      cut_lines(child_->cutter, static_cast<std::size_t>(got), on_line);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      cut_lines(child_->cutter, std::nullopt, on_line);
      if (child_ && child_->generation == g) {
        child_->out.reset();
        stop_child(child_);
      }
      perform(on_server_exited(s_, g));
      if (exit_deadline_) done_ = true;
    }
  }

  // The client's input: its lines; at its end, the last line, then the proxy ends, at once or once
  // what is still pending is answered (bounded by the exit deadline). False: leave the loop.
  bool read_client() {
    auto on_line = [&](const std::string& line) { return on_client_line(s_, line); };
    const ssize_t got = ::read(STDIN_FILENO, buf_, sizeof buf_);
    if (got > 0) {
      cut_lines(client_, static_cast<std::size_t>(got), on_line);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      cut_lines(client_, std::nullopt, on_line);
      stdin_open_ = false;
      if (done_) return false;
      if (child_) child_->in.reset();
      if (child_ && pending()) {
        exit_deadline_ = std::chrono::steady_clock::now() + kExitDeadline;
      } else {
        finish();
      }
    }
    return true;
  }

  State s_;
  RunOptions options_;
  std::optional<Running> child_;
  std::optional<std::pair<std::uint64_t, SteadyPoint>> start_deadline_;
  std::optional<SteadyPoint> exit_deadline_;
  bool stdin_open_ = true;
  LineCutter client_;
  std::deque<std::uint64_t> failed_starts_;  // spawn failures, handled like the server's exit
  bool done_ = false;
  char buf_[65536];
};

}  // namespace

void run_proxy(std::vector<std::string> command, std::string cwd, std::filesystem::path cache_dir,
               RunOptions options) {
  // A server that goes away must not take the proxy with it through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  Proxy proxy(std::move(command), std::move(cwd), std::move(cache_dir), options);
  proxy.run();
}

}  // namespace quilm::mcp::lazy
