// Shared pieces of the plugin benchmarks: a throw-away HOME (set before the application home is
// first read), a plugin installed from a generated package, timing and the report line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "plugins/plugins.h"
#include "plugins/registry.h"

namespace plugin_bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// A fresh folder under the system's temporary folder, used as HOME for the whole run.
inline fs::path make_home(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("quilm-bench-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  ::setenv("HOME", tmpl.c_str(), 1);
  return tmpl;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Installs a declarative plugin `id` holding `permissions` (a JSON array text).
inline void install_plugin(const fs::path& home, const std::string& id, const std::string& permissions) {
  const auto pkg = home / ("pkg-" + id);
  write_file(pkg / "manifest.json",
             R"({"id":")" + id + R"(","name":"Bench","version":"1.0.0","tier":"declarative","permissions":)" +
                 permissions + "}");
  auto r = quilm::plugins::plugin_install_from_path(pkg.string(), nullptr);
  if (!r) {
    std::fprintf(stderr, "install %s: %s\n", id.c_str(), r.error().c_str());
    std::exit(1);
  }
}

inline double seconds_of(const std::function<void()>& fn) {
  const auto start = Steady::now();
  fn();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double load_average() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

// "ours X  peer Y  ratio ours/peer  goal ..."
inline void report(const char* what, double ours, double peer, const char* unit, const char* peer_name,
                   double ratio, const char* goal, bool met) {
  std::printf("%-22s ours %10.3f %s   %-34s %10.3f %s   ratio %.2f   goal %s: %s   (load %.1f)\n", what, ours,
              unit, peer_name, peer, unit, ratio, goal, met ? "met" : "NOT met", load_average());
}

}  // namespace plugin_bench
