// Child processes on Linux.
//
// Every child we start:
//  - is started from an argv vector (no shell) with an explicit environment (by default the
//    environment overlay's snapshot, core/env.h) and an optional working directory;
//  - leads its own session and process group (setsid), so that the whole group can be killed with one
//    signal and a terminal's job control never reaches it;
//  - gets SIGKILL when the application dies (PR_SET_PDEATHSIG). The kernel sends that signal when the
//    *thread* that created the child ends, not the process, so every child is created on one
//    dedicated thread that lives as long as the process: a child started from a short-lived worker
//    thread would otherwise be killed the moment that worker exits;
//  - is created vfork-style (clone with CLONE_VM | CLONE_VFORK on a stack of its own): no copy of our
//    address space is made, which costs far more than the exec on a large process. Until it execs,
//    the child only makes raw system calls and writes nothing of ours but its failure report;
//  - inherits no descriptor except its standard streams (every other fd is close-on-exec in the child);
//  - reports a failure before or of exec back through the memory it shares with us until then, so
//    `spawn` fails with the system's text ("No such file or directory", ...) instead of returning a
//    child that exits with 127.
//
// Exit is observed through a pidfd, which becomes readable when the child exits: the runtime polls it
// (process_asio.h) so no thread blocks in waitpid. A Child that is dropped while still running is
// killed (unless detached) and reaped in the background, so no zombie stays behind.
//
// Every child also gets a tree mark in its environment (QUILM_NEXT_TREE=<token of this process>-<n>,
// one per spawn), which its descendants inherit wherever they move (a session of their own, a
// double fork, re-parented to init). The kills below use it to find such escapees, and the child
// guard (start_child_guard) ends every marked process once the application is gone, kill -9 of
// the application included.
//
// Killing: `ProcessGroup` SIGKILLs its group (and the group's escapees, see tree_kill) when dropped;
// `tree_kill` kills a process with all its descendants and waits until they are gone. Neither ever
// signals a process id <= 0 (kill(0)/kill(-1) would hit our own group or every process we may signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::platform {

using quilm::UniqueFd;

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { inherit, null, pipe, file, fd };
  Kind kind = Kind::inherit;
  std::filesystem::path path;  // file: opened for reading (stdin) or writing (stdout/stderr)
  bool append = false;         // file as output: append instead of truncate
  int fd = -1;                 // fd: a descriptor of ours, duplicated into the child (not taken)

  static Stdio inherit() { return {}; }
  static Stdio null() { return {.kind = Kind::null}; }
  static Stdio pipe() { return {.kind = Kind::pipe}; }
  static Stdio file(std::filesystem::path p, bool append = false) {
    return {.kind = Kind::file, .path = std::move(p), .append = append};
  }
  static Stdio borrow(int fd) { return {.kind = Kind::fd, .fd = fd}; }
};

struct SpawnOptions {
  // argv[0] is also the program, unless `program` is given. A program without a '/' is looked up on
  // the PATH of the child's environment; one with a '/' is used as it is (a relative one is resolved
  // in the child's working directory).
  std::vector<std::string> argv;
  std::optional<std::string> program;
  // The child's whole environment. Unset: quilm::env::snapshot() at the time of the spawn.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::null();  // an agent must never read our own terminal by accident
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  // Dropping a Child that still runs kills it (SIGKILL). False: it keeps running and is reaped in the
  // background when it ends.
  bool kill_on_drop = true;
  // A terminal device of ours (a pseudo-terminal's slave end) that becomes the child's controlling
  // terminal in its new session; -1: none. Its standard streams are set separately.
  int controlling_terminal = -1;
  // A program the user asked for (an editor, a file manager): it is theirs, not part of this
  // application, so it gets neither the death signal nor the tree mark and outlives us.
  bool independent = false;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // "exit code 3", "signal 9 (SIGKILL)"
  std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Why a spawn failed. `reason` is the system's text, naming the step when it is not exec itself
// ("No such file or directory", "working directory /x: No such file or directory").
struct SpawnError {
  std::string program;
  int error = 0;  // errno
  std::string reason;

  // "failed to spawn <program>: <reason>"
  std::string text() const;
  // So that QTRY(spawn(...)) works inside functions returning Result<T>.
  operator std::string() const { return text(); }
};

class ProcessGroup;

// A started child. Not thread-safe: share it behind a mutex.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Readable (poll/epoll/asio) once the child has exited. Owned by the Child.
  int pidfd() const { return pidfd_.get(); }

  // The parent ends of the pipes asked for (invalid when that stream was not a pipe or was taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  bool has_stdin() const { return bool(stdin_); }
  bool has_stdout() const { return bool(stdout_); }
  bool has_stderr() const { return bool(stderr_); }

  // Reaps the child when it has exited; nullopt while it runs. Once reaped, every wait returns the
  // same status.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child exits (blocking pool only).
  Result<ExitStatus> wait();
  // Blocks at most `timeout`; nullopt when the child still runs then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // The status once reaped.
  std::optional<ExitStatus> status() const { return status_; }

  // Sends a signal to the child alone, through its pidfd (so never to a recycled pid). Nothing
  // happens once it has been reaped.
  Result<void> signal(int sig);
  Result<void> kill();

  // The child's process group (it leads one). The group is killed when the returned object is dropped.
  ProcessGroup group() const;

  // Gives up ownership: the child keeps running after this object is dropped and is reaped in the
  // background.
  void detach() { kill_on_drop_ = false; }

 private:
  friend std::expected<Child, SpawnError> spawn(const SpawnOptions& options);
  void drop();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = true;
  std::string mark_;                                    // "NAME=value", the tree mark this child was given
  std::chrono::steady_clock::time_point spawned_at_{};  // taken just before the child was created
  unsigned long long start_floor_ = 0;  // no later than its start time, in /proc's ticks after boot
};

// Starts a child as described at the top of this file. Blocks only until the child has exec'd
// (or failed to).
std::expected<Child, SpawnError> spawn(const SpawnOptions& options);

// Owns a process group: dropping it SIGKILLs every process of the group and every descendant of the
// leader that left the group (see tree_kill), without waiting for them to die. When the leader has
// ended already, only what it left behind can remain: the search for that (a scan of /proc) runs on
// a thread of the platform's a moment later, so that the drop does not wait for it. Move-only; share
// it with a shared_ptr when several owners need it alive.
class ProcessGroup {
 public:
  ProcessGroup() = default;
  // The group led by `leader`; a leader <= 0 gives an empty group that kills nothing.
  explicit ProcessGroup(pid_t leader);
  ProcessGroup(ProcessGroup&& o) noexcept;
  ProcessGroup& operator=(ProcessGroup&& o) noexcept;
  ~ProcessGroup();

  pid_t id() const { return pgid_; }
  bool empty() const { return pgid_ <= 0; }
  // Kills now instead of at drop; the group is empty afterwards.
  void kill();
  // Lets go without killing; returns the group id.
  pid_t release();

 private:
  friend class Child;
  ProcessGroup(pid_t leader, UniqueFd leader_pidfd, std::string mark, unsigned long long since,
               std::chrono::steady_clock::time_point born)
      : pgid_(leader),
        leader_pidfd_(std::move(leader_pidfd)),
        mark_(std::move(mark)),
        since_(since),
        born_(born) {}
  pid_t pgid_ = -1;
  UniqueFd leader_pidfd_;         // tells whether the leader (and so its pid number) is still ours to trust
  std::string mark_;              // the leader's tree mark: finds descendants that left group and session
  unsigned long long since_ = 0;  // the leader's start time (0: unknown): no descendant is older
  // Taken before the leader's pid was handed out (the clock's zero: unknown).
  std::chrono::steady_clock::time_point born_{};
};

// Kills `pid` and every process below it: its process group and session when it leads them (the
// children we spawn do), and every descendant found through the parent links in /proc, including
// those that moved to a session of their own. Processes are stopped as they are found, so none can
// fork a new child between the scan and the kill, then all are killed with SIGKILL. Waits until all
// have exited or `timeout` has passed.
//
// Refuses pid <= 0 and our own pid with an error. A pid that no longer exists is not an error.
// Limit: a descendant whose parent had already exited was re-parented to init and is only found when
// it is still in the group or session of `pid`.
// Blocking (up to `timeout`): run it on the blocking pool.
Result<void> tree_kill(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Sends `sig` to every live process of the session `sid` (the session a spawned child leads has
// its pid as id). Refuses sid <= 1 and our own session. Returns how many processes were signalled.
Result<std::size_t> signal_session(pid_t sid, int sig);

// The child guard: a small process forked from the application that waits until the application
// has ended (by any means: its socket reaches end-of-file when the last holder is gone) and then
// kills every process that carries one of this application's tree marks. It is told of the first
// mark before any process can carry it; when none was handed out there is nothing to look for and
// it ends at once. Start it once, at the very start of main while the process has one thread.
// finish_child_guard, on the way out, lets it do that sweep now and waits for it (at most
// `patience`), so the exit is complete when the process ends.
Result<void> start_child_guard();
void finish_child_guard(std::chrono::milliseconds patience = std::chrono::seconds(2));
// The guard's pid, or -1 when none was started (or it was finished).
pid_t child_guard_pid();
// The name and value of the mark for the next spawn.
std::pair<std::string, std::string> next_tree_mark();

// Blocking helpers for the blocking pool.

struct Output {
  std::string data;
  bool truncated = false;  // more than the cap arrived; the rest was read and dropped
};

// Reads `fd` to its end, keeping at most `cap` bytes. Reading goes on past the cap (the bytes are
// dropped) so that the writer never blocks on a full pipe.
Result<Output> read_all(int fd, std::size_t cap);

struct RunOptions {
  std::string input;                                 // written to the child's stdin, which is then closed
  std::size_t cap = 16 * 1024 * 1024;                // per stream
  std::optional<std::chrono::milliseconds> timeout;  // then the child's tree is killed
};

struct Captured {
  ExitStatus status;
  Output out;
  Output err;
  bool timed_out = false;
};

// Spawns with stdin/stdout/stderr piped (whatever the options say for them), writes the input,
// collects both outputs concurrently (no deadlock on a full pipe) and waits for the exit.
std::expected<Captured, std::string> run_captured(SpawnOptions options, const RunOptions& run = {});

}  // namespace quilm::platform
