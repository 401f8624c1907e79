// The added latency of our OpenCode session driver over the server's own event stream.
//
//   bench_opencode_events [deltas=10000] [rounds=2]
//
// The pinned opencode (tests/peers) serves, in a HOME of the benchmark's own, with the scripted
// model server as its only provider; each measured turn streams one message of `deltas` pieces,
// each piece a text of its own. Ours: `send_message` with engine "opencode" (our server, our event
// pump, the run-event dispatcher), the time each "delta" run event reaches the sink. Peer: `curl -sN`
// with the Basic header on the same /event stream of the same server at the same time, the time
// each "message.part.delta" line arrives. Both are also timed from the model server's write of the
// piece (its CLOCK_MONOTONIC stamps). p50/p99 over every piece of every round. Reported, no goal.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../common/timing.h"
#include "../opencode_scripted.h"
#include "core/runtime_asio.h"

namespace fs = std::filesystem;
using namespace quilm;
using bench_opencode::Steady;

namespace {

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

int measure(int argc, char** argv) {
  const int deltas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const fs::path peers = QUILM_BENCH_PEERS;
  bench_opencode::Bench b;
  if (!b.prepare(peers, "opencode-events")) return 1;

  // A short warm-up turn (the server's first start), then one long turn per round.
  Json turns = Json::array();
  turns.push_back(Json::parse(R"({"output":[{"type":"message","deltas":["ready"]}],
                                  "usage":{"input_tokens":5,"output_tokens":1,"total_tokens":6}})"));
  for (int r = 0; r < rounds; ++r) {
    Json pieces = Json::array();
    for (int i = 0; i < deltas; ++i) pieces.push_back(fmt::format("r{}d{:05} ", r, i));
    turns.push_back(
        Json{{"output", Json::array({{{"type", "message"}, {"deltas", pieces}}})},
             {"usage", {{"input_tokens", 10}, {"output_tokens", deltas}, {"total_tokens", 10 + deltas}}}});
  }
  bench_opencode::ModelServer model;
  if (!model.start(peers, b.dir, turns)) return 1;
  bench_opencode::write_config(b.home, model.port);

  int status = 0;
  std::vector<double> ours_added, ours_from_write, curl_from_write;
  {
    if (!b.send("warm", "Say ready")) {
      std::fprintf(stderr, "the warm-up run did not end with done\n");
      return 1;
    }
    bench_opencode::EventReader curl;
    if (!curl.start(*b.server, b.dir, b.ws.string())) {
      std::fprintf(stderr, "curl did not connect to the event stream\n");
      return 1;
    }
    for (int r = 0; r < rounds && status == 0; ++r) {
      const std::string run = "bench-" + std::to_string(r);
      if (!b.send(run, "Stream the pieces")) {
        std::fprintf(stderr, "run %s did not end with done\n", run.c_str());
        status = 1;
        break;
      }
      const std::string prefix = fmt::format("r{}d", r);
      auto of_round = [&](const std::vector<std::pair<std::string, Steady::time_point>>& all) {
        std::map<std::string, Steady::time_point> out;
        for (const auto& [text, at] : all)
          if (text.starts_with(prefix)) out.emplace(text, at);
        return out;
      };
      // Outside the timed span (each delta carries the time it was seen): only waits for curl to
      // catch up with the round.
      for (int i = 0; i < 3000 && of_round(curl.deltas()).size() < static_cast<std::size_t>(deltas); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto ours = of_round(b.sink->deltas(run));
      const auto peer = of_round(curl.deltas());
      const auto written = model.written();
      std::size_t matched = 0;
      for (const auto& [text, at] : ours) {
        auto p = peer.find(text);
        auto w = written.find(text);
        if (p == peer.end() || w == written.end()) continue;
        ++matched;
        ours_added.push_back(ms_between(p->second, at));
        ours_from_write.push_back(ms_between(w->second, at));
        curl_from_write.push_back(ms_between(w->second, p->second));
      }
      std::printf("round %d: %zu pieces written, %zu run events, %zu curl lines, %zu matched\n", r,
                  written.size(), ours.size(), peer.size(), matched);
    }
  }
  if (status != 0 || ours_added.empty()) return 1;

  using bench::percentile;
  std::printf("model write -> curl -N line: p50 %.3f ms, p99 %.3f ms\n", percentile(curl_from_write, 0.5),
              percentile(curl_from_write, 0.99));
  std::printf("model write -> our run event: p50 %.3f ms, p99 %.3f ms\n", percentile(ours_from_write, 0.5),
              percentile(ours_from_write, 0.99));
  std::printf("added by us over curl -N on the same stream: p50 %.3f ms, p99 %.3f ms\n",
              percentile(ours_added, 0.5), percentile(ours_added, 0.99));
  std::printf("ours/curl from the model's write, p50: %.2f (reported, no goal)\n",
              percentile(ours_from_write, 0.5) / percentile(curl_from_write, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = measure(argc, argv);
  runtime::stop();  // after the benchmark's runs, its server and its folder have gone
  return status;
}
