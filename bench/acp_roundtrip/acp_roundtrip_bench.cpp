// A request's round trip to an ACP agent: ours against the ACP SDK's own client side.
//
//   bench_acp_roundtrip [requests=2000] [rounds=3]
//
// Both drive the same scripted agent (tests/peers/acp_agent/agent.mjs on the pinned SDK), started
// fresh for each side and round: "initialize", then "session/new" the given number of times, one
// after another. Ours: the request engine every ACP driver uses (request_and_wait, with its line
// queue, the handler for the agent's own messages and the time limit). Peer: the SDK's client
// (client().connectWith, ctx.request) in node. Rounds alternate ours and the peer, so that a busy
// machine weighs on both. p50 and p99 of all round trips; goal: ours/SDK p50 <= 1.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/timing.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/session.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace quilm;
using SteadyClock = std::chrono::steady_clock;

namespace {

using quilm::bench::percentile;

runtime::Task<Result<std::vector<double>>> ours(engine::EngineCommand command, std::string cwd, int count) {
  auto spawned = engine::acp::spawn_acp_agent(command, "bench-agent", cwd);
  if (!spawned) co_return fail(spawned.error());
  engine::acp::AcpSession session;
  session.process = std::move(*spawned);
  const std::atomic<bool> cancelled{false};
  const engine::acp::AgentMessageHandler handler = engine::acp::ignore_all_handler();
  auto init =
      co_await engine::acp::request_and_wait(session, "initialize", engine::acp::initialize_params(),
                                             std::chrono::seconds(30), cancelled, handler, std::nullopt);
  if (!init) co_return fail(engine::acp::rpc_failure_text(init.error()));
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Json params = Json::object();
    params["cwd"] = cwd;
    params["mcpServers"] = Json::array();
    const auto t0 = SteadyClock::now();
    auto created =
        co_await engine::acp::request_and_wait(session, "session/new", std::move(params),
                                               std::chrono::seconds(30), cancelled, handler, std::nullopt);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (!created) co_return fail(engine::acp::rpc_failure_text(created.error()));
  }
  co_await engine::acp::terminate_child(session.process);
  co_return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("quilm-bench-acp-rt-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "script.json";
  std::ofstream(script) << R"({"sessionId":"s-bench"})";
  const std::string agent = std::string(QUILM_BENCH_PEERS) + "/acp_agent/agent.mjs";

  engine::EngineCommand command;
  command.program = "/usr/bin/node";
  command.args = {agent, "--script", script.string()};

  std::vector<double> our_ms, sdk_ms;
  for (int r = 0; r < rounds; ++r) {
    auto mine = runtime::block_on(ours(command, dir.string(), count));
    if (!mine) {
      std::fprintf(stderr, "our client failed: %s\n", mine.error().c_str());
      return 1;
    }
    our_ms.insert(our_ms.end(), mine->begin(), mine->end());

    platform::SpawnOptions opts;
    opts.argv = {"/usr/bin/node",   QUILM_BENCH_SDK_CLIENT, agent,       script.string(),
                 QUILM_BENCH_PEERS, std::to_string(count),  dir.string()};
    opts.cwd = QUILM_BENCH_PEERS;
    auto result = platform::run_captured(opts);
    if (!result || !result->status.success()) {
      std::fprintf(stderr, "the SDK client did not run (tests/peers needs npm install): %s\n",
                   result ? result->err.data.c_str() : result.error().c_str());
      return 1;
    }
    auto sdk = json::parse(result->out.data);
    if (!sdk || !(*sdk)["ms"].is_array()) return 1;
    for (const Json& v : (*sdk)["ms"]) sdk_ms.push_back(v.get<double>());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  runtime::stop();

  const double o50 = percentile(our_ms, 0.50), o99 = percentile(our_ms, 0.99);
  const double s50 = percentile(sdk_ms, 0.50), s99 = percentile(sdk_ms, 0.99);
  std::printf("session/new round trips: %zu ours, %zu SDK (%d rounds of %d)\n", our_ms.size(), sdk_ms.size(),
              rounds, count);
  std::printf(
      "ours: p50 %.3f ms p99 %.3f ms | SDK client: p50 %.3f ms p99 %.3f ms | ours/SDK p50 %.2f p99 %.2f "
      "(goal p50 <= 1)\n",
      o50, o99, s50, s99, o50 / s50, o99 / s99);
  return 0;
}
