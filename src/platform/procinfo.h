// Process and system information from /proc: memory, whole-machine CPU, the process table and
// per-process readings. This is the "procfs" facility the performance sampler reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quilm::platform::procinfo {

struct MemoryReading {
  uint64_t total = 0;  // bytes; 0 when unknown
  uint64_t available = 0;
  uint64_t swap_total = 0;
  uint64_t swap_used = 0;
};
// A fresh reading of /proc/meminfo.
MemoryReading read_memory();

// Whole-machine CPU usage measured between two refreshes of the same meter.
class CpuMeter {
 public:
  struct Reading {
    uint32_t cpu_count = 0;   // logical CPUs online; 0 when unknown
    float usage_percent = 0;  // 0..100 since the previous refresh (0 at the first)
  };
  Reading refresh();

 private:
  bool have_prev_ = false;
  uint64_t prev_total_ = 0;
  uint64_t prev_idle_ = 0;
};

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0: no parent
  std::string name;   // file name of /proc/PID/exe, else the kernel's comm
};
// Every process visible in /proc, ordered by pid. Empty when /proc cannot be read.
std::vector<ProcessEntry> snapshot();
// The ids of the processes /proc lists, in its listing's order. Empty when /proc cannot be read.
std::vector<pid_t> proc_pids();

struct ProcessReading {
  uint64_t rss_bytes = 0;     // resident memory; 0 unknown
  uint64_t start_time_s = 0;  // seconds since the Unix epoch; 0 unknown
  uint64_t cpu_time_ms = 0;   // user + system
};
// Readings of one live process, or none when it has gone.
std::optional<ProcessReading> read_process(uint32_t pid);

}  // namespace quilm::platform::procinfo
