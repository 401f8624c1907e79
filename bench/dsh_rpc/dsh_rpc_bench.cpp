// One RPC to a DSH host: ours against curl.
//
//   bench_dsh_rpc [requests=2000] [rounds=3]
//
// The stand-in host (tests/peers/dsh_host/dsh.py, open to everyone so that no sign-in is needed)
// answers "settings/describe". Ours: `host_rpc` as every DSH call makes it (the envelope with a
// fresh rpc id, the stored cookie looked up for the origin, the shared HTTP client, the answer's
// checks), one call after another. Peer: one curl process posting the same envelope to the same
// address the given number of times on its kept-alive connection (a config file of URLs), each
// transfer's time from curl's own "-w %{time_total}". Rounds alternate ours and curl. p50 and p99;
// goal: ours/curl p50 <= 1.5.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/timing.h"
#include "core/env.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/adapters/opencode/helpers.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace quilm;
using SteadyClock = std::chrono::steady_clock;

namespace {

using quilm::bench::percentile;

runtime::Task<Result<std::vector<double>>> ours(std::string origin, int count) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = SteadyClock::now();
    Result<Json> r = co_await dsh_host::host_rpc(origin, "settings/describe", Json::object());
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (!r) co_return fail(r.error());
  }
  co_return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("quilm-bench-dsh-rpc-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  // Our credential store and settings live in a home of the benchmark's own.
  ::setenv("HOME", (dir / "home").c_str(), 1);
  env::set("HOME", (dir / "home").string());

  const auto free = engine::opencode_session::free_port();
  if (!free) return 1;
  const std::uint16_t port = *free;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  platform::SpawnOptions host;
  host.argv = {"/usr/bin/python3", QUILM_BENCH_DSH_HOST, "web",      "--host", "127.0.0.1",
               "--port",           std::to_string(port), "--no-open"};
  auto vars = env::snapshot();
  vars["DSH_STANDIN_OPEN"] = "1";
  host.env = vars;
  host.out = platform::Stdio::pipe();
  auto child = platform::spawn(host);
  if (!child) {
    std::fprintf(stderr, "the stand-in host did not start: %s\n", child.error().text().c_str());
    return 1;
  }
  {
    UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.find("ready") == std::string::npos) {
      std::fprintf(stderr, "the stand-in host said: %s\n", line.c_str());
      return 1;
    }
  }

  // curl's requests: the same envelope as ours, one URL line per request.
  Json envelope = Json::object();
  envelope["type"] = "client-request";
  envelope["rpcId"] = "00000000-0000-4000-8000-000000000000";
  envelope["method"] = "settings/describe";
  envelope["payload"] = Json{{"args", Json::object()}};
  std::ofstream(dir / "body.json") << json::dump(envelope);
  {
    std::ofstream cfg(dir / "urls.cfg");
    for (int i = 0; i < count; ++i)
      cfg << "url = \"" << origin << "/api/settings/describe\"\noutput = \"/dev/null\"\n";
  }

  std::vector<double> our_ms, curl_ms;
  for (int r = 0; r < rounds; ++r) {
    auto mine = runtime::block_on(ours(origin, count));
    if (!mine) {
      std::fprintf(stderr, "our RPC failed: %s\n", mine.error().c_str());
      return 1;
    }
    our_ms.insert(our_ms.end(), mine->begin(), mine->end());

    platform::SpawnOptions curl;
    curl.argv = {"/usr/bin/curl",
                 "-s",
                 "--noproxy",
                 "*",
                 "-H",
                 "Content-Type: application/json",
                 "--data-binary",
                 "@" + (dir / "body.json").string(),
                 "-w",
                 "%{time_total}\\n",
                 "-K",
                 (dir / "urls.cfg").string()};
    auto result = platform::run_captured(curl);
    if (!result || !result->status.success()) {
      std::fprintf(stderr, "curl did not run: %s\n",
                   result ? result->err.data.c_str() : result.error().c_str());
      return 1;
    }
    std::istringstream lines(result->out.data);
    for (double s; lines >> s;) curl_ms.push_back(s * 1000.0);
  }
  (void)child->kill();
  (void)child->wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
  runtime::stop();

  const double o50 = percentile(our_ms, 0.50), o99 = percentile(our_ms, 0.99);
  const double c50 = percentile(curl_ms, 0.50), c99 = percentile(curl_ms, 0.99);
  std::printf("settings/describe round trips: %zu ours, %zu curl (%d rounds of %d)\n", our_ms.size(),
              curl_ms.size(), rounds, count);
  std::printf(
      "ours: p50 %.3f ms p99 %.3f ms | curl kept-alive: p50 %.3f ms p99 %.3f ms | ours/curl p50 %.2f p99 "
      "%.2f "
      "(goal p50 <= 1.5)\n",
      o50, o99, c50, c99, o50 / c50, o99 / c99);
  return 0;
}
