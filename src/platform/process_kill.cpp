// Killing whole process trees: ProcessGroup and tree_kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/log.h"
#include "platform/process.h"
#include "platform/process_internal.h"
#include "platform/procinfo.h"

namespace quilm::platform {
namespace {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
  // Clock ticks after boot at which the process started (the 22nd field).
  unsigned long long start = 0;
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and parentheses
// (hence the search for the last ')').
std::optional<ProcInfo> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view line(buf, static_cast<std::size_t>(n));
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  line.remove_prefix(close + 2);  // ") "
  ProcInfo info;
  info.pid = pid;
  info.state = line.front();
  pid_t* fields[] = {&info.ppid, &info.pgid, &info.sid};
  std::size_t pos = 1;
  const auto skip_spaces = [&] {
    while (pos < line.size() && line[pos] == ' ') ++pos;
  };
  for (pid_t* field : fields) {
    skip_spaces();
    auto [end, ec] = std::from_chars(line.data() + pos, line.data() + line.size(), *field);
    if (ec != std::errc()) return std::nullopt;
    pos = static_cast<std::size_t>(end - line.data());
  }
  // Fields 7 to 21 (terminal, flags, fault and time counters, priority, threads, itrealvalue).
  for (int field = 7; field <= 21; ++field) {
    skip_spaces();
    while (pos < line.size() && line[pos] != ' ') ++pos;
  }
  skip_spaces();
  auto [end, ec] = std::from_chars(line.data() + pos, line.data() + line.size(), info.start);
  if (ec != std::errc()) return std::nullopt;
  return info;
}

std::vector<ProcInfo> scan_proc() {
  std::vector<ProcInfo> out;
  for (pid_t pid : procinfo::proc_pids())
    if (auto info = read_stat(pid)) out.push_back(*info);
  return out;
}

bool exited(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// One kill of a tree. Every victim is held by a pidfd from the moment it is found, so a signal can
// never reach a process that merely inherited a recycled pid.
class Sweep {
 public:
  // `root_trusted`: `root` still names the process the caller meant (it has not exited), so its
  // children by parent link are victims too. When it has exited its pid may have been recycled, and
  // only the members of its group and session (which keep the number in use) are trusted.
  // `mark`: the tree mark of the spawn that started `root` (empty when unknown); every process that
  // still carries it descends from that spawn, wherever it moved. `since`: the start time of
  // `root` (0 when unknown); a descendant cannot have started before it, so the environment of an
  // older process (an expensive read: it locks that process's memory) is never looked at.
  Sweep(pid_t root, bool root_trusted, std::string mark = {}, unsigned long long since = 0)
      : root_(root), root_trusted_(root_trusted), mark_(std::move(mark)), since_(since) {
    self_ = ::getpid();
    // Never our own group or session, whatever the caller passed.
    by_group_ = root != ::getpgrp() && root != ::getsid(0);
  }

  // Finds and stops victims until a scan finds no new one, then kills them all.
  void kill_all() {
    for (int round = 0; round < 64; ++round) {
      std::vector<std::size_t> fresh = collect();
      if (fresh.empty()) break;
      // A stopped process cannot fork, and only a stopped (not yet dead) parent keeps the parent
      // links to its children, so stop before killing and let the stops land before the next scan.
      for (std::size_t i : fresh) detail::pidfd_signal(victims_[i].pidfd.get(), SIGSTOP);
      wait_stopped(fresh);
    }
    for (auto& v : victims_) detail::pidfd_signal(v.pidfd.get(), SIGKILL);
    // Members of the group we could not open a pidfd for (raced with their start) get it this way.
    if (by_group_ && root_ > 1) ::killpg(root_, SIGKILL);
  }

  // Waits until every victim has exited; returns how many still run at the deadline.
  std::size_t wait_gone(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      for (auto& v : victims_) {
        if (!detail::wait_readable(v.pidfd.get(), 0))
          fds.push_back({.fd = v.pidfd.get(), .events = POLLIN, .revents = 0});
      }
      if (fds.empty()) return 0;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fds.size();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    }
  }

  std::size_t count() const { return victims_.size(); }

 private:
  struct Victim {
    pid_t pid;
    UniqueFd pidfd;
  };

  bool is_victim(pid_t pid) const {
    return std::any_of(victims_.begin(), victims_.end(), [&](const Victim& v) { return v.pid == pid; });
  }

  bool belongs(const ProcInfo& p) const {
    if (p.pid == self_ || p.pid <= 1) return false;
    if (root_trusted_ && p.pid == root_) return true;
    if (by_group_ && (p.pgid == root_ || p.sid == root_)) return true;
    return is_victim(p.ppid) || marked_.contains(p.pid);
  }

  // Adds every process of the tree not yet held; returns their indexes.
  std::vector<std::size_t> collect() {
    std::vector<ProcInfo> procs = scan_proc();
    marked_.clear();
    if (!mark_.empty())
      for (const ProcInfo& p : procs)
        if (p.pid != self_ && p.start >= since_ && !exited(p.state) && !is_victim(p.pid) &&
            detail::has_tree_mark(p.pid, mark_))
          marked_.insert(p.pid);
    std::vector<std::size_t> fresh;
    // Parent links form chains in any order of pids: repeat until nothing is added.
    for (bool added = true; added;) {
      added = false;
      for (const ProcInfo& p : procs) {
        if (exited(p.state) || is_victim(p.pid) || !belongs(p)) continue;
        auto fd = detail::open_pidfd(p.pid);
        if (!fd) continue;  // already gone
        // The pidfd was opened after the scan: check that it holds the process we judged.
        auto again = read_stat(p.pid);
        if (!again || exited(again->state) || !belongs(*again)) continue;
        if (marked_.contains(p.pid) && !detail::has_tree_mark(p.pid, mark_)) continue;
        victims_.push_back({p.pid, std::move(*fd)});
        fresh.push_back(victims_.size() - 1);
        added = true;
      }
    }
    return fresh;
  }

  void wait_stopped(const std::vector<std::size_t>& which) {
    // Bounded (about 50 ms): a process in uninterruptible sleep stops only when it wakes; the next
    // scan and the group kill still catch what it forks meanwhile. A stop usually lands within
    // microseconds, and a kill waits for this, so the first looks come quickly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (int tries = 0;; ++tries) {
      bool all = true;
      for (std::size_t i : which) {
        auto st = read_stat(victims_[i].pid);
        if (st && !exited(st->state) && st->state != 'T' && st->state != 't') all = false;
      }
      if (all || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(tries < 10 ? std::chrono::microseconds(100) : std::chrono::milliseconds(1));
    }
  }

  pid_t root_;
  bool root_trusted_;
  std::string mark_;
  unsigned long long since_;
  std::set<pid_t> marked_;  // carriers of the mark in the current scan
  pid_t self_;
  bool by_group_;
  std::vector<Victim> victims_;
};

bool refused(pid_t pid) { return pid <= 1 || pid == ::getpid(); }

// Sweeps for what the leader of a dropped group left behind once it has ended itself (background
// processes, and those that moved to a session of their own). Finding them takes a scan of every
// process's /proc entries: milliseconds on a busy machine, which the owner of the group should not
// wait for at the end of every command. The sweeps run in order on a thread of their own; those
// still queued when the application exits run on the exiting thread, so none is lost. Groups
// dropped faster than one scan takes (short commands one after another) share one scan, and only a
// group that it shows something of is swept on its own.
class LeftoverSweeper {
 public:
  static LeftoverSweeper& get() {
    static LeftoverSweeper* s = new LeftoverSweeper;  // never destroyed: the thread outlives statics
    return *s;
  }

  void submit(pid_t pgid, std::string mark, unsigned long long since,
              std::chrono::steady_clock::time_point born) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back({pgid, std::move(mark), since, born});
    }
    wake_.notify_one();
  }

 private:
  struct Job {
    pid_t pgid;
    std::string mark;
    unsigned long long since;
    std::chrono::steady_clock::time_point born;
  };

  LeftoverSweeper() {
    std::thread([this] { loop(); }).detach();
    std::atexit([] { get().drain(); });
  }

  static void run(Job& job) {
    Sweep sweep(job.pgid, false, std::move(job.mark), job.since);
    sweep.kill_all();
  }

  // What a Sweep of an ended leader finds in its first scan: the members of its session (a member
  // of its group is one too, or the group id names another session's group, which the group kill
  // below reaches anyway), unless that session is ours, and the live carriers of its mark that
  // started after it. With none of them, such a sweep holds no victim and ends with the group kill
  // alone, so that is all a job that the shared look shows nothing of needs. The look asks each
  // process for its session (a system call, not a /proc file), and reads the /proc files of those
  // that may be newer than the leader only.
  static void run_batch(std::deque<Job>& jobs) {
    const pid_t self = ::getpid(), own_group = ::getpgrp(), own_session = ::getsid(0);
    const auto by_group = [&](pid_t root) { return root != own_group && root != own_session; };
    std::vector<bool> seen(jobs.size(), false);
    std::vector<pid_t> pids;
    // A /proc that can be read lists this process at least: an empty listing means no look at all.
    const std::vector<pid_t> listed = procinfo::proc_pids();
    if (listed.empty()) seen.assign(jobs.size(), true);  // each sweep makes its own
    for (pid_t pid : listed) {
      if (pid <= 1 || pid == self) continue;
      const pid_t sid = ::getsid(pid);
      if (sid < 0) continue;  // gone
      for (std::size_t i = 0; i < jobs.size(); ++i)
        if (by_group(jobs[i].pgid) && sid == jobs[i].pgid) seen[i] = true;
      pids.push_back(pid);
    }
    // Read after the listing: every pid it holds was handed out by then.
    const std::optional<pid_t> last = last_pid();
    std::map<pid_t, std::optional<ProcInfo>> stats;
    std::map<pid_t, std::string> environs;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Job& job = jobs[i];
      if (seen[i] || job.mark.empty()) continue;
      const bool newer_by_pid = last && pids_cannot_have_wrapped(job.born);
      for (pid_t pid : pids) {
        if (newer_by_pid && !detail::handed_out_after(pid, job.pgid, *last)) continue;
        auto st = stats.find(pid);
        if (st == stats.end()) st = stats.emplace(pid, read_stat(pid)).first;
        if (!st->second || exited(st->second->state) || st->second->start < job.since) continue;
        auto env = environs.find(pid);
        if (env == environs.end()) env = environs.emplace(pid, detail::read_environ(pid)).first;
        if (detail::environ_holds(env->second, job.mark)) {
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (seen[i])
        run(jobs[i]);
      else if (jobs[i].pgid > 1 && by_group(jobs[i].pgid))
        ::killpg(jobs[i].pgid, SIGKILL);
    }
  }

  // The last pid the kernel handed out in our namespace.
  static std::optional<pid_t> last_pid() {
    UniqueFd fd(::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[32];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
  }

  // The kernel hands pids out in rising order, going round to the low numbers at pid_max, so a
  // process that started after the leader has a pid after the leader's and up to the last one, in
  // that circular order, as long as the numbers have not gone round once since. Going round takes
  // pid_max - 300 new processes or threads; no machine makes more than one per microsecond per
  // processor, so a leader younger than that many microseconds divided by the processors is safe.
  static bool pids_cannot_have_wrapped(std::chrono::steady_clock::time_point born) {
    if (born == std::chrono::steady_clock::time_point{}) return false;
    static const long long budget_us = [] {
      long long pid_max = 0;
      if (UniqueFd fd(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC)); fd) {
        char buf[32];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) std::from_chars(buf, buf + n, pid_max);
      }
      return detail::pid_wrap_budget_us(pid_max, ::sysconf(_SC_NPROCESSORS_CONF));
    }();
    const auto age = std::chrono::steady_clock::now() - born;
    return age >= std::chrono::steady_clock::duration::zero() && age < std::chrono::microseconds(budget_us);
  }

  [[noreturn]] void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return !jobs_.empty(); });
      std::deque<Job> batch;
      batch.swap(jobs_);
      ++running_;
      lk.unlock();
      run_batch(batch);
      lk.lock();
      --running_;
      idle_.notify_all();
    }
  }

  // At exit: the queued sweeps here and now, then the one in progress awaited.
  void drain() {
    std::unique_lock lk(mu_);
    while (!jobs_.empty()) {
      std::deque<Job> batch;
      batch.swap(jobs_);
      lk.unlock();
      run_batch(batch);
      lk.lock();
    }
    idle_.wait_for(lk, std::chrono::seconds(2), [&] { return running_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job> jobs_;
  int running_ = 0;
};

}  // namespace

namespace detail {
bool handed_out_after(pid_t pid, pid_t first, pid_t last) {
  if (first <= last) return pid > first && pid <= last;
  return pid > first || pid <= last;
}

long long pid_wrap_budget_us(long long pid_max, long cpus) {
  return pid_max > 600 ? (pid_max - 600) / std::max(1L, cpus) : 0;
}

unsigned long long start_time(pid_t pid) {
  auto info = read_stat(pid);
  return info ? info->start : 0;
}
}  // namespace detail

Result<void> tree_kill(pid_t pid, std::chrono::milliseconds timeout) {
  // kill(0) and kill(-1) would reach our own group or every process we may signal; pid 1 and
  // ourselves are never what a caller means either.
  if (refused(pid)) return fail(fmt::format("refusing to kill the process tree of pid {}", pid));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto root_fd = detail::open_pidfd(pid);
  std::string mark = root_fd ? detail::tree_mark_of(pid) : std::string();
  const unsigned long long since = root_fd ? detail::start_time(pid) : 0;
  // Still alive after the reads: they were of the process the pidfd holds.
  bool alive = root_fd && detail::pidfd_signal(root_fd->get(), 0) == 0;
  Sweep sweep(pid, alive, alive ? std::move(mark) : std::string(), alive ? since : 0);
  sweep.kill_all();
  std::size_t left = sweep.wait_gone(deadline);
  if (left > 0) {
    return fail(fmt::format("{} of {} processes of the tree of pid {} still run after {} ms", left,
                            sweep.count(), pid, timeout.count()));
  }
  return {};
}

Result<std::size_t> signal_session(pid_t sid, int sig) {
  if (refused(sid) || sid == ::getsid(0))
    return fail(fmt::format("refusing to signal the session of pid {}", sid));
  std::size_t n = 0;
  for (const ProcInfo& p : scan_proc()) {
    if (p.sid != sid || exited(p.state) || p.pid == ::getpid()) continue;
    // Through a pidfd: the process found in the scan, never a pid recycled since.
    auto fd = detail::open_pidfd(p.pid);
    if (!fd) continue;
    auto again = read_stat(p.pid);
    if (!again || again->sid != sid) continue;
    if (detail::pidfd_signal(fd->get(), sig) == 0) ++n;
  }
  return n;
}

ProcessGroup::ProcessGroup(pid_t leader) {
  if (refused(leader)) return;
  pgid_ = leader;
  if (auto fd = detail::open_pidfd(leader)) {
    leader_pidfd_ = std::move(*fd);
    mark_ = detail::tree_mark_of(leader);
    since_ = detail::start_time(leader);
    // Gone meanwhile: the pid may have been reused, so what was read may be another process's.
    if (detail::pidfd_signal(leader_pidfd_.get(), 0) != 0) {
      mark_.clear();
      since_ = 0;
    }
  }
}

ProcessGroup::ProcessGroup(ProcessGroup&& o) noexcept
    : pgid_(std::exchange(o.pgid_, -1)),
      leader_pidfd_(std::move(o.leader_pidfd_)),
      mark_(std::move(o.mark_)),
      since_(std::exchange(o.since_, 0)),
      born_(o.born_) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& o) noexcept {
  if (this != &o) {
    kill();
    pgid_ = std::exchange(o.pgid_, -1);
    leader_pidfd_ = std::move(o.leader_pidfd_);
    mark_ = std::move(o.mark_);
    since_ = std::exchange(o.since_, 0);
    born_ = o.born_;
  }
  return *this;
}

ProcessGroup::~ProcessGroup() { kill(); }

void ProcessGroup::kill() {
  pid_t pgid = std::exchange(pgid_, -1);
  if (refused(pgid)) return;
  bool leader_alive = leader_pidfd_ && detail::pidfd_signal(leader_pidfd_.get(), 0) == 0;
  leader_pidfd_.reset();
  if (!leader_alive) {
    // Only leftovers can remain, and no parent link leads to them from the leader any more.
    LeftoverSweeper::get().submit(pgid, std::move(mark_), std::exchange(since_, 0), born_);
    return;
  }
  Sweep sweep(pgid, true, std::move(mark_), std::exchange(since_, 0));
  sweep.kill_all();
}

pid_t ProcessGroup::release() {
  leader_pidfd_.reset();
  return std::exchange(pgid_, -1);
}

}  // namespace quilm::platform
