// The api engine's stream decoding against jq, in the same run, and its first-delta latency
// against OpenCode's on the same script.
//
//   bench_api_decode [megabytes=100] [turns=20]
//
// A recorded chat-completions body (chat-body.sse) is repeated to the size asked for. Ours: the
// body fed in 64 KiB pieces to the line framing (SseDecoder), each chunk through
// parse_stream_chunk, the content texts counted. Peer: the same "data:" payloads, one per line,
// through `jq -c .` with its output read and discarded: a tool that does nothing but parse and
// print each JSON value. MB/s of body for both. Reported, no goal.
//
// First-delta latency: the scripted model server (tests/peers) answers `turns` turns of the api
// engine and as many of the pinned opencode (in a HOME of the benchmark's own, the scripted server
// its only provider), each one message of 20 pieces. Ours: `run_gateway_turn`, from the server's
// write of the first piece (its CLOCK_MONOTONIC stamp) to our first "delta" run event. OpenCode's:
// from the same write to its first "message.part.delta" on the /event stream, read by `curl -sN`
// (the turns started through our opencode driver). p50 of each. Reported, no goal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../common/timing.h"
#include "../opencode_scripted.h"
#include "core/runtime_asio.h"
#include "engine/adapters/api/stream_decode.h"
#include "engine/adapters/api/turn.h"
#include "engine/registry.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace quilm;
using SteadyClock = std::chrono::steady_clock;

namespace {

using bench_opencode::Steady;

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The first-delta latencies of the api engine and of OpenCode; 1 when something did not run.
int first_delta_latency(int turns) {
  const fs::path peers = QUILM_BENCH_PEERS;
  bench_opencode::Bench b;
  if (!b.prepare(peers, "first-delta")) return 1;
  const fs::path& ws = b.ws;

  // Every answer begins with a piece of its own, "t<i> ", so that a first delta names the write it
  // came from whatever other requests (titles, memory extraction) the agents make in between.
  Json script = Json::array();
  for (int i = 0; i < 4 * turns + 8; ++i) {
    Json pieces = Json::array({fmt::format("t{} ", i)});
    for (int k = 1; k < 20; ++k) pieces.push_back(fmt::format("p{} ", k));
    script.push_back(Json{{"output", Json::array({{{"type", "message"}, {"deltas", pieces}}})},
                          {"usage", {{"input_tokens", 10}, {"output_tokens", 20}, {"total_tokens", 30}}}});
  }
  bench_opencode::ModelServer model;
  if (!model.start(peers, b.dir, script)) return 1;
  bench_opencode::write_config(b.home, model.port);
  auto written_at = [&](const std::string& piece) {
    auto written = model.written();
    auto it = written.find(piece);
    return it == written.end() ? std::optional<Steady::time_point>() : std::optional(it->second);
  };

  // Ours: the api engine's turn against the same server.
  std::vector<double> ours;
  auto& sink = b.sink;
  auto registry = engine::RunRegistry::create();
  for (int i = 0; i < turns; ++i) {
    const std::string run = "api-" + std::to_string(i);
    engine::RunContext ctx{.engine = "api",
                           .run_id = run,
                           .launch_key = std::nullopt,
                           .sink = sink,
                           .registry = registry,
                           .db = nullptr};
    engine::openai_api::TurnRequest req;
    req.workspace_path = ws.string();
    req.prompt = "Stream the pieces";
    req.session_id = "bench-api-" + std::to_string(i);
    req.model = "m1";
    req.permission = "auto";
    engine::openai_api::GatewayAccess access;
    access.signed_in = true;
    access.api_key = "bench-key";
    access.base_url = fmt::format("http://127.0.0.1:{}/v1", model.port);
    engine::openai_api::TurnOptions options;
    options.access = [access] { return access; };
    auto interrupt = std::make_shared<std::atomic<bool>>(false);
    engine::mcp_bridge::McpBridge bridge;
    auto r = runtime::block_on([&]() -> runtime::Task<Result<void>> {
      engine::reader::StreamState state(req.session_id);
      co_return co_await engine::openai_api::run_gateway_turn(ctx, state, req, interrupt, bridge, options);
    }());
    const auto deltas = sink->deltas(run);
    const auto written = deltas.empty() ? std::nullopt : written_at(deltas.front().first);
    if (!r || deltas.empty() || !written) {
      std::fprintf(stderr, "api turn %d failed: %s\n", i,
                   !r               ? r.error().c_str()
                   : deltas.empty() ? "no delta event"
                                    : "no stamp of its first piece");
      return 1;
    }
    ours.push_back(ms_between(*written, deltas.front().second));
  }

  // OpenCode: the same answers through its server, its first delta on its own event stream.
  std::vector<double> theirs;
  {
    if (!b.send("oc-warm", "Stream the pieces")) {
      std::fprintf(stderr, "the opencode warm-up run did not end with done\n");
      std::ifstream log(b.dir / "requests.jsonl");
      for (std::string line; std::getline(log, line);) std::fprintf(stderr, "%.200s\n", line.c_str());
      return 1;
    }
    bench_opencode::EventReader curl;
    if (!curl.start(*b.server, b.dir, ws.string())) {
      std::fprintf(stderr, "curl did not connect to the event stream\n");
      return 1;
    }
    for (int i = 0; i < turns; ++i) {
      const std::string run = "oc-" + std::to_string(i);
      const std::size_t before = curl.deltas().size();
      if (!b.send(run, "Stream the pieces")) {
        std::fprintf(stderr, "opencode turn %d did not end with done\n", i);
        return 1;
      }
      // The first piece of this turn on the event stream: the first new "t<k> " line.
      std::optional<std::pair<std::string, Steady::time_point>> seen;
      for (int k = 0; k < 500 && !seen; ++k) {
        const auto all = curl.deltas();
        for (std::size_t j = before; j < all.size() && !seen; ++j)
          if (all[j].first.starts_with("t")) seen = all[j];
        // Outside the timed span: the times compared are the ones curl's lines were stamped with.
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const auto written = seen ? written_at(seen->first) : std::nullopt;
      if (!seen || !written) {
        std::fprintf(stderr, "opencode turn %d: no first delta on the event stream\n", i);
        return 1;
      }
      theirs.push_back(ms_between(*written, seen->second));
    }
  }

  const double o = bench::percentile(ours, 0.5), t = bench::percentile(theirs, 0.5);
  std::printf(
      "first delta, from the model server's write (%d turns each): ours (api engine run event) p50 %.3f ms | "
      "OpenCode (first message.part.delta on /event, via curl -N) p50 %.3f ms | ours/OpenCode %.2f "
      "(reported)\n",
      turns, o, t, o / t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::ifstream in(QUILM_BENCH_SSE, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string one = ss.str();
  if (one.empty()) return 1;
  std::string body;
  body.reserve(megabytes << 20);
  while (body.size() < (megabytes << 20)) body += one;

  // Ours.
  std::size_t chunks = 0, content_bytes = 0;
  auto t0 = SteadyClock::now();
  engine::openai_api::SseDecoder decoder;
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    for (auto& item : decoder.feed(std::string_view(body).substr(at, 65536))) {
      if (auto* c = std::get_if<engine::openai_api::DecodedChunk>(&item)) {
        ++chunks;
        if (c->chunk.content) content_bytes += c->chunk.content->size();
      }
    }
  }
  const double ours_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();

  // The peer's input: the payloads of the data lines, one per line, without [DONE].
  const fs::path payloads =
      fs::temp_directory_path() / ("quilm-bench-api-decode-" + std::to_string(::getpid()));
  {
    std::ofstream out(payloads, std::ios::binary);
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t nl = body.find('\n', pos);
      if (nl == std::string::npos) nl = body.size();
      std::string_view line(body.data() + pos, nl - pos);
      if (line.starts_with("data: ") && line != "data: [DONE]") {
        out.write(line.data() + 6, static_cast<std::streamsize>(line.size() - 6));
        out.put('\n');
      }
      pos = nl + 1;
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const std::string file = payloads.string();
  char* args[] = {const_cast<char*>("jq"), const_cast<char*>("-c"), const_cast<char*>("."),
                  const_cast<char*>(file.c_str()), nullptr};
  t0 = SteadyClock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "jq", &fa, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "jq not found (scripts/setup installs it)\n");
    return 1;
  }
  ::close(fds[1]);
  char buf[1 << 16];
  std::size_t out_bytes = 0;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out_bytes += static_cast<std::size_t>(n);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double jq_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  std::error_code ec;
  fs::remove(payloads, ec);

  const double mb = static_cast<double>(body.size()) / (1 << 20);
  std::printf("body %.0f MB, %zu chunks (%zu content bytes)\n", mb, chunks, content_bytes);
  std::printf(
      "ours (SseDecoder + parse_stream_chunk): %.3f s, %.1f MB/s | jq -c .: %.3f s, %.1f MB/s (%zu bytes "
      "out) | "
      "ours/jq speed %.2fx (reported)\n",
      ours_s, mb / ours_s, jq_s, mb / jq_s, out_bytes, jq_s / ours_s);
  std::fflush(stdout);
  const int latency = first_delta_latency(turns);
  runtime::stop();
  return latency;
}
