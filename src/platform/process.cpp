// Spawning, waiting and the thread that starts and reaps children.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "platform/process_internal.h"

namespace quilm::platform {

namespace detail {

std::string errno_text(int err) {
  if (const char* d = strerrordesc_np(err)) return d;
  return fmt::format("error {}", err);
}

// Straight system calls: Debian 12's <sys/pidfd.h> declares the wrappers without C linkage.
Result<UniqueFd> open_pidfd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(fmt::format("pidfd_open({}): {}", pid, errno_text(errno)));
  return UniqueFd(fd);
}

int pidfd_signal(int pidfd, int sig) {
  if (pidfd < 0) return EBADF;
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

bool wait_readable(int fd, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int wait = timeout_ms;
    if (timeout_ms > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    int n = ::poll(&p, 1, wait);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace detail

namespace {

// The thread every child is started from and the reaper of dropped children.
//
// PR_SET_PDEATHSIG fires when the thread that created the child ends, so cloning from a runtime or
// blocking-pool thread would tie the child's life to that thread (the pools are stopped and
// restarted by tests, and a pool may end threads it no longer needs). This thread is started once and
// never ends, so the signal fires only when the whole process dies.
class ProcessThread {
 public:
  static ProcessThread& get() {
    static ProcessThread* t = new ProcessThread;  // never destroyed: it outlives every static
    return *t;
  }

  // Runs `fn` on the process thread and waits for it.
  void run(std::move_only_function<void()> fn) {
    if (std::this_thread::get_id() == id_) {
      fn();
      return;
    }
    // Shared: the promise must outlive set_value even when this thread wakes and returns at once.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    submit([&fn, done] {
      fn();
      done->set_value();
    });
    f.wait();
  }

  void adopt(pid_t pid, UniqueFd pidfd) {
    auto shared = std::make_shared<UniqueFd>(std::move(pidfd));
    submit([this, pid, shared] { orphans_.push_back({pid, std::move(*shared)}); });
  }

 private:
  struct Orphan {
    pid_t pid;
    UniqueFd pidfd;
  };

  ProcessThread() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      log::info("process", "eventfd failed: {}", detail::errno_text(errno));
      std::abort();
    }
    std::thread t([this] {
      // Signals are for the other threads; this one only clones and reaps. The child
      // starts with every signal blocked, so no handler of ours can run in it, and unblocks them
      // just before exec.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    });
    id_ = t.get_id();
    t.detach();
  }

  void submit(std::move_only_function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  [[noreturn]] void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({.fd = wake_.get(), .events = POLLIN, .revents = 0});
      for (const Orphan& o : orphans_) fds.push_back({.fd = o.pidfd.get(), .events = POLLIN, .revents = 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t n;
        while (::read(wake_.get(), &n, sizeof n) < 0 && errno == EINTR) {
        }
        std::deque<std::move_only_function<void()>> jobs;
        {
          std::lock_guard lk(mu_);
          jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
      }
      // Orphans may have been added by the jobs: only the first fds.size()-1 were polled.
      std::size_t polled = fds.size() - 1;
      std::vector<Orphan> keep;
      for (std::size_t i = 0; i < orphans_.size(); ++i) {
        if (i < polled && fds[i + 1].revents) {
          siginfo_t info{};
          int r = ::waitid(P_PID, static_cast<id_t>(orphans_[i].pid), &info, WEXITED | WNOHANG);
          if (r == 0 ? info.si_pid != 0 : errno == ECHILD) continue;  // reaped (or not ours any more)
        }
        keep.push_back(std::move(orphans_[i]));
      }
      orphans_.swap(keep);
    }
  }

  UniqueFd wake_;
  std::thread::id id_;
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<Orphan> orphans_;  // the thread's own
};

// Steps of the child between clone and exec; each failure is reported as (step, errno).
enum Step : int { step_setsid = 1, step_pdeathsig, step_stdio, step_chdir, step_exec, step_ctty };

// Everything the child needs, prepared before the clone. The child shares our memory until it
// execs (CLONE_VM): it reads the plan, writes nothing but `failed_step` and `failed_errno`, and
// makes raw system calls only (no allocation, no lock, no libc state, no sanitizer hook).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // source fd per standard stream, -1 = inherit
  pid_t parent = 0;
  int fd_limit = 0;  // for the close-on-exec fallback on kernels without close_range
  int ctty = -1;     // becomes the controlling terminal of the new session
  bool pdeathsig = true;
  // Set by the child when it gives up; read by us once clone has returned (the parent thread is
  // suspended until the child has exec'd or exited, CLONE_VFORK).
  volatile int failed_step = 0;
  volatile int failed_errno = 0;
};

#define QUILM_CHILD_CODE __attribute__((noinline, no_sanitize("address", "undefined")))

// A system call without errno: the result, or -errno.
QUILM_CHILD_CODE long child_sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r = ::syscall(nr, a, b, c, d);
  return r < 0 ? -static_cast<long>(errno) : r;
}

[[noreturn]] QUILM_CHILD_CODE void fail_in_child(ChildPlan& plan, int step, long err) {
  plan.failed_errno = static_cast<int>(-err);
  plan.failed_step = step;
  for (;;) ::syscall(SYS_exit_group, 127);
}

// The kernel's form of struct sigaction for rt_sigaction (x86-64 and the generic layout alike for
// SIG_DFL: no restorer is needed).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Runs in the cloned child on its own stack, until exec.
[[noreturn]] QUILM_CHILD_CODE void child_main(ChildPlan& plan) {
  // Every signal is blocked on the process thread, so no handler of ours runs here. Handlers and
  // ignored signals are the parent's business; the program we start expects defaults. Ignored
  // signals would even survive exec (a child with SIGPIPE ignored never dies of a closed pipe).
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (long s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) child_sys(SYS_rt_sigaction, s, reinterpret_cast<long>(&dfl), 0, 8);
  }

  long r = child_sys(SYS_setsid);
  if (r < 0) fail_in_child(plan, step_setsid, r);
  // A session leader without a controlling terminal acquires the first terminal it opens; the
  // slave is already open, so it is claimed explicitly.
  if (plan.ctty >= 0 && (r = child_sys(SYS_ioctl, plan.ctty, TIOCSCTTY, 0)) < 0)
    fail_in_child(plan, step_ctty, r);
  if (plan.pdeathsig) {
    if ((r = child_sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) fail_in_child(plan, step_pdeathsig, r);
    // The parent may have died between clone and prctl; then nobody would send the signal.
    if (child_sys(SYS_getppid) != plan.parent) fail_in_child(plan, step_pdeathsig, -ESRCH);
  }

  int src[3] = {plan.stdio[0], plan.stdio[1], plan.stdio[2]};
  // A source that is itself one of 0..2 (the parent had a standard stream closed) could be
  // overwritten by an earlier dup2: move it out of the way first.
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
      r = child_sys(SYS_fcntl, src[i], F_DUPFD_CLOEXEC, 3);
      if (r < 0) fail_in_child(plan, step_stdio, r);
      src[i] = static_cast<int>(r);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    r = src[i] == i ? child_sys(SYS_fcntl, i, F_SETFD, 0) : child_sys(SYS_dup3, src[i], i, 0);
    if (r < 0) fail_in_child(plan, step_stdio, r);
  }

  if (plan.cwd && (r = child_sys(SYS_chdir, reinterpret_cast<long>(plan.cwd))) < 0)
    fail_in_child(plan, step_chdir, r);

  // No descriptor of ours may leak into the program, whoever opened it and however.
  if (child_sys(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < plan.fd_limit; ++fd) child_sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }

  // Last: the mask the program starts with is empty, and every handler is the default by now.
  unsigned long none = 0;
  child_sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);

  r = child_sys(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
                reinterpret_cast<long>(plan.envp));
  fail_in_child(plan, step_exec, r);
}

QUILM_CHILD_CODE int child_entry(void* plan) { child_main(*static_cast<ChildPlan*>(plan)); }

// The stack the child runs on between clone and exec. Only the process thread clones, and it
// waits for each child to exec, so one stack serves every spawn. A guard page below it turns an
// overflow into a crash of the child instead of a write into our memory.
class ChildStack {
 public:
  ChildStack() {
    void* p = ::mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
    if (p == MAP_FAILED) return;
    ::mprotect(p, kGuard, PROT_NONE);
    base_ = static_cast<char*>(p);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_) ::munmap(base_, kGuard + kSize);
  }
  // The top (stacks grow down), 16-byte aligned; null when the mapping failed.
  void* top() const { return base_ ? base_ + kGuard + kSize : nullptr; }

 private:
  static constexpr std::size_t kGuard = 4096;
  static constexpr std::size_t kSize = 64 * 1024;
  char* base_ = nullptr;
};

// Clones the child described by `plan` and waits until it has exec'd or given up. The pidfd comes
// from the clone itself, so it surely names this child. Runs on the process thread.
pid_t clone_child(ChildPlan& plan, UniqueFd& pidfd, int& err) {
  static ChildStack stack;  // the process thread's alone
  if (!stack.top()) {
    err = ENOMEM;
    return -1;
  }
  int fd = -1;
  pid_t pid = ::clone(child_entry, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &fd);
  if (pid < 0) {
    err = errno;
    return -1;
  }
  pidfd.reset(fd);
  return pid;
}

std::unexpected<SpawnError> spawn_error(const std::string& program, int err, std::string reason) {
  return std::unexpected(SpawnError{program, err, std::move(reason)});
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH lookup with the child's PATH; the first executable regular file wins, like execvp.
std::optional<std::string> search_path(const std::string& name,
                                       const std::map<std::string, std::string>& env) {
  auto it = env.find("PATH");
  std::string_view path = it != env.end() ? std::string_view(it->second) : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The parent's end and the child's end of one standard stream.
struct StreamSetup {
  UniqueFd parent_end;
  UniqueFd child_end;  // what the child gets (closed in the parent after the clone)
  int borrowed = -1;   // Stdio::fd: not ours to close
};

Result<StreamSetup> setup_stream(const Stdio& s, int which) {
  StreamSetup out;
  switch (s.kind) {
    case Stdio::Kind::inherit:
      break;
    case Stdio::Kind::null: {
      int fd = ::open("/dev/null", (which == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return fail("/dev/null: " + detail::errno_text(errno));
      out.child_end.reset(fd);
      break;
    }
    case Stdio::Kind::pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return fail("pipe: " + detail::errno_text(errno));
      if (which == 0) {
        out.child_end.reset(p[0]);
        out.parent_end.reset(p[1]);
      } else {
        out.parent_end.reset(p[0]);
        out.child_end.reset(p[1]);
      }
      break;
    }
    case Stdio::Kind::file: {
      int flags = which == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
      int fd = ::open(s.path.c_str(), flags | O_CLOEXEC, quilm::fs::creation_mode(s.path, 0644));
      if (fd < 0) return fail(s.path.string() + ": " + detail::errno_text(errno));
      out.child_end.reset(fd);
      break;
    }
    case Stdio::Kind::fd:
      if (s.fd < 0) return fail("invalid descriptor for a standard stream");
      out.borrowed = s.fd;
      break;
  }
  return out;
}

std::string step_reason(int step, int err, const ChildPlan& plan) {
  std::string text = detail::errno_text(err);
  switch (step) {
    case step_exec:
      return text;
    case step_chdir:
      return fmt::format("working directory {}: {}", plan.cwd, text);
    case step_setsid:
      return "setsid: " + text;
    case step_pdeathsig:
      return "PR_SET_PDEATHSIG: " + text;
    case step_stdio:
      return "standard streams: " + text;
    case step_ctty:
      return "controlling terminal: " + text;
    default:
      return text;
  }
}

// Now in the clock ticks after boot that /proc/<pid>/stat gives start times in (rounded down, as
// the kernel rounds them), so a process started later never shows an earlier start; 0 when unknown.
unsigned long long boot_ticks_now() {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const unsigned long long ns = static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                                static_cast<unsigned long long>(now.tv_nsec);
  return ns / (1000000000ull / static_cast<unsigned long long>(ticks_per_second));
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

}  // namespace

namespace detail {
void adopt(pid_t pid, UniqueFd pidfd) { ProcessThread::get().adopt(pid, std::move(pidfd)); }
}  // namespace detail

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal {} (SIG{})", *signal, abbrev) : fmt::format("signal {}", *signal);
  }
  return "unknown";
}

std::string SpawnError::text() const { return fmt::format("failed to spawn {}: {}", program, reason); }

std::expected<Child, SpawnError> spawn(const SpawnOptions& options) {
  const std::string program = options.program        ? *options.program
                              : options.argv.empty() ? std::string()
                                                     : options.argv.front();
  if (program.empty()) return spawn_error(program, EINVAL, "no program given");
  detail::ignore_sigpipe();

  // A NUL would cut the text short in the child without a word: refuse it instead.
  if (program.find('\0') != std::string::npos)
    return spawn_error(program, EINVAL, "an argument contains a NUL character");
  for (const auto& a : options.argv)
    if (a.find('\0') != std::string::npos)
      return spawn_error(program, EINVAL, "an argument contains a NUL character");
  // The caller's map is read where it lies: the environment the child gets is that map with the
  // tree mark set in it, written out in the map's order.
  std::map<std::string, std::string> snapshot;
  if (!options.env) snapshot = quilm::env::snapshot();
  const std::map<std::string, std::string>& env = options.env ? *options.env : snapshot;
  for (const auto& [k, v] : env)
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos ||
        k.find('=') != std::string::npos)
      return spawn_error(program, EINVAL, "an environment entry contains a NUL character or a bad name");
  std::string mark, mark_name;
  if (!options.independent) {
    auto [name, value] = next_tree_mark();
    mark = name + "=" + value;
    mark_name = std::move(name);
  }
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program, env);
    if (!found) return spawn_error(program, ENOENT, detail::errno_text(ENOENT));
    path = *found;
  }

  // Every string the child touches lives here, built before the clone.
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size() + 1);
  bool mark_placed = mark.empty();
  for (const auto& [k, v] : env) {
    if (!mark_placed && k >= mark_name) {
      env_strings.push_back(mark);
      mark_placed = true;
      if (k == mark_name) continue;
    }
    env_strings.push_back(k + "=" + v);
  }
  if (!mark_placed) env_strings.push_back(mark);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv.empty() ? std::vector<std::string>{program} : options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();

  StreamSetup streams[3];
  const Stdio* which[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i) {
    auto s = setup_stream(*which[i], i);
    if (!s) return spawn_error(program, EINVAL, s.error());
    streams[i] = std::move(*s);
  }

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd ? cwd.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = streams[i].borrowed >= 0 ? streams[i].borrowed : streams[i].child_end.get();
  }
  plan.ctty = options.controlling_terminal;
  plan.pdeathsig = !options.independent;
  plan.parent = ::getpid();
  rlimit lim{};
  plan.fd_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
                      : 65536;

  pid_t pid = -1;
  int clone_errno = 0;
  UniqueFd pidfd;
  const auto spawned_at = std::chrono::steady_clock::now();
  const unsigned long long start_floor = boot_ticks_now();
  ProcessThread::get().run([&] { pid = clone_child(plan, pidfd, clone_errno); });
  if (pid < 0) return spawn_error(program, clone_errno, "clone: " + detail::errno_text(clone_errno));

  // Our copies of the child's ends must go, or we would never see end-of-file on its pipes.
  for (auto& s : streams) s.child_end.reset();

  if (plan.failed_step != 0) {
    // The child has exited already (it gives up only by exiting): reap it.
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
    }
    const int step = plan.failed_step, err = plan.failed_errno;
    return spawn_error(program, err, step_reason(step, err, plan));
  }

  Child child;
  child.pid_ = pid;
  child.pidfd_ = std::move(pidfd);
  child.stdin_ = std::move(streams[0].parent_end);
  child.stdout_ = std::move(streams[1].parent_end);
  child.stderr_ = std::move(streams[2].parent_end);
  child.kill_on_drop_ = options.kill_on_drop;
  child.mark_ = std::move(mark);
  child.spawned_at_ = spawned_at;
  child.start_floor_ = start_floor;
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::exchange(o.status_, std::nullopt)),
      kill_on_drop_(o.kill_on_drop_),
      mark_(std::move(o.mark_)),
      spawned_at_(o.spawned_at_),
      start_floor_(o.start_floor_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
    kill_on_drop_ = o.kill_on_drop_;
    mark_ = std::move(o.mark_);
    spawned_at_ = o.spawned_at_;
    start_floor_ = o.start_floor_;
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    if (kill_on_drop_) detail::pidfd_signal(pidfd_.get(), SIGKILL);
    auto done = try_wait();
    if (done && !*done) detail::adopt(pid_, std::move(pidfd_));
  }
  pid_ = -1;
  pidfd_.reset();
  status_.reset();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    return fail(fmt::format("waiting for process {}: {}", pid_, detail::errno_text(errno)));
  }
  status_ = status_of(info);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) == 0) break;
    if (errno == EINTR) continue;
    return fail(fmt::format("waiting for process {}: {}", pid_, detail::errno_text(errno)));
  }
  status_ = status_of(info);
  if (!status_) return fail(fmt::format("waiting for process {}: no status", pid_));
  return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30);
  detail::wait_readable(pidfd_.get(), static_cast<int>(ms));
  return try_wait();
}

Result<void> Child::signal(int sig) {
  if (pid_ <= 0) return fail("no child process");
  if (status_) return {};
  int err = detail::pidfd_signal(pidfd_.get(), sig);
  if (err == 0 || err == ESRCH) return {};
  return fail(fmt::format("signalling process {}: {}", pid_, detail::errno_text(err)));
}

Result<void> Child::kill() { return signal(SIGKILL); }

ProcessGroup Child::group() const {
  if (pid_ <= 0) return {};
  UniqueFd dup;
  if (pidfd_ && !status_) dup.reset(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
  // Taken before the clone on the clock /proc counts start times on, so no descendant of the child
  // started earlier; 0 (unknown) once the child is reaped.
  const unsigned long long since = dup ? start_floor_ : 0;
  return ProcessGroup(pid_, std::move(dup), mark_, since, spawned_at_);
}

}  // namespace quilm::platform
