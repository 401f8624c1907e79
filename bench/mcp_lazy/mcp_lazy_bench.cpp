// Spawn to answer of "initialize" + "tools/list" through the reference SDK client: our lazy proxy
// on a warm cache, the reference "everything" server started directly, and the floor (a C
// responder: exec, dynamic linking, one handshake). All in the same run, each through the same
// client, which spawns the command afresh every round.
//
//   bench_mcp_lazy [rounds=20] [quilm-next to measure, default: the one of this build]
//
// Goals: the proxy at least 20x faster than the server itself, and within 4x of the floor.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace quilm;

namespace {

const std::string kEverything =
    std::string(QUILM_BENCH_PEERS) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::map<std::string, std::string> bench_env(const fs::path& home) {
  std::map<std::string, std::string> env;
  for (const char* k : {"PATH", "LANG"})
    if (const char* v = std::getenv(k)) env[k] = v;
  env["HOME"] = home.string();
  return env;
}

// The per-round times of the client against `command`, in milliseconds.
std::vector<double> rounds(const fs::path& home, int n, std::vector<std::string> command) {
  platform::SpawnOptions o;
  o.argv = {"node", QUILM_BENCH_SDK_CLIENT, "--times", std::to_string(n), "--"};
  o.argv.insert(o.argv.end(), command.begin(), command.end());
  o.env = bench_env(home);
  auto got = platform::run_captured(o);
  if (!got || !got->status.success()) {
    std::fprintf(stderr, "client failed: %s\n", got ? got->err.data.c_str() : got.error().c_str());
    std::exit(1);
  }
  Json list = json::parse(got->out.data).value();
  if (!list.is_array()) list = Json::array({list});
  std::vector<double> out;
  for (const Json& r : list) out.push_back(r["ms"].get<double>());
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path home = fs::temp_directory_path() / ("bench-mcp-lazy-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const std::vector<std::string> server{"node", kEverything, "stdio"};
  const std::string self = argc > 2 ? argv[2] : QUILM_BENCH_SELF;
  std::vector<std::string> proxied{self, "--mcp-lazy", "--"};
  proxied.insert(proxied.end(), server.begin(), server.end());

  (void)rounds(home, 1, proxied);  // fills the proxy's cache
  const double proxy = median(rounds(home, n, proxied));
  const double direct = median(rounds(home, std::max(3, n / 4), server));
  const double floor = median(rounds(home, n, {QUILM_BENCH_RESPONDER}));
  const double proxy_again = median(rounds(home, n, proxied));

  std::printf("rounds %d (median ms of initialize + tools/list, spawn included)\n", n);
  std::printf("proxy, warm cache        %8.2f ms (again: %.2f)\n", proxy, proxy_again);
  std::printf("server-everything direct %8.2f ms\n", direct);
  std::printf("floor (C responder)      %8.2f ms\n", floor);
  std::printf("direct / proxy           %8.2f x   (goal >= 20)\n", direct / proxy);
  std::printf("proxy / floor            %8.2f x   (goal <= 4)\n", proxy / floor);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
