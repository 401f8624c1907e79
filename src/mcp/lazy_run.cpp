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

}  // namespace

void run_proxy(std::vector<std::string> command, std::string cwd, std::filesystem::path cache_dir,
               RunOptions options) {
  // A server that goes away must not take the proxy with it through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  State s;
  s.command = std::move(command);
  s.cwd = std::move(cwd);
  s.cache_dir = std::move(cache_dir);

  std::optional<Running> child;
  std::optional<std::pair<std::uint64_t, SteadyPoint>> start_deadline;
  std::optional<SteadyPoint> exit_deadline;
  bool stdin_open = true;
  LineCutter client;
  std::deque<std::uint64_t> failed_starts;  // spawn failures, handled like the server's exit
  bool done = false;

  auto pending = [&] { return !s.outstanding.empty() || !s.queued_inits.empty() || !s.backlog.empty(); };

  auto finish = [&] {
    if (child) {
      child->in.reset();
      (void)child->child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kExitDeadline));
      stop_child(child);
    }
    done = true;
  };

  auto perform = [&](const Actions& actions) {
    for (const Action& a : actions) {
      if (done) return;
      switch (a.kind) {
        case Action::Kind::ToClient:
          if (!write_line(STDOUT_FILENO, a.line)) finish();
          break;
        case Action::Kind::ToServer:
          if (child && child->in) (void)write_line(child->in.get(), a.line);
          break;
        case Action::Kind::Start: {
          stop_child(child);
          if (s.command.empty()) {
            log::line("mcp-lazy", "empty command");
            failed_starts.push_back(a.generation);
            break;
          }
          platform::SpawnOptions o;
          o.argv = s.command;
          o.in = platform::Stdio::pipe();
          o.out = platform::Stdio::pipe();
          o.err = platform::Stdio::inherit();
          auto spawned = platform::spawn(o);
          if (!spawned) {
            log::line("mcp-lazy", fmt::format("start {}: {}", s.command.front(), spawned.error().reason));
            failed_starts.push_back(a.generation);
            break;
          }
          Running r;
          r.group = spawned->group();
          r.in = spawned->take_stdin();
          r.out = spawned->take_stdout();
          r.child = std::move(*spawned);
          r.generation = a.generation;
          if (!r.out) {
            log::line("mcp-lazy", "child stdout missing");
            child = std::move(r);
            stop_child(child);
            failed_starts.push_back(a.generation);
            break;
          }
          child = std::move(r);
          start_deadline = {a.generation, std::chrono::steady_clock::now() + options.start_deadline};
          break;
        }
        case Action::Kind::Stop:
          stop_child(child);
          break;
        case Action::Kind::Exit:
          finish();
          break;
        case Action::Kind::WriteCache:
          write_cache_file(a.path, a.line);
          break;
      }
    }
    if (start_deadline && !(s.phase == Phase::Starting && s.generation == start_deadline->first))
      start_deadline.reset();
  };

  char buf[65536];
  while (!done) {
    while (!failed_starts.empty() && !done) {
      const std::uint64_t g = failed_starts.front();
      failed_starts.pop_front();
      perform(on_server_exited(s, g));
    }
    if (done) break;
    // The nearest deadline.
    int timeout_ms = -1;
    const auto now = std::chrono::steady_clock::now();
    auto consider = [&](SteadyPoint at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
      const int ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    };
    if (exit_deadline) consider(*exit_deadline);
    if (start_deadline) consider(start_deadline->second);

    pollfd fds[2];
    nfds_t n = 0;
    int client_slot = -1, child_slot = -1;
    if (stdin_open) {
      fds[n] = {STDIN_FILENO, POLLIN, 0};
      client_slot = static_cast<int>(n++);
    }
    if (child && child->out) {
      fds[n] = {child->out.get(), POLLIN, 0};
      child_slot = static_cast<int>(n++);
    }
    if (n == 0 && timeout_ms < 0) break;  // nothing can happen any more
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;

    const auto after = std::chrono::steady_clock::now();
    if (ready <= 0) {
      if (exit_deadline && after >= *exit_deadline) {
        finish();
      } else if (start_deadline && after >= start_deadline->second) {
        const std::uint64_t g = start_deadline->first;
        start_deadline.reset();
        perform(on_start_timeout(s, g));
      }
      continue;
    }
    if (child_slot >= 0 && (fds[child_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      const std::uint64_t g = child->generation;
      const ssize_t got = ::read(child->out.get(), buf, sizeof buf);
      if (got > 0) {
        Actions acts;
        child->cutter.feed(buf, static_cast<std::size_t>(got), [&](std::string line) {
          Actions more = on_server_line(s, g, line);
          acts.insert(acts.end(), more.begin(), more.end());
        });
        perform(acts);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        Actions acts;
        child->cutter.finish([&](std::string line) {
          Actions more = on_server_line(s, g, line);
          acts.insert(acts.end(), more.begin(), more.end());
        });
        perform(acts);
        if (child && child->generation == g) {
          child->out.reset();
          stop_child(child);
        }
        perform(on_server_exited(s, g));
        if (exit_deadline) done = true;
      }
      continue;  // the client's line, if any, is read on the next round
    }
    if (client_slot >= 0 && (fds[client_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0) {
        Actions acts;
        client.feed(buf, static_cast<std::size_t>(got), [&](std::string line) {
          Actions more = on_client_line(s, line);
          acts.insert(acts.end(), more.begin(), more.end());
        });
        perform(acts);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        Actions acts;
        client.finish([&](std::string line) {
          Actions more = on_client_line(s, line);
          acts.insert(acts.end(), more.begin(), more.end());
        });
        perform(acts);
        stdin_open = false;
        if (done) break;
        if (child) child->in.reset();
        if (child && pending()) {
          exit_deadline = std::chrono::steady_clock::now() + kExitDeadline;
        } else {
          finish();
        }
      }
    }
  }
  stop_child(child);
}

}  // namespace quilm::mcp::lazy
