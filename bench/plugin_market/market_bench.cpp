// Loading the market index: the index, the download counts and every row's detail (at most 16 at a
// time, parsed and checked, in row order) against one curl program fetching the same 502 files with
// `--parallel --parallel-max 16`. The cache is skipped (force) every run. Runs alternate; medians.
//
//   bench_plugin_market <path to serve.py> [rows=500] [runs=7]
//
// Goal: ours at most 1.5x curl.
#include <sys/wait.h>

#include <csignal>

#include "plugin_bench.h"
#include "plugins/market.h"

using namespace plugin_bench;
namespace market = quilm::plugins::market;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_plugin_market <serve.py> [rows] [runs]\n");
    return 2;
  }
  const int rows = argc > 2 ? std::atoi(argv[2]) : 500;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  const auto home = make_home("market");
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    const std::string n = std::to_string(rows);
    ::execlp("python3", "python3", argv[1], n.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char port_text[32] = {0};
  if (::read(out[0], port_text, sizeof port_text - 1) <= 0) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(port_text)) + "/market";

  // curl reads its URLs from a config file: one "url" and one "output" line per file.
  const auto config = home / "curl.cfg";
  {
    std::string text = "url = \"" + base + "/community-plugins.json\"\noutput = \"/dev/null\"\n";
    text += "url = \"" + base + "/download-counts.json\"\noutput = \"/dev/null\"\n";
    for (int i = 0; i < rows; ++i)
      text += "url = \"" + base + "/plugins/p.n" + std::to_string(i) + ".json\"\noutput = \"/dev/null\"\n";
    write_file(config, text);
  }
  const std::string curl =
      "curl -s --no-progress-meter --parallel --parallel-max 16 -K '" + config.string() + "'";

  market::MarketConfig c;
  c.base_url = base;
  c.raw_base = base;
  market::Market m(c);
  std::vector<double> ours, peer;
  for (int r = 0; r <= runs; ++r) {
    const double o = seconds_of([&] {
      auto list = m.load_index(true);
      if (!list || (*list)->size() != static_cast<std::size_t>(rows)) {
        std::fprintf(stderr, "load_index: %s\n", list ? "rows missing" : list.error().c_str());
        std::exit(1);
      }
    });
    const double p = seconds_of([&] {
      if (std::system(curl.c_str()) != 0) std::exit(1);
    });
    if (r == 0) continue;
    ours.push_back(o);
    peer.push_back(p);
  }
  const double o = median(ours) * 1e3, p = median(peer) * 1e3;
  report("market index 500 rows", o, p, "ms", "curl --parallel --parallel-max 16", o / p, "<= 1.5x",
         o / p <= 1.5);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(home);
  return 0;
}
