/*
 * Reads the kernel's text files under /proc and turns them into plain structs. Tick rate, page
 * size and boot time are looked up once and kept in function-local statics; the rest is read
 * afresh at each call. Per-process numbers come from stat_fields, whose indexes count from the
 * state field, and pass through to_u64. A file that is missing or has vanished gives zero fields,
 * a skipped entry or an empty optional, not an error. CpuMeter keeps state between calls, so it
 * needs two good refreshes before it can give a percentage.
 */
#include "platform/procinfo.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fs.h"

namespace quilm::platform::procinfo {
namespace {

uint64_t clock_ticks() {
  static const uint64_t t = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100;
  }();
  return t;
}

uint64_t page_size() {
  static const uint64_t p = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<uint64_t>(v) : 4096;
  }();
  return p;
}

// Seconds since the epoch at boot, from the btime line of /proc/stat.
uint64_t boot_time_s() {
  // A failed first read is kept too: the value then stays 0 and read_process reports start times
  // as unknown.
  static const uint64_t b = [] {
    auto text = fs::read_file("/proc/stat", 1 << 22);
    if (!text) return uint64_t{0};
    // The leading newline ties the match to the start of a line; the whole needle is 7 characters,
    // hence the offset below.
    auto pos = text->find("\nbtime ");
    if (pos == std::string::npos) return uint64_t{0};
    return static_cast<uint64_t>(std::strtoull(text->c_str() + pos + 7, nullptr, 10));
  }();
  return b;
}

// The fields of /proc/PID/stat after the command name (which may hold spaces and parentheses).
std::vector<std::string_view> stat_fields(const std::string& text) {
  // The views point into `text`, so the caller must keep that string alive while it uses them.
  std::vector<std::string_view> out;
  // The last parenthesis ends the name: "12 (a) b) S 1" gives "S" and "1".
  auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::string_view rest(text.data() + close + 1, text.size() - close - 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;  // out[0] is the state (field 3 of the man page)
}

// The copy supplies the terminating null that strtoull needs; text without leading digits gives 0.
uint64_t to_u64(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 10); }

std::optional<std::string> read_small(const std::string& path) {
  auto r = fs::read_file(path, 1 << 16);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

MemoryReading read_memory() {
  MemoryReading m;
  auto text = fs::read_file("/proc/meminfo", 1 << 20);
  if (!text) return m;
  std::istringstream in(*text);
  std::string key;
  uint64_t value = 0;
  std::string unit;
  // Held back until all lines are read, so the order of SwapTotal and SwapFree does not matter.
  uint64_t swap_free = 0;
  bool have_swap_free = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    uint64_t bytes = value * 1024;  // values are in kB
    if (key == "MemTotal:")
      m.total = bytes;
    else if (key == "MemAvailable:")
      m.available = bytes;
    else if (key == "SwapTotal:")
      m.swap_total = bytes;
    else if (key == "SwapFree:") {
      swap_free = bytes;
      have_swap_free = true;
    }
  }
  if (have_swap_free && swap_free <= m.swap_total) m.swap_used = m.swap_total - swap_free;
  return m;
}

CpuMeter::Reading CpuMeter::refresh() {
  Reading r;
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  r.cpu_count = n > 0 ? static_cast<uint32_t>(n) : 0;
  auto text = fs::read_file("/proc/stat", 1 << 22);
  if (!text || text->rfind("cpu ", 0) != 0) return r;
  std::istringstream in(text->substr(4, text->find('\n') - 4));
  // Columns the kernel does not supply stay 0.
  uint64_t v[10] = {};
  for (auto& x : v) in >> x;
  // user nice system idle iowait irq softirq steal (guest time is already in user)
  uint64_t idle = v[3] + v[4];
  uint64_t total = 0;
  for (int i = 0; i < 8; ++i) total += v[i];
  if (have_prev_ && total > prev_total_) {
    // If total goes from 1000 to 1200 and idle from 700 to 850, dt is 200, di is 150 and the usage
    // is 25 percent.
    uint64_t dt = total - prev_total_;
    // The idle sum can step backwards; counting that as 0, and capping di at dt below, keeps the
    // unsigned subtractions from wrapping.
    uint64_t di = idle >= prev_idle_ ? idle - prev_idle_ : 0;
    r.usage_percent =
        static_cast<float>(100.0 * static_cast<double>(dt - std::min(di, dt)) / static_cast<double>(dt));
  }
  // The early returns above leave the old counters in place, so the next good refresh measures
  // over the longer span.
  have_prev_ = true;
  prev_total_ = total;
  prev_idle_ = idle;
  return r;
}

std::vector<pid_t> proc_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view name(e->d_name);
    // The number must fill the whole name, which rules out entries such as "self" and "meminfo".
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::vector<ProcessEntry> snapshot() {
  std::vector<ProcessEntry> out;
  for (pid_t pid : proc_pids()) {
    std::string base = "/proc/" + std::to_string(pid);
    auto stat = read_small(base + "/stat");
    // A process may exit between the listing and this read.
    if (!stat) continue;
    auto f = stat_fields(*stat);
    if (f.size() < 2) continue;
    ProcessEntry p;
    p.pid = static_cast<uint32_t>(pid);
    p.ppid = static_cast<uint32_t>(to_u64(f[1]));
    std::error_code ec;
    // The link cannot be read for kernel threads or, without the right permission, for other
    // users' processes; comm then serves, which the kernel cuts to 15 characters.
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (!ec && exe.has_filename()) {
      p.name = exe.filename().string();
      // A replaced executable reads "name (deleted)".
      if (p.name.size() > 10 && p.name.ends_with(" (deleted)")) p.name.resize(p.name.size() - 10);
    } else if (auto comm = read_small(base + "/comm")) {
      p.name = *comm;
      while (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::optional<ProcessReading> read_process(uint32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  auto stat = read_small(base + "/stat");
  if (!stat) return std::nullopt;
  auto f = stat_fields(*stat);
  // state(0) ppid(1) ... utime(11) stime(12) ... starttime(19) vsize(20) rss(21)
  if (f.size() < 22) return std::nullopt;
  if (f[0] == "Z" || f[0] == "X") return std::nullopt;  // exited, not yet reaped
  ProcessReading r;
  const uint64_t tck = clock_ticks();
  // Multiplying first keeps the fraction: 150 ticks at 100 per second give 1500 ms, where dividing
  // first would give 1000.
  r.cpu_time_ms = (to_u64(f[11]) + to_u64(f[12])) * 1000 / tck;
  uint64_t boot = boot_time_s();
  // The start time is counted in ticks since boot, so without a boot time it has no meaning as a
  // date.
  r.start_time_s = boot ? boot + to_u64(f[19]) / tck : 0;
  if (auto statm = read_small(base + "/statm")) {
    unsigned long long size = 0, resident = 0;
    // The second number of statm is the resident size in pages.
    if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) == 2) r.rss_bytes = resident * page_size();
  }
  return r;
}

}  // namespace quilm::platform::procinfo
