// Programs the build makes for the tests, found under QUILM_BUILD_DIR at run time (the shared test
// main sets it). Nothing here is compiled in as an absolute path, so the objects of two checkouts
// are the same and come from one compiler cache.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::testing {

// <build dir>/<relative>.
inline std::string built_program(std::string_view relative) {
  const char* build = std::getenv("QUILM_BUILD_DIR");
  return std::string(build ? build : ".") + "/" + std::string(relative);
}

// The checkout: QUILM_SOURCE_DIR (the shared test main sets it), else the working folder. Peer
// programs (tests/peers/node_modules) and test scripts are found below it.
inline std::filesystem::path source_dir() {
  const char* s = std::getenv("QUILM_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::current_path();
}

// The node program the peer tests run, where it is installed.
inline std::optional<std::filesystem::path> find_node() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  return std::nullopt;
}

inline const char* fake_agent_path() {
  static const std::string path = built_program("src/engine/quilm-fake-agent");
  return path.c_str();
}

inline const char* test_engine_host_path() {
  static const std::string path = built_program("src/app/quilm-test-engine-host");
  return path.c_str();
}

}  // namespace quilm::testing

#define QUILM_FAKE_AGENT (::quilm::testing::fake_agent_path())
#define QUILM_TEST_ENGINE_HOST (::quilm::testing::test_engine_host_path())
