// What the history benchmarks share: timing, medians and percentiles, peak RSS, and pointing the
// engines' homes at a corpus folder.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/env.h"
#include "settings/paths.h"

namespace quilm::bench::history {

using Steady = std::chrono::steady_clock;

inline double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// The value at fraction q (0.5: the median) of the sorted values; 0 for none.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}
inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The process's user and system CPU time so far, in milliseconds.
inline double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

inline long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// HOME is the corpus folder and no engine home comes from the machine's environment.
inline void use_home(const std::filesystem::path& home) {
  env::set("HOME", home.string());
  for (const char* v : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "XDG_DATA_HOME", "OPENCODE_HOME", "DSH_HOME",
                        "KIMI_HOME", "MINIMAX_DATA_DIR", "ANTIGRAVITY_HOME", "CODEBUDDY_CONFIG_DIR"})
    env::set(v, std::nullopt);
  paths::reset_for_tests();
}

}  // namespace quilm::bench::history
