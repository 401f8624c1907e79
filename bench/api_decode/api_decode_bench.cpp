// The api engine's stream decoding against jq, in the same run.
//
//   bench_api_decode [megabytes=100]
//
// A recorded chat-completions body (chat-body.sse) is repeated to the size asked for. Ours: the
// body fed in 64 KiB pieces to the line framing (SseDecoder), each chunk through
// parse_stream_chunk, the content texts counted. Peer: the same "data:" payloads, one per line,
// through `jq -c .` with its output read and discarded: a tool that does nothing but parse and
// print each JSON value. MB/s of body for both. Reported, no goal.
//
// Not measured here: the first-delta latency against OpenCode's first message.part.delta (it
// needs the OpenCode server driven by the same script).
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

#include "engine/adapters/api/stream_decode.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace quilm;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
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
  auto t0 = Clock::now();
  engine::openai_api::SseDecoder decoder;
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    for (auto& item : decoder.feed(std::string_view(body).substr(at, 65536))) {
      if (auto* c = std::get_if<engine::openai_api::DecodedChunk>(&item)) {
        ++chunks;
        if (c->chunk.content) content_bytes += c->chunk.content->size();
      }
    }
  }
  const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();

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
  t0 = Clock::now();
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
  const double jq_s = std::chrono::duration<double>(Clock::now() - t0).count();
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
  return 0;
}
