// The tree marks every child carries, and the guard process that ends every marked process once the
// application is gone, however it went (kill -9 included).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/process.h"
#include "platform/process_internal.h"

namespace quilm::platform {
namespace {

constexpr std::string_view kMarkName = "QUILM_NEXT_TREE";
// Environments are small; a process that holds more than this is read that far only.
constexpr std::size_t kEnvironCap = std::size_t(4) << 20;

// The random token of this application process, made once.
const std::string& token() {
  static const std::string t = [] {
    unsigned char raw[12] = {};
    std::size_t got = 0;
    while (got < sizeof raw) {
      ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += std::size_t(n);
    }
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : raw) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    // Should the kernel give no randomness, the pid and the clock still keep tokens apart.
    if (got < sizeof raw)
      out += fmt::format("{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    return out;
  }();
  return t;
}

std::atomic<std::uint64_t> g_next_mark{1};

// Finished from whichever thread ends the process first (the forced exit and its watchdog may
// race), so both are atomic.
std::atomic<pid_t> g_guard_pid{-1};
std::atomic<int> g_guard_fd{-1};

// The guard sweeps only when a mark was handed out: without one no process can carry our token,
// and the sweep (a read of every process's environment) would look for nothing. The first mark is
// announced to the guard, one byte on its socket, before the mark leaves next_tree_mark, so no
// process can carry it before the guard knows; bytes sent before our end closes (kill -9
// included) arrive before the end of the stream. The lock keeps the send apart from the close of
// the socket, and a second caller waits until the first has sent.
std::mutex g_announce_mutex;
bool g_marks_given = false;     // under g_announce_mutex
bool g_guard_informed = false;  // under g_announce_mutex

void inform_guard_locked() {
  if (!g_marks_given || g_guard_informed) return;
  const int fd = g_guard_fd.load();
  if (fd < 0) return;
  const char b = 'm';
  for (;;) {
    const ssize_t n = ::send(fd, &b, 1, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A guard that is gone cannot sweep anyway; it is not asked again.
    break;
  }
  g_guard_informed = true;
}

bool is_pid_name(const char* name, pid_t& pid) {
  std::string_view s(name);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc() && end == s.data() + s.size() && pid > 0;
}

// Whether the environment block holds an entry that starts with `prefix` (which includes the '=').
// `exact`: the entry must also end right there.
bool environ_has(std::string_view env, std::string_view prefix, bool exact) {
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\0', at);
    if (end == std::string_view::npos) end = env.size();
    std::string_view entry = env.substr(at, end - at);
    if (entry.starts_with(prefix) && (!exact || entry.size() == prefix.size())) return true;
    at = end + 1;
  }
  return false;
}

// Ends every process of our uid, other than us, whose environment carries an entry beginning with
// `prefix`: stopped as found (so none forks meanwhile), then killed.
void sweep_marked(std::string_view prefix) {
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  std::vector<std::pair<pid_t, UniqueFd>> held;
  for (int round = 0; round < 64; ++round) {
    bool fresh = false;
    DIR* dir = ::opendir("/proc");
    if (!dir) break;
    while (dirent* e = ::readdir(dir)) {
      pid_t pid = 0;
      if (!is_pid_name(e->d_name, pid) || pid == self || pid == 1) continue;
      bool known = false;
      for (auto& h : held) known = known || h.first == pid;
      if (known) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
      auto fd = detail::open_pidfd(pid);
      if (!fd) continue;
      // Read after the pidfd is held, so the environment is the held process's own.
      if (!environ_has(detail::read_environ(pid), prefix, false)) continue;
      detail::pidfd_signal(fd->get(), SIGSTOP);
      held.emplace_back(pid, std::move(*fd));
      fresh = true;
    }
    ::closedir(dir);
    if (!fresh) break;
  }
  for (auto& h : held) detail::pidfd_signal(h.second.get(), SIGKILL);
}

[[noreturn]] void guard_main(int read_fd, const std::string& prefix) {
  // Out of the application's session, so a terminal's Ctrl-C or hang-up, or a signal to the
  // application's group, does not end the guard before its work.
  ::setsid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, "quilm-tree-guard", 0, 0, 0);
  // No folder of the application's stays busy because of us.
  [[maybe_unused]] int moved = ::chdir("/");
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
  }
  // Only the pipe and standard error stay open: the guard must not hold sockets or files of the
  // application (or the write end of its own pipe).
  for (int fd = 3; fd < read_fd; ++fd) ::close(fd);
  ::close_range(static_cast<unsigned>(read_fd) + 1, ~0u, 0);
  char b = 0;
  bool marks_given = false;
  for (;;) {
    ssize_t n = ::read(read_fd, &b, 1);
    if (n > 0) marks_given = true;
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  if (marks_given) sweep_marked(prefix);
  ::_exit(0);
}

}  // namespace

namespace detail {

std::string read_environ(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  char buf[16384];
  while (out.size() < kEnvironCap) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

bool environ_holds(std::string_view env, std::string_view entry) { return environ_has(env, entry, true); }

bool has_tree_mark(pid_t pid, std::string_view mark) { return environ_holds(read_environ(pid), mark); }

std::string tree_mark_of(pid_t pid) {
  std::string env = read_environ(pid);
  const std::string prefix = fmt::format("{}={}-", kMarkName, token());
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry);
    at = end + 1;
  }
  return {};
}

}  // namespace detail

std::pair<std::string, std::string> next_tree_mark() {
  {
    std::lock_guard lock(g_announce_mutex);
    g_marks_given = true;
    inform_guard_locked();
  }
  return {std::string(kMarkName), fmt::format("{}-{}", token(), g_next_mark.fetch_add(1))};
}

Result<void> start_child_guard() {
  if (g_guard_pid.load() > 0) return {};
  const std::string prefix = fmt::format("{}={}-", kMarkName, token());
  // A stream socket rather than a pipe: the announcement of the first mark is sent without
  // SIGPIPE should the guard be gone.
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0)
    return fail(fmt::format("socketpair: {}", detail::errno_text(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(fmt::format("fork: {}", detail::errno_text(err)));
  }
  if (pid == 0) {
    ::close(p[1]);
    guard_main(p[0], prefix);
  }
  ::close(p[0]);
  std::lock_guard lock(g_announce_mutex);
  g_guard_fd.store(p[1]);
  g_guard_pid.store(pid);
  // Marks handed out before the guard existed are announced now.
  g_guard_informed = false;
  inform_guard_locked();
  return {};
}

void finish_child_guard(std::chrono::milliseconds patience) {
  const pid_t pid = g_guard_pid.exchange(-1);
  if (pid <= 0) return;
  // Its pidfd before the socket closes: the guard cannot have exited and been reaped yet.
  auto pidfd = detail::open_pidfd(pid);
  {
    std::lock_guard lock(g_announce_mutex);
    if (int fd = g_guard_fd.exchange(-1); fd >= 0) ::close(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Woken by the guard's exit; without a pidfd, by a short sleep.
    if (pidfd)
      (void)detail::wait_readable(pidfd->get(),
                                  static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

pid_t child_guard_pid() { return g_guard_pid.load(); }

}  // namespace quilm::platform
