// The Claude program file's model-table scan, beside `rg -a -o` with the same patterns.
//
//   bench_claude_scan
//   [program=$QUILM_SOURCE_DIR/tests/peers/node_modules/@anthropic-ai/claude-code-linux-x64/claude]
//                     [runs=5]
//
// The file is copied to the temporary folder first (the runs change its time, and the program
// file is not ours to touch). "first" is a scan that misses the one-entry cache (the copy is in
// the page cache, as the program is after the agent has run once); "cached"
// is the call that follows. ripgrep runs once per pattern family that reads the whole file
// (display names, alias blocks), output to /dev/null; its figure is the sum. Each figure is the
// median of the runs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/timing.h"
#include "agents/engine_models.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using quilm::bench::median;
using quilm::bench::ms_since;

// One run of rg with the pattern over the file; its time in milliseconds, or a negative value.
double rg_run(const std::string& pattern, const fs::path& file) {
  return quilm::bench::program_run_ms({"rg", "-a", "-o", "--no-config", "-e", pattern, file.string()}, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* source = std::getenv("QUILM_SOURCE_DIR");
  fs::path program = argc > 1 ? fs::path(argv[1])
                              : fs::path(source ? source : ".") /
                                    "tests/peers/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no program file at %s\n", program.c_str());
    return 2;
  }
  const fs::path copy = fs::temp_directory_path() / ("bench-claude-scan-" + std::to_string(::getpid()));
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  program = copy;
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_copy{copy};
  const double mb = static_cast<double>(fs::file_size(program)) / 1e6;
  std::vector<double> first, cached, rg;
  for (int i = 0; i < runs; ++i) {
    // A new modification time makes the next scan miss the cache.
    fs::last_write_time(program, fs::file_time_type::clock::now());
    auto t = Steady::now();
    auto table = quilm::models::claude::scan_program_model_table(program);
    first.push_back(ms_since(t));
    if (!table) {
      std::fprintf(stderr, "no model table in %s\n", program.c_str());
      return 1;
    }
    t = Steady::now();
    (void)quilm::models::claude::scan_program_model_table(program);
    cached.push_back(ms_since(t));
    const double a = rg_run(R"re(id:"([^"]+)",family:"[a-z]+",display_name:"([^"]+)")re", program);
    const double b = rg_run(R"re(aliases:\{)re", program);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "rg failed\n");
      return 1;
    }
    rg.push_back(a + b);
  }
  const double f = median(first), c = median(cached), r = median(rg);
  std::printf("file %.1f MB, %d runs (medians)\n", mb, runs);
  std::printf("scan, cache missed: %.1f ms (%.0f MB/s)\n", f, mb / (f / 1000));
  std::printf("scan, cached:       %.3f ms\n", c);
  std::printf("rg -a -o, 2 passes: %.1f ms (%.0f MB/s)\n", r, 2 * mb / (r / 1000));
  std::printf("ratio scan / rg:    %.2f (goal <= 1.5)\n", f / r);
  return 0;
}
