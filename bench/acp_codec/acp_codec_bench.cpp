// Decoding an ACP agent's session updates: ours against the ACP SDK's own client side.
//
//   bench_acp_codec [megabytes=50]
//
// A stream of "session/update" notifications in the shapes agents send during a turn (answer
// chunks, reasoning chunks, tool calls with their input, tool-call updates with their output) is
// written to a file. Ours: the file through a pipe into our line reader (read_line_capped), each
// line parsed, classified by parse_incoming and mapped by map_session_update. Peer: the SDK's
// client side (client().onNotification(session/update)) over ndJsonStream of the same file in
// node. Messages per second of both, in the same run; goal: ours >= 3x the SDK. The SDK validates
// every notification against the protocol's schema, ours checks the members it reads.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/acp/codec.h"
#include "engine/adapters/acp/updates.h"
#include "engine/stream/line_reader.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace quilm;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string update_line(std::size_t i) {
  Json u = Json::object();
  switch (i % 8) {
    case 0:
    case 1:
    case 2:
      u["sessionUpdate"] = "agent_message_chunk";
      u["content"] = {{"type", "text"},
                      {"text", "Here is part " + std::to_string(i) + " of the answer, with some words. "}};
      break;
    case 3:
    case 4:
      u["sessionUpdate"] = "agent_thought_chunk";
      u["content"] = {{"type", "text"},
                      {"text", "Thinking about step " + std::to_string(i) + " before acting."}};
      break;
    case 5:
      u["sessionUpdate"] = "tool_call";
      u["toolCallId"] = "call_" + std::to_string(i);
      u["title"] = "Read src/file_" + std::to_string(i) + ".cpp";
      u["kind"] = "read";
      u["status"] = "pending";
      u["rawInput"] = {{"path", "src/file_" + std::to_string(i) + ".cpp"}, {"limit", 200}};
      break;
    case 6:
      u["sessionUpdate"] = "tool_call_update";
      u["toolCallId"] = "call_" + std::to_string(i - 1);
      u["status"] = "completed";
      u["rawOutput"] = {{"content", std::string(160, 'o')}};
      break;
    default:
      u["sessionUpdate"] = "plan";
      u["entries"] =
          Json::array({{{"content", "step one"}, {"priority", "high"}, {"status", "in_progress"}}});
      break;
  }
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = "session/update";
  m["params"] = {{"sessionId", "sess_0123456789"}, {"update", std::move(u)}};
  return json::dump(m) + "\n";
}

runtime::Task<std::size_t> read_ours(UniqueFd fd) {
  auto ex = co_await boost::asio::this_coro::executor;
  engine::reader::LineReader reader(platform::attach(std::move(fd), ex));
  std::string line;
  std::size_t mapped = 0;
  for (;;) {
    engine::reader::LineOutcome o = co_await engine::reader::read_line_capped(reader, line);
    if (!o.is_line()) break;
    auto parsed = json::parse(line);
    if (!parsed) continue;
    engine::acp::AcpIncoming in = engine::acp::parse_incoming(*parsed);
    const auto* n = std::get_if<engine::acp::incoming::Notification>(&in);
    if (!n || n->method != "session/update") continue;
    engine::AcpUpdate u = engine::acp::map_session_update(n->params);
    (void)u;
    ++mapped;
  }
  co_return mapped;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const fs::path file =
      fs::temp_directory_path() / ("quilm-bench-acp-codec-" + std::to_string(::getpid()) + ".jsonl");
  std::size_t lines = 0, bytes = 0;
  {
    std::ofstream out(file, std::ios::binary);
    while (bytes < (megabytes << 20)) {
      std::string l = update_line(lines++);
      bytes += l.size();
      out << l;
    }
  }

  // Ours: a writer thread pushes the file into a pipe, as an agent's stdout would.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  const auto t0 = SteadyClock::now();
  std::thread writer([&, wfd = fds[1]] {
    const int rfd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(rfd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(wfd, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) break;
        off += w;
      }
    }
    ::close(rfd);
    ::close(wfd);
  });
  const std::size_t mapped = runtime::block_on(read_ours(UniqueFd(fds[0])));
  writer.join();
  const double ours_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();

  // The SDK.
  platform::SpawnOptions opts;
  opts.argv = {"/usr/bin/node", QUILM_BENCH_SDK_CLIENT, file.string(), QUILM_BENCH_PEERS};
  opts.cwd = QUILM_BENCH_PEERS;
  auto result = platform::run_captured(opts);
  std::error_code ec;
  fs::remove(file, ec);
  runtime::stop();
  if (!result || !result->status.success()) {
    std::fprintf(stderr, "the SDK client did not run (tests/peers needs npm install): %s\n",
                 result ? result->err.data.c_str() : result.error().c_str());
    return 1;
  }
  auto sdk = json::parse(result->out.data);
  if (!sdk) return 1;
  const double sdk_s = (*sdk)["seconds"].get<double>();
  const auto sdk_n = (*sdk)["messages"].get<std::size_t>();
  std::printf("stream %.0f MB, %zu session/update lines\n", static_cast<double>(bytes) / (1 << 20), lines);
  std::printf(
      "ours: %zu mapped in %.3f s, %.0f msg/s | SDK client: %zu in %.3f s, %.0f msg/s | ours/SDK %.2fx "
      "(goal >= 3)\n",
      mapped, ours_s, static_cast<double>(mapped) / ours_s, sdk_n, sdk_s, static_cast<double>(sdk_n) / sdk_s,
      (static_cast<double>(mapped) / ours_s) / (static_cast<double>(sdk_n) / sdk_s));
  return 0;
}
