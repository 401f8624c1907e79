// A fresh folder under the system temp dir, removed with everything in it at the end of the test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quilm::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilm-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::path();
  }
  ~TempDir() {
    // What the test started may still be letting go of a file in here as the folder goes (a
    // database that closes removes its -wal and -shm). The removal stops at a file that is gone by
    // the time it is unlinked, or at a folder that gained a file after it was emptied, so it goes
    // round again until nothing is left.
    for (int round = 0; round < 100; ++round) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Makes the folder "tmp" in here and answers its path: the TMPDIR to give the programs a test
  // starts, so that what they leave in their temporary folder goes with this one.
  std::string tmp_for_programs() const {
    std::error_code ec;
    std::filesystem::create_directories(path_ / "tmp", ec);
    return (path_ / "tmp").string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quilm::testing
