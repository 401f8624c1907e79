// The api engine's local tools against what they stand on, in the same run.
//
//   bench_api_tools [calls=300] [which=all|run_command|read_file]
//
// run_command: our "run_command" of `true` (sh -c through our spawner, both streams collected,
// the timeout armed) against a bare posix_spawn of `sh -c true` and waitpid; p50 per call. The
// peer is the floor for starting a shell at all on this machine; the ratio is what the tool adds.
//
// read_file: our "read_file" tool call on a 1 MiB file inside a workspace (the workspace guard,
// the read, the lossy UTF-8 step, the JSON result) against `head -c 1048576` of the same file with
// its output read to the end; p50 per call. Reported, no goal: the peer pays a process start, we
// pay the guard and the JSON.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime_asio.h"
#include "engine/adapters/api/tools.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace quilm;
using BenchClock = std::chrono::steady_clock;

namespace {

double p(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double us_since(BenchClock::time_point t0) {
  return std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count();
}

// posix_spawn of argv with stdout on a pipe read to its end, then waitpid.
bool spawn_and_drain(const std::vector<std::string>& args, std::size_t* bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[65536];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (bytes) *bytes = total;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const std::string which = argc > 2 ? argv[2] : "all";
  const bool commands = which != "read_file", reads = which != "run_command";
  const fs::path ws = fs::temp_directory_path() / ("quilm-bench-api-tools-" + std::to_string(::getpid()));
  fs::create_directories(ws);
  {
    std::ofstream f(ws / "big.txt", std::ios::binary);
    std::string line(127, 'x');
    line += '\n';
    for (std::size_t i = 0; i < (1u << 20) / line.size(); ++i) f << line;
  }
  // Warm both roads first (page cache, the dynamic loader, the runtime's threads).
  for (int i = 0; i < 10; ++i) {
    (void)runtime::block_on(engine::api_tools::run_command("true", ws, 10));
    (void)spawn_and_drain({"sh", "-c", "true"}, nullptr);
  }
  std::vector<double> ours, peer;
  for (int i = 0; commands && i < calls; ++i) {
    // Interleaved, so that a change of machine load touches both alike.
    auto t0 = BenchClock::now();
    auto out = runtime::block_on(engine::api_tools::run_command("true", ws, 10));
    ours.push_back(us_since(t0));
    if (!out.ok) {
      std::fprintf(stderr, "run_command failed\n");
      return 1;
    }
    t0 = BenchClock::now();
    if (!spawn_and_drain({"sh", "-c", "true"}, nullptr)) return 1;
    peer.push_back(us_since(t0));
  }
  if (commands)
    std::printf(
        "run_command `true`: ours p50 %.0f us p99 %.0f us | posix_spawn sh -c true p50 %.0f us p99 %.0f us | "
        "ratio p50 %.2f (goal <= 1.2)\n",
        p(ours, 0.5), p(ours, 0.99), p(peer, 0.5), p(peer, 0.99), p(ours, 0.5) / p(peer, 0.5));

  std::vector<double> ours_read, peer_read;
  const Json args = Json::parse(R"({"path":"big.txt"})");
  for (int i = 0; reads && i < calls; ++i) {
    auto t0 = BenchClock::now();
    auto r = runtime::block_on(engine::api_tools::run_tool("read_file", args, ws.string(), nullptr, {}));
    ours_read.push_back(us_since(t0));
    if (!r) {
      std::fprintf(stderr, "read_file failed: %s\n", r.error().c_str());
      return 1;
    }
    t0 = BenchClock::now();
    std::size_t bytes = 0;
    if (!spawn_and_drain({"head", "-c", "1048576", (ws / "big.txt").string()}, &bytes) || bytes == 0)
      return 1;
    peer_read.push_back(us_since(t0));
  }
  if (reads)
    std::printf(
        "read_file 1 MiB: ours p50 %.0f us p99 %.0f us | head -c 1048576 p50 %.0f us p99 %.0f us | ratio p50 "
        "%.2f "
        "(reported)\n",
        p(ours_read, 0.5), p(ours_read, 0.99), p(peer_read, 0.5), p(peer_read, 0.99),
        p(ours_read, 0.5) / p(peer_read, 0.5));
  std::error_code ec;
  fs::remove_all(ws, ec);
  runtime::stop();
  return 0;
}
