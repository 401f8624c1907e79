// The discovery pass over the corpus's engine homes, warm, against
// `find <homes> -name '*.jsonl' -o -name '*.zstd' | wc -l` over the same folders, in alternating
// rounds; medians. Also the pass with 4× the workspaces (nothing more to find), which shows that
// the shared indexes are read once per pass.
//
//   bench_history_discovery <home> [rounds=15]
//
// <home> is a corpus written by bench_corpus or bench_history_scan.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../history_common/bench_common.h"
#include "history/discovery.h"

namespace stdfs = std::filesystem;

using namespace quilm::bench::history;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_history_discovery <home> [rounds]\n");
    return 2;
  }
  const stdfs::path home = stdfs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  use_home(home);
  std::vector<std::string> workspaces, many;
  for (const auto& w : stdfs::directory_iterator(home / "work")) workspaces.push_back(w.path().string());
  std::sort(workspaces.begin(), workspaces.end());
  many = workspaces;
  for (std::size_t i = 0; i < workspaces.size() * 3; ++i)
    many.push_back((home / "work" / fmt::format("none{}", i)).string());

  std::string homes;
  for (const char* h : {".claude", ".codex", ".pi", ".dsh", ".local/share/opencode", ".kimi", ".grok"})
    if (stdfs::exists(home / h)) homes += " '" + (home / h).string() + "'";
  const std::string find = "find" + homes + " -name '*.jsonl' -o -name '*.zstd' | wc -l >/dev/null";

  std::size_t found = 0;
  (void)quilm::history::discovery::discover_sessions(workspaces);  // warm
  std::vector<double> ours, peer, wide;
  for (int r = 0; r < rounds; ++r) {
    auto t = Steady::now();
    (void)std::system(find.c_str());
    peer.push_back(ms_since(t));
    t = Steady::now();
    found = quilm::history::discovery::discover_sessions(workspaces).size();
    ours.push_back(ms_since(t));
    t = Steady::now();
    (void)quilm::history::discovery::discover_sessions(many);
    wide.push_back(ms_since(t));
  }
  const double o = median(ours), p = median(peer);
  std::printf("%zu candidates for %zu workspaces, %d alternating rounds (medians)\n", found,
              workspaces.size(), rounds);
  std::printf("discovery pass: %.2f ms   find | wc -l: %.2f ms   ratio %.2f (goal <= 2, and <= 50 ms)\n", o,
              p, o / p);
  std::printf("with %zu workspaces: %.2f ms (%.2fx the pass)   peak RSS %ld MiB\n", many.size(), median(wide),
              median(wide) / o, peak_rss_mib());
  return 0;
}
