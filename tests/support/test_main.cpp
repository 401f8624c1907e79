// The main of every test executable: gives the tests the folders they look things up in, then runs
// GoogleTest. Values already in the environment win, so a test run can point elsewhere.
//
// The folders are found at run time, not compiled in: the build folder is the nearest folder above
// the executable that holds CMakeCache.txt, and the source folder is the one that cache names. Test
// objects then hold no path of their checkout, and a second checkout gets them from the compiler
// cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path find_build_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (int i = 0; !ec && i < 16 && !dir.empty(); ++i) {
    std::error_code missing;
    if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", missing)) return dir;
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

std::string source_dir_of(const std::filesystem::path& build) {
  std::ifstream cache(build / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (!::getenv("QUILM_BUILD_DIR") || !::getenv("QUILM_SOURCE_DIR")) {
    const std::filesystem::path build = find_build_dir();
    if (build.empty()) {
      std::fprintf(
          stderr,
          "test main: no CMakeCache.txt above this executable; set QUILM_BUILD_DIR and QUILM_SOURCE_DIR\n");
      return 2;
    }
    ::setenv("QUILM_BUILD_DIR", build.c_str(), 0);
    const std::string source = source_dir_of(build);
    if (source.empty() && !::getenv("QUILM_SOURCE_DIR")) {
      std::fprintf(stderr, "test main: %s/CMakeCache.txt names no source folder\n", build.c_str());
      return 2;
    }
    ::setenv("QUILM_SOURCE_DIR", source.c_str(), 0);
  }
  ::setenv("QUILM_TEST_DATA", (std::string(::getenv("QUILM_SOURCE_DIR")) + "/tests/data").c_str(), 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
