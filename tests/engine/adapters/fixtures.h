// Small helpers of the resolution, shell, transport and adapter tests: a private home with its own
// PATH, files with modes, and waiting for a process to be gone.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/env.h"
#include "engine/resolve.h"
#include "settings/paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::testing {

// Sets variables of the child environment overlay for one test and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) env::set(it->first, it->second);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, env::get(name));
    env::set(name, std::move(value));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
}

// An executable shell script.
inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body, 0755);
}

// Whether a process id still names a live (not zombie) process.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Polls until the process is gone; true when it went within `limit`.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A test with its own home folder, a PATH of one private folder that holds links to the few tools
// the test scripts use (and no npm, so the resolver's npm probe only runs where a test puts one),
// and a fresh resolver cache.
class PrivateHome {
 public:
  PrivateHome() {
    home_ = dir_.path() / "home";
    sys_bin_ = dir_.path() / "sysbin";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(sys_bin_);
    env_.set("HOME", home_.string());
    env_.set("TMPDIR", dir_.tmp_for_programs());
    for (const char* tool : {"sh", "bash", "sleep", "cat", "echo", "printf", "env", "rm"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::filesystem::path real = std::string(dir) + tool;
        std::error_code ec;
        if (std::filesystem::exists(real, ec)) {
          std::filesystem::create_symlink(real, sys_bin_ / tool, ec);
          break;
        }
      }
    }
    env_.set("PATH", sys_bin_.string());
    for (const char* v : {"NPM_CONFIG_PREFIX", "npm_config_prefix", "CODEX_HOME", "NVM_DIR", "FNM_DIR",
                          "CARGO_HOME", "BUN_INSTALL", "VOLTA_HOME", "PNPM_HOME", "MISE_DATA_DIR"})
      env_.set(v, std::nullopt);
    engine::resolve::reset_search_dirs_cache_for_tests();
    paths::reset_for_tests();
  }
  ~PrivateHome() {
    engine::resolve::reset_search_dirs_cache_for_tests();
    paths::reset_for_tests();
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& sys_bin() const { return sys_bin_; }
  EnvGuard& env() { return env_; }

 private:
  TempDir dir_;
  EnvGuard env_;
  std::filesystem::path home_, sys_bin_;
};

}  // namespace quilm::testing
