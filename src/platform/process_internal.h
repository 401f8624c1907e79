// Pieces shared by the process_*.cpp files; not part of the platform's interface.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/process.h"

namespace quilm::platform::detail {

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// pidfd_open(2); the error text names the pid.
Result<UniqueFd> open_pidfd(pid_t pid);

// pidfd_send_signal(2): 0 or the errno.
int pidfd_signal(int pidfd, int sig);

// Whether `fd` becomes readable within `timeout_ms` (0: just look; -1: wait for ever).
bool wait_readable(int fd, int timeout_ms);

// Hands a child of ours that may still run to the background reaper, which waits for its exit so that
// it does not stay a zombie.
void adopt(pid_t pid, UniqueFd pidfd);

// Writing to a pipe whose reader has gone must fail with EPIPE, not kill the application.
void ignore_sigpipe();

// The environment block of a process ("K=V\0K=V\0..."), empty when it cannot be read.
std::string read_environ(pid_t pid);
// The tree mark entry ("NAME=value") that `pid` carries from one of our spawns, or empty.
std::string tree_mark_of(pid_t pid);
// The start time of `pid` in clock ticks after boot (/proc/<pid>/stat), 0 when it cannot be read.
unsigned long long start_time(pid_t pid);
// Whether `pid` carries exactly that mark entry.
bool has_tree_mark(pid_t pid, std::string_view mark);
// Whether the environment block holds exactly that entry.
bool environ_holds(std::string_view env, std::string_view entry);

// Whether `pid` comes after `first` and no later than `last` in the kernel's circular order of
// handing pids out (rising, going round at pid_max).
bool handed_out_after(pid_t pid, pid_t first, pid_t last);
// For how many microseconds after a spawn its pid cannot have been handed out again: going round
// takes pid_max - 300 new tasks (300 more kept as a margin), and no machine makes more than one
// per microsecond per processor. 0 when pid_max is unknown or tiny.
long long pid_wrap_budget_us(long long pid_max, long cpus);

}  // namespace quilm::platform::detail
