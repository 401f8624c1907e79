// Round trips of trivial commands through the IPC socket and the dispatcher, against two anchors
// measured in the same run: a bare ping-pong of lines of the same size between two threads (what
// any request/answer over a Unix socket costs), and a small C server on a Unix socket
// (bench/anchors/echo_server.c: one thread, epoll) that answers every request line with an answer
// line of the same shape, reached by the same client code as ours.
//
//   bench_dispatch [round trips per measurement, default 20000] [rounds, default 5]
//
// Prints, for one client: p50/p99 of a round trip (a synchronous command that may answer on the
// thread that read it, and an asynchronous one, which hops to the main thread, the runtime and the
// blocking pool); for 8 clients at once on their own connections: commands per second. Then the
// dispatcher alone (no socket): p50/p99 of invoke() on the calling thread. The C server and ours are measured
// in alternating rounds, so that the load of a shared machine falls on both; medians of the rounds. The
// ratios against the C server come last.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../common/ipc_rounds.h"
#include "app/dispatch/dispatcher.h"
#include "core/env.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace dispatch = quilm::app::dispatch;
using quilm::bench::since_us;
using quilm::bench::socket_round_trips;
using quilm::bench::socket_throughput;
using quilm::bench::Stats;
using quilm::bench::stats;

// ---- the floor: a line out and a line back over a Unix socket pair ----

Stats ping_pong(int n, size_t line_size, double* per_second_8) {
  auto one_pair = [&](int rounds, std::vector<double>* lat) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    std::string line(line_size - 1, 'x');
    line += '\n';
    std::thread echo([fd = sv[1], rounds, size = line.size()] {
      std::string buf(size, '\0');
      for (int i = 0; i < rounds; ++i) {
        size_t got = 0;
        while (got < size) got += size_t(::read(fd, buf.data() + got, size - got));
        (void)!::write(fd, buf.data(), size);
      }
    });
    std::string buf(line.size(), '\0');
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      (void)!::write(sv[0], line.data(), line.size());
      size_t got = 0;
      while (got < line.size()) got += size_t(::read(sv[0], buf.data() + got, line.size() - got));
      if (lat) lat->push_back(since_us(t0));
    }
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
  };
  std::vector<double> lat;
  lat.reserve(size_t(n));
  one_pair(n, &lat);

  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) clients.emplace_back([&] { one_pair(n / 8, nullptr); });
  for (auto& t : clients) t.join();
  *per_second_8 = double(n / 8 * 8) / (since_us(t0) / 1e6);
  return stats(std::move(lat));
}

// ---- through the socket and the dispatcher ----

struct Served {
  std::filesystem::path home;
  std::unique_ptr<quilm::host::Host> host;
  std::thread loop;

  Served() {
    char tmpl[] = "/tmp/quilm-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    host = std::make_unique<quilm::host::Host>(quilm::host::HostOptions{.app_home = home});
    host->set_invoke_handler([h = host.get()](quilm::host::Invocation inv, quilm::host::Reply reply) {
      dispatch::invoke(*h, std::move(inv), std::move(reply));
    });
    std::promise<void> ready;
    auto started = ready.get_future();
    loop = std::thread([this, &ready] {
      host->run([&ready](quilm::host::Host&, const quilm::host::RunEvent& e) {
        if (e.kind == quilm::host::RunEventKind::Ready) ready.set_value();
      });
    });
    started.wait();
  }
  ~Served() {
    host->exit(0);
    loop.join();
    host.reset();
    std::filesystem::remove_all(home);
  }
  std::filesystem::path socket() const { return home / "ipc.sock"; }
};

// The C anchor: its own process, bound to a socket of its own.
struct EchoServer {
  std::filesystem::path dir;
  pid_t pid = -1;

  EchoServer() {
    char tmpl[] = "/tmp/quilm-bench-echo-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string sock = socket().string();
    // The payload of the synchronous command's answer, so both answers have the same size.
    std::string payload = R"({"accessibility":true,"screenRecording":true,"osPermissionsRequired":false})";
    std::vector<char*> argv{const_cast<char*>(QUILM_ECHO_SERVER), sock.data(), payload.data(), nullptr};
    if (::posix_spawn(&pid, QUILM_ECHO_SERVER, nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    for (int i = 0; i < 5000; ++i) {
      if (quilm::host::IpcClient::connect(socket())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "the echo server did not come up\n");
    std::exit(1);
  }
  ~EchoServer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path socket() const { return dir / "echo.sock"; }
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Stats in_process(int n) {
  std::vector<double> lat;
  lat.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    bool answered = false;
    auto t0 = Clock::now();
    dispatch::invoke(dispatch::App{}, {.cmd = "computer_use_permission_status", .args = Json::object()},
                     [&](quilm::Result<Json> r) { answered = r.has_value(); });
    lat.push_back(since_us(t0));
    if (!answered) std::abort();
  }
  return stats(std::move(lat));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // The answer line of the synchronous command is about this long; the floor moves as many bytes.
  const size_t line = 90;

  double floor_8 = 0;
  Stats floor = ping_pong(n, line, &floor_8);

  Served s;
  EchoServer echo;
  const Json no_args = Json::object();
  const Json bad_engine = Json{{"engine", "x"}};
  // Alternating rounds: the C server, then ours, each for one client and then eight.
  std::vector<double> echo_p50, echo_p99, echo_8, sync_p50, sync_p99, sync_8;
  for (int r = 0; r < rounds; ++r) {
    Stats e1 = socket_round_trips(echo.socket(), n, "computer_use_permission_status", no_args, true);
    Stats s1 = socket_round_trips(s.socket(), n, "computer_use_permission_status", no_args, true);
    echo_8.push_back(socket_throughput(echo.socket(), n, "computer_use_permission_status", no_args, true));
    sync_8.push_back(socket_throughput(s.socket(), n, "computer_use_permission_status", no_args, true));
    echo_p50.push_back(e1.p50_us);
    echo_p99.push_back(e1.p99_us);
    sync_p50.push_back(s1.p50_us);
    sync_p99.push_back(s1.p99_us);
  }
  Stats async1 = socket_round_trips(s.socket(), n, "cli_version_status", bad_engine, false);
  double async8 = socket_throughput(s.socket(), n, "cli_version_status", bad_engine, false);
  Stats direct = in_process(n);
  const Stats echo1{median_of(echo_p50), median_of(echo_p99)};
  const Stats sync1{median_of(sync_p50), median_of(sync_p99)};
  const double echo8 = median_of(echo_8), sync8 = median_of(sync_8);

  std::printf("round trips per measurement: %d; C server and ours in %d alternating rounds (medians)\n\n", n,
              rounds);
  std::printf("%-44s %10s %10s %14s\n", "", "p50 (us)", "p99 (us)", "8 clients/s");
  std::printf("%-44s %10.1f %10.1f %14.0f\n", "floor: Unix socket line ping-pong", floor.p50_us, floor.p99_us,
              floor_8);
  std::printf("%-44s %10.1f %10.1f %14.0f\n", "anchor: C epoll server, same client", echo1.p50_us,
              echo1.p99_us, echo8);
  std::printf("%-44s %10.1f %10.1f %14.0f\n", "socket, sync command (reading thread)", sync1.p50_us,
              sync1.p99_us, sync8);
  std::printf("%-44s %10.1f %10.1f %14.0f\n", "socket, async (main, runtime, blocking)", async1.p50_us,
              async1.p99_us, async8);
  std::printf("%-44s %10.2f %10.2f %14s\n", "dispatcher alone, sync command", direct.p50_us, direct.p99_us,
              "-");
  std::printf("\nper round (sync p50 us ours/C; 8-client k/s ours/C):");
  for (int r = 0; r < rounds; ++r)
    std::printf(" %.1f/%.1f;%.1f/%.1f", sync_p50[size_t(r)], echo_p50[size_t(r)], sync_8[size_t(r)] / 1000,
                echo_8[size_t(r)] / 1000);
  std::printf(
      "\n\nratio to the ping-pong floor (p50): sync %.1fx, async %.1fx; throughput: sync %.2f, async %.2f\n",
      sync1.p50_us / floor.p50_us, async1.p50_us / floor.p50_us, sync8 / floor_8, async8 / floor_8);
  std::printf(
      "Every socket round trip crosses the kernel twice; the synchronous command answers on the runtime\n"
      "thread that read it, other synchronous commands also wake the main loop, where they run one at a "
      "time.\n");
  std::printf(
      "ratio to the C server: round trip p50 %.2fx (goal <= 1.5), 8-client throughput %.2f (goal >= 0.7)\n",
      sync1.p50_us / echo1.p50_us, sync8 / echo8);
  return 0;
}
