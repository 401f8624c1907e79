// Probing an MCP server over its standard streams: our probe (spawn, initialize, the initialized
// notification, tools/list, the end of the child's tree) against the reference SDK client's
// connect + listTools + close on the same server, in the same run, alternating rounds.
//
//   bench_mcp_probe [rounds=10]
//
// Goal: ours at most 1.1x the SDK client's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "mcp/probe.h"
#include "platform/process.h"

using namespace quilm;

namespace {

const std::string kEverything =
    std::string(QUILM_BENCH_PEERS) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

double sdk_round() {
  platform::SpawnOptions o;
  o.argv = {"node", QUILM_BENCH_SDK_CLIENT, "--", "node", kEverything, "stdio"};
  auto got = platform::run_captured(o);
  if (!got || !got->status.success()) {
    std::fprintf(stderr, "client failed\n");
    std::exit(1);
  }
  return json::parse(got->out.data).value()["ms"].get<double>();
}

double our_round() {
  mcp::McpServerDefinition d;
  d.command = "node";
  d.args = {kEverything, "stdio"};
  const auto start = std::chrono::steady_clock::now();
  mcp::McpProbeResult r = mcp::probe::probe_definition(d, {});
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (r.status != "connected" || r.tool_count != 13) {
    std::fprintf(stderr, "probe failed: %s\n", r.message.value_or("").c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<double> ours, sdk;
  (void)our_round();  // the first start of node fills the page cache for both
  for (int i = 0; i < n; ++i) {
    ours.push_back(our_round());
    sdk.push_back(sdk_round());
  }
  std::printf("rounds %d, median ms (spawn, handshake, tool list, end of the server)\n", n);
  std::printf("our probe        %8.2f ms\n", median(ours));
  std::printf("SDK client       %8.2f ms\n", median(sdk));
  std::printf("ours / SDK       %8.2f x   (goal <= 1.1)\n", median(ours) / median(sdk));
  return 0;
}
