// A plugin's HTTP request (the grant check of every hop, our own URL parse handed to libcurl, the
// redirects followed by us, the 8 MiB cap) against the curl program doing the same GET, both to one
// loopback origin (bench/plugin_http/serve.py): a 1 MiB body, and a chain of 10 redirects. Runs
// alternate; medians.
//
//   bench_plugin_http <path to serve.py> [runs=30]
//
// Goal: ours at most 1.2x curl. (curl's figure includes starting the curl process, which is what a
// plugin would otherwise do; ours runs inside the application.)
#include <sys/wait.h>

#include <csignal>

#include "plugin_bench.h"
#include "plugins/caps.h"

using namespace plugin_bench;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_plugin_http <serve.py> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  const auto home = make_home("http");
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    ::execlp("python3", "python3", argv[1], static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char port_text[32] = {0};
  if (::read(out[0], port_text, sizeof port_text - 1) <= 0) return 1;
  const std::string port = std::to_string(std::atoi(port_text));
  const std::string base = "http://127.0.0.1:" + port;
  install_plugin(home, "b.http", R"(["network:127.0.0.1:)" + port + R"("])");

  struct Subject {
    const char* what;
    std::string path;
    std::size_t bytes;
    const char* curl_flags;
  };
  const Subject subjects[] = {{"http 1 MiB body", "/body", 1u << 20, ""},
                              {"http 10 redirects", "/hop/10", 3, "-L --max-redirs 10"}};
  for (const auto& s : subjects) {
    const std::string curl = "curl -s -o /dev/null " + std::string(s.curl_flags) + " '" + base + s.path + "'";
    std::vector<double> ours, peer;
    for (int i = 0; i <= runs; ++i) {
      const double o = seconds_of([&] {
        auto r = quilm::plugin_caps::plugin_http_request("b.http", "GET", base + s.path, std::nullopt,
                                                         std::nullopt);
        if (!r || r->status != 200 || r->body.size() != s.bytes) {
          std::fprintf(stderr, "%s: %s\n", s.what, r ? "unexpected answer" : r.error().c_str());
          std::exit(1);
        }
      });
      const double p = seconds_of([&] {
        if (std::system(curl.c_str()) != 0) std::exit(1);
      });
      if (i == 0) continue;  // warm-up
      ours.push_back(o);
      peer.push_back(p);
    }
    const double o = median(ours) * 1e3, p = median(peer) * 1e3;
    report(s.what, o, p, "ms", "curl", o / p, "<= 1.2x", o / p <= 1.2);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(home);
  return 0;
}
