/*
 * Supplies paths and a small, predictable environment for child processes in tests.
 * QUILM_BUILD_DIR and QUILM_SOURCE_DIR must be set before the path functions are called.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quilm::memory::testing {

std::string program_path() { return std::string(std::getenv("QUILM_BUILD_DIR")) + "/src/quilm-next"; }

std::string peers_dir() { return std::string(std::getenv("QUILM_SOURCE_DIR")) + "/tests/peers"; }

std::map<std::string, std::string> base_env(const std::filesystem::path& home,
                                            const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  // Nothing else is inherited, and unset variables stay absent.
  for (const char* k : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
  env["HOME"] = home.string();
  // Applied last, so extra can override even HOME.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace quilm::memory::testing
