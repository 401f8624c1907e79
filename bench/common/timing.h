// What the benchmarks share for timing: elapsed milliseconds, medians and percentiles of runs, and
// the wall time of one shell command.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace quilm::bench {

using Steady = std::chrono::steady_clock;

// The process's peak resident size in MiB.
inline long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

inline double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// The middle value (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The value at fraction p (0.99: the 99th percentile) of the sorted values, nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs `sh -c command` and answers its wall time in milliseconds, or -1 when it did not exit 0.
inline double shell_run_ms(const std::string& command) {
  const auto t = Steady::now();
  std::fflush(stdout);  // the child would print our buffered lines again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms_since(t);
}

// Runs the program (found on PATH) with the arguments, its standard output to /dev/null, and answers
// its wall time in milliseconds, or -1 when it did not exit with a status up to `highest_ok` (rg
// exits 1 when nothing matched).
inline double program_run_ms(std::vector<std::string> args, int highest_ok = 0) {
  const auto t = Steady::now();
  std::fflush(stdout);  // the child would print our buffered lines again
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > highest_ok) return -1;
  return ms_since(t);
}

}  // namespace quilm::bench
