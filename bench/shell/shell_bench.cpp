// The shell's costs: how long an event takes from a sink to a socket client, how much memory an
// idle quilm-next holds, how long it takes from exec to its first IPC answer, and how long the
// forced exit takes to end it.
//
//   bench_shell [--build DIR] [--runs N]
//
// Peers measured in the same run: a raw Unix socketpair (the transport's physical limit) for the
// event path, and for start-up time and memory a small C server (bench/anchors/echo_server.c)
// that binds a socket in the same kind of folder and answers the same first request; its runs and
// ours alternate, so that the load of a shared machine falls on both. Build in an optimised tree
// without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILM_BENCH=ON -DQUILM_TESTS=OFF
//     -DCMAKE_CXX_FLAGS="<the -Wno-error flags of scripts/run>"
//   ninja -C build/bench bench_shell quilm-next && build/bench/bench/shell/bench_shell --build build/bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/event_hub.h"
#include "app/event_sink.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "platform/host/timers.h"

namespace {
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  return {at(0.50), at(0.99), v.back()};
}

stdfs::path temp_dir() {
  std::string t = (stdfs::temp_directory_path() / "quilm-bench-XXXXXX").string();
  return ::mkdtemp(t.data());
}

// ---- event latency

// Events from `n` pushes, each at its own moment, as a socket client receives them. `flush_now`
// flushes after each push (the transport alone); otherwise the sink's 16 ms interval applies.
std::vector<double> sink_latency_us(int n, bool flush_now, std::chrono::microseconds gap) {
  auto home = temp_dir();
  quilm::host::HostOptions o;
  o.app_home = home;
  quilm::host::Host host(o);
  if (!host.start_ipc()) std::abort();
  auto client = quilm::host::IpcClient::connect(host.socket_path());
  if (!client || !client->call("cmd", "ping", Json::object(), 5s)) std::abort();
  auto hub = quilm::event_sink::new_hub(quilm::event_sink::app_emitter(host));
  auto sink = quilm::event_sink::new_engine_sink(hub);

  std::vector<double> lat;
  std::thread reader([&] {
    while (int(lat.size()) < n) {
      auto m = client->read_message(10s);
      if (!m || !*m) std::abort();
      int64_t t = now_ns();
      for (auto& item : (**m)["payload"]) lat.push_back(double(t - item["t"].get<int64_t>()) / 1000.0);
    }
  });
  for (int i = 0; i < n; ++i) {
    quilm::event_sink::push(sink, Json{{"runId", "bench"}, {"seq", i}, {"t", now_ns()}});
    if (flush_now) quilm::event_sink::flush(*sink);
    std::this_thread::sleep_for(gap);
  }
  reader.join();
  stdfs::remove_all(home);
  return lat;
}

// One line over a socketpair, write to read: what any local transport costs at least.
std::vector<double> socketpair_latency_us(int n) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::vector<double> lat;
  std::thread reader([&] {
    std::string buf;
    char chunk[4096];
    while (int(lat.size()) < n) {
      ssize_t r = ::read(sv[1], chunk, sizeof chunk);
      if (r <= 0) std::abort();
      int64_t t = now_ns();
      buf.append(chunk, size_t(r));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        lat.push_back(double(t - std::stoll(buf.substr(0, nl))) / 1000.0);
        buf.erase(0, nl + 1);
      }
    }
  });
  for (int i = 0; i < n; ++i) {
    auto line = std::to_string(now_ns()) + "\n";
    (void)!::write(sv[0], line.data(), line.size());
    std::this_thread::sleep_for(200us);
  }
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return lat;
}

// ---- start-up and memory

pid_t spawn(const std::vector<std::string>& argv, const stdfs::path& home) {
  std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Milliseconds from exec to the first answer over `socket`.
double first_answer_ms(pid_t pid, const stdfs::path& socket, Clock::time_point started, const char* key,
                       const char* name) {
  for (;;) {
    if (auto c = quilm::host::IpcClient::connect(socket)) {
      auto a = c->call(key, name, Json::object(), 10s);
      if (a && *a) return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(200us);
  }
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

long thread_count(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return -1;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Startup {
  std::vector<double> ms;
  std::vector<long> rss;
  std::vector<double> exit_ms;  // norv_force_exit sent -> process reaped
  std::vector<long> threads;    // at idle
};

// Milliseconds from sending norv_force_exit to the process having ended; -1 when it could not be
// asked (it is then killed).
double forced_exit_ms(pid_t pid, const stdfs::path& socket) {
  auto c = quilm::host::IpcClient::connect(socket);
  if (!c) return -1;
  auto t0 = Clock::now();
  (void)c->call("cmd", "norv_force_exit", Json::object(), 10s);  // never answered: the socket closes
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// One start in `home`: exec to the first answer, idle memory and threads, then the forced exit.
void measure_quilm_start(const stdfs::path& exe, const stdfs::path& home, Startup& out) {
  auto t0 = Clock::now();
  pid_t pid = spawn({exe.string()}, home);
  const auto socket = home / ".quilm-next" / "ipc.sock";
  double ms = first_answer_ms(pid, socket, t0, "cmd", "host_app_version");
  std::this_thread::sleep_for(1s);  // idle: the writer thread and timers settled
  out.ms.push_back(ms);
  out.rss.push_back(rss_kib(pid));
  out.threads.push_back(thread_count(pid));
  double exit_ms = forced_exit_ms(pid, socket);
  if (exit_ms < 0) stop(pid);
  out.exit_ms.push_back(exit_ms);
}

// A first start in a new home (the database and settings are created), then a later start in the
// same home, as a user's start usually is.
void measure_quilm_once(const stdfs::path& exe, Startup& first, Startup& later) {
  auto home = temp_dir();
  measure_quilm_start(exe, home, first);
  measure_quilm_start(exe, home, later);
  stdfs::remove_all(home);
}

void measure_echo_once(Startup& out) {
  auto home = temp_dir();
  auto dir = home / ".quilm-next";
  stdfs::create_directories(dir);
  auto sock = dir / "ipc.sock";
  auto t0 = Clock::now();
  pid_t pid = spawn({QUILM_ECHO_SERVER, sock.string()}, home);
  double ms = first_answer_ms(pid, sock, t0, "cmd", "host_app_version");
  std::this_thread::sleep_for(1s);
  out.ms.push_back(ms);
  out.rss.push_back(rss_kib(pid));
  out.threads.push_back(thread_count(pid));
  stop(pid);
  stdfs::remove_all(home);
}

// The same binary doing nothing (a mode that fails at once): what exec and loading cost at least.
std::vector<double> exec_floor_ms(const stdfs::path& exe, int runs) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    auto home = temp_dir();
    auto t0 = Clock::now();
    pid_t pid = spawn({exe.string(), "--memory-mcp"}, home);
    ::waitpid(pid, nullptr, 0);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    stdfs::remove_all(home);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  stdfs::path build = "build/bench";
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--build") build = argv[i + 1];
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  }
  constexpr int kEvents = 2000;

  auto raw = stats(socketpair_latency_us(kEvents));
  auto direct = stats(sink_latency_us(kEvents, true, 200us));
  auto batched = stats(sink_latency_us(kEvents, false, 1000us));
  std::printf("event latency, push to socket client (%d events)        p50 us    p99 us    max us\n",
              kEvents);
  std::printf("  socketpair write->read (peer, transport floor)    %9.1f %9.1f %9.1f\n", raw.p50, raw.p99,
              raw.max);
  std::printf("  sink push+flush -> hub -> ipc.sock client         %9.1f %9.1f %9.1f\n", direct.p50,
              direct.p99, direct.max);
  std::printf("  sink push, 16 ms batching, one push per ms        %9.1f %9.1f %9.1f\n", batched.p50,
              batched.p99, batched.max);
  std::printf("  ratio ours/peer (flushed path): p50 %.1fx, p99 %.1fx\n", direct.p50 / raw.p50,
              direct.p99 / raw.p99);
  std::printf("  (batching adds up to one interval by design: 16 ms is the floor of the batched p99)\n\n");

  auto exe = build / "src" / "quilm-next";
  if (!stdfs::exists(exe)) {
    std::printf("no %s: start-up and memory not measured\n", exe.c_str());
    return 0;
  }
  Startup ours, later, peer;
  for (int i = 0; i < runs; ++i) {
    measure_echo_once(peer);
    measure_quilm_once(exe, ours, later);
  }
  auto floor = exec_floor_ms(exe, runs);
  double rss_ours = median(std::vector<double>(ours.rss.begin(), ours.rss.end()));
  double rss_peer = median(std::vector<double>(peer.rss.begin(), peer.rss.end()));
  auto start = stats(ours.ms);
  std::printf(
      "start-up and idle memory (%d alternating runs, medians)  exec->answer ms   idle RSS KiB  threads\n",
      runs);
  std::printf("  quilm-next (host_app_version), new home           %12.1f %14.0f %8ld\n", median(ours.ms),
              rss_ours, ours.threads[ours.threads.size() / 2]);
  std::printf("  quilm-next (host_app_version), later start        %12.1f %14.0f %8ld\n", median(later.ms),
              median(std::vector<double>(later.rss.begin(), later.rss.end())),
              later.threads[later.threads.size() / 2]);
  std::printf("  C epoll server on a Unix socket (anchor)          %12.1f %14.0f %8ld\n", median(peer.ms),
              rss_peer, peer.threads[peer.threads.size() / 2]);
  std::printf("  quilm-next --memory-mcp, exec to exit (floor)     %12.1f\n", median(floor));
  auto start_later = stats(later.ms);
  std::printf(
      "  quilm-next exec->answer: max %.1f ms (new home), %.1f ms (later start) over %d runs\n"
      "    (goal <= 40 ms median, never over 100)\n",
      start.max, start_later.max, runs);
  std::printf("  per run, new home/later start/anchor ms:");
  for (size_t i = 0; i < ours.ms.size(); ++i)
    std::printf(" %.1f/%.1f/%.1f", ours.ms[i], later.ms[i], peer.ms[i]);
  std::printf("\n");
  auto exits = stats(ours.exit_ms);
  std::printf("  quilm-next norv_force_exit -> exit code 0, ms: p50 %.1f, max %.1f (watchdog bound 3000%s)\n",
              exits.p50, exits.max,
              std::any_of(ours.exit_ms.begin(), ours.exit_ms.end(), [](double v) { return v < 0; })
                  ? "; some runs did not end with code 0"
                  : "");
  std::printf("  (machine load average while measuring: %.1f)\n", [] {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
  }());
  std::printf("  ratio ours/anchor: start-up %.2fx (new home), %.2fx (later start), memory %.2fx\n",
              median(ours.ms) / median(peer.ms), median(later.ms) / median(peer.ms), rss_ours / rss_peer);
  return 0;
}
