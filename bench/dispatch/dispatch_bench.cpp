// Round trips of trivial commands through the IPC socket and the dispatcher, against the floor that
// any request/answer over a Unix socket has: a bare ping-pong of lines of the same size between two
// threads, measured in the same run.
//
//   bench_dispatch [round trips per measurement, default 20000]
//
// Prints, for one client: p50/p99 of a round trip (a synchronous command, which hops to the main
// thread, and an asynchronous one, which also hops to the runtime and the blocking pool); for 8
// clients at once on their own connections: commands per second. Then the dispatcher alone (no
// socket): p50/p99 of invoke() on the calling thread.
#include <sys/socket.h>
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

#include "app/dispatch/dispatcher.h"
#include "core/env.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace dispatch = quilm::app::dispatch;

struct Stats {
  double p50_us = 0, p99_us = 0;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  return {at(0.50), at(0.99)};
}

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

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

void call_ok(quilm::host::IpcClient& c, const char* cmd, const Json& args, bool want_ok) {
  auto a = c.call("cmd", cmd, args);
  if (!a || !*a || (*a)->ok != want_ok) {
    std::fprintf(stderr, "unexpected answer to %s\n", cmd);
    std::exit(1);
  }
}

Stats socket_round_trips(const Served& s, int n, const char* cmd, const Json& args, bool want_ok) {
  auto c = quilm::host::IpcClient::connect(s.socket());
  if (!c) std::abort();
  for (int i = 0; i < 200; ++i) call_ok(*c, cmd, args, want_ok);  // warm up
  std::vector<double> lat;
  lat.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    call_ok(*c, cmd, args, want_ok);
    lat.push_back(since_us(t0));
  }
  return stats(std::move(lat));
}

double socket_throughput(const Served& s, int n, const char* cmd, const Json& args, bool want_ok) {
  std::vector<quilm::host::IpcClient> clients;
  for (int i = 0; i < 8; ++i) {
    auto c = quilm::host::IpcClient::connect(s.socket());
    if (!c) std::abort();
    clients.push_back(std::move(*c));
  }
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&c, n, cmd, &args, want_ok] {
      for (int i = 0; i < n / 8; ++i) call_ok(c, cmd, args, want_ok);
    });
  for (auto& t : threads) t.join();
  return double(n / 8 * 8) / (since_us(t0) / 1e6);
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
  // The answer line of the synchronous command is about this long; the floor moves as many bytes.
  const size_t line = 90;

  double floor_8 = 0;
  Stats floor = ping_pong(n, line, &floor_8);

  Served s;
  const Json no_args = Json::object();
  const Json bad_engine = Json{{"engine", "x"}};
  Stats sync1 = socket_round_trips(s, n, "computer_use_permission_status", no_args, true);
  Stats async1 = socket_round_trips(s, n, "cli_version_status", bad_engine, false);
  double sync8 = socket_throughput(s, n, "computer_use_permission_status", no_args, true);
  double async8 = socket_throughput(s, n, "cli_version_status", bad_engine, false);
  Stats direct = in_process(n);

  std::printf("round trips per measurement: %d\n\n", n);
  std::printf("%-44s %10s %10s %14s\n", "", "p50 (us)", "p99 (us)", "8 clients/s");
  std::printf("%-44s %10.1f %10.1f %14.0f\n", "floor: Unix socket line ping-pong", floor.p50_us, floor.p99_us,
              floor_8);
  std::printf("%-44s %10.1f %10.1f %14.0f\n", "socket, sync command (main thread)", sync1.p50_us,
              sync1.p99_us, sync8);
  std::printf("%-44s %10.1f %10.1f %14.0f\n", "socket, async command (runtime + blocking)", async1.p50_us,
              async1.p99_us, async8);
  std::printf("%-44s %10.2f %10.2f %14s\n", "dispatcher alone, sync command", direct.p50_us, direct.p99_us,
              "-");
  std::printf(
      "\nratio to the floor (p50): sync %.1fx, async %.1fx; throughput: sync %.2f, async %.2f of the floor\n",
      sync1.p50_us / floor.p50_us, async1.p50_us / floor.p50_us, sync8 / floor_8, async8 / floor_8);
  std::printf(
      "Every socket round trip crosses the kernel twice and wakes two threads (server I/O, main loop);\n"
      "synchronous commands are serialised on the main thread, so 8 clients share one thread's speed.\n");
  return 0;
}
