// The tree signature of a generated skill folder, beside
// `find DIR -type f | sort | xargs sha256sum` over the same folder in the same run.
//
//   bench_skills_signature [files=2000] [megabytes=200] [runs=5]
//
// The folder (20 sub-folders of equal share, pseudo-random bytes) is written once into the
// temporary folder and removed at the end. Both sides run once before timing (page cache warm);
// each figure is the median of the runs. The signature hashes the same bytes plus each file's
// relative path, in one stream; sha256sum hashes each file apart.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/timing.h"
#include "skills_hub/folders.h"

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using quilm::bench::median;
using quilm::bench::ms_since;

using quilm::bench::shell_run_ms;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const long megabytes = argc > 2 ? std::atol(argv[2]) : 200;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const stdfs::path root =
      stdfs::temp_directory_path() / ("bench-skill-signature-" + std::to_string(::getpid()));
  struct Remove {
    stdfs::path p;
    ~Remove() {
      std::error_code ec;
      stdfs::remove_all(p, ec);
    }
  } remove_root{root};
  const stdfs::path skill = root / "big-skill";
  const size_t per_file = static_cast<size_t>(megabytes) * 1000 * 1000 / static_cast<size_t>(files);
  std::vector<char> bytes(per_file);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < files; ++i) {
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<char>(x);
    }
    const stdfs::path p = skill / ("part" + std::to_string(i % 20)) / ("file" + std::to_string(i) + ".bin");
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::ofstream(skill / "SKILL.md") << "---\nname: big\n---\n";
  const std::string peer = "find '" + skill.string() + "' -type f | sort | xargs sha256sum > /dev/null";

  (void)quilm::skills_hub::fsutil::tree_signature(skill);
  if (shell_run_ms(peer) < 0) {
    std::fprintf(stderr, "the sha256sum pipeline failed\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  std::string signature;
  for (int i = 0; i < runs; ++i) {
    auto t = Steady::now();
    signature = quilm::skills_hub::fsutil::tree_signature(skill);
    ours.push_back(ms_since(t));
    theirs.push_back(shell_run_ms(peer));
  }
  const double o = median(ours), r = median(theirs);
  const double mb = static_cast<double>(per_file) * files / 1e6;
  std::printf("folder: %d files, %.0f MB (signature %s)\n", files + 1, mb, signature.substr(0, 16).c_str());
  std::printf("tree_signature:           %.1f ms (%.0f MB/s)\n", o, mb / (o / 1000));
  std::printf("find|sort|xargs sha256sum: %.1f ms (%.0f MB/s)\n", r, mb / (r / 1000));
  std::printf("ratio ours / peer:        %.2f (goal <= 1.2)\n", o / r);
  return 0;
}
