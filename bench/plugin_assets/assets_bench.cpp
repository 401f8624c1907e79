// One asset request of the plugin scheme for a 4 KiB document (the URL grammar, the gate, the
// document root resolved and checked, the no-follow open, the read, the answer with its headers),
// median of many, against open + read + close of the same file. Runs alternate.
//
//   bench_plugin_assets [runs=5000]
//
// Goal: ours at most 5x the bare read.
#include <fcntl.h>

#include "plugin_bench.h"
#include "plugins/asset_protocol.h"

using namespace plugin_bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5000;
  const auto home = make_home("assets");
  install_plugin(home, "b.assets", R"(["plugin.storage"])");
  const auto file = home / ".quilm-next" / "plugin-data" / "b.assets" / "img" / "a.png";
  write_file(file, std::string(4096, 'p'));
  const auto registry = quilm::plugins::registry_path(), plugins = quilm::plugins::plugins_dir();
  std::vector<double> ours, peer;
  std::string buf(8192, '\0');
  for (int i = 0; i < runs; ++i) {
    ours.push_back(seconds_of([&] {
      auto r = quilm::plugins::asset_protocol::handle_request("GET", "/b.assets/doc/img/a.png", std::nullopt,
                                                              "", registry, plugins);
      if (r.status != 200 || r.body.size() != 4096) {
        std::fprintf(stderr, "asset answer %d (%zu bytes)\n", r.status, r.body.size());
        std::exit(1);
      }
    }));
    peer.push_back(seconds_of([&] {
      const int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0 || ::read(fd, buf.data(), buf.size()) != 4096) std::exit(1);
      ::close(fd);
    }));
  }
  const double o = median(ours) * 1e6, p = median(peer) * 1e6;
  report("asset 4 KiB p50", o, p, "us", "open + read + close", o / p, "<= 5x", o / p <= 5.0);
  fs::remove_all(home);
  return 0;
}
