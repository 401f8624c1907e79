// The processes on the machine as /proc shows them, for tests that look for what a run started
// and check that it ended.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/procinfo.h"

namespace quilm::testing {

// The pids of every process there is now.
inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  for (const auto& p : platform::procinfo::snapshot()) out.push_back(pid_t(p.pid));
  return out;
}

// /proc/<pid>/<name> (cmdline, stat, ...); empty when the process is gone. Read with plain calls: a
// process that ends meanwhile fails the read (ESRCH), which a stream buffer would throw.
inline std::string proc_file(pid_t pid, const char* name) {
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return text;
}

// The working folder of `pid`; empty when the process is gone.
inline std::filesystem::path proc_cwd(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
}

// The fields of /proc/<pid>/stat after the command name that the tests look at.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // 'Z' a zombie, 'X' dead
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Every process there is now with its stat fields (one that ends meanwhile is left out).
inline std::vector<ProcStat> all_proc_stats() {
  std::vector<ProcStat> out;
  for (pid_t pid : all_pids()) {
    const std::string stat = proc_file(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    ProcStat p{.pid = pid};
    rest >> p.state >> p.ppid >> p.pgrp >> p.session;
    if (rest) out.push_back(p);
  }
  return out;
}

// Every process's command line (its arguments separated by NUL), by pid.
inline std::map<pid_t, std::string> all_cmdlines() {
  std::map<pid_t, std::string> out;
  for (pid_t pid : all_pids())
    if (std::string c = proc_file(pid, "cmdline"); !c.empty()) out[pid] = std::move(c);
  return out;
}

}  // namespace quilm::testing
