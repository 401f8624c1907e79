// The web access server against its peers on the same data, in alternating rounds, medians and
// ratios printed. Run it pinned, e.g. `taskset -c 6,7 build/bench/bench/web_server/bench_web_server`
// [rounds] [seconds per wrk run] [fan-out events].
//
// Static routes, against nginx serving the same files (as many workers as our runtime has threads,
// sendfile, no access log), both under wrk with 64 connections: requests per second and the 99th
// percentile. The front end is a page with a 200 KiB script from the front-end store; "/file" is a
// 64 KiB PNG in the home folder, which the server opens and checks on every request (nginx only
// sends it).
//
// Fan-out: 50 WebSocket clients; 10,000 events of 1 KiB at 2,000 a second, each stamped with
// CLOCK_MONOTONIC as it is emitted; the latency is the time from the stamp to the client's read.
// Then again with one client that never reads (a tiny receive buffer): the other 49 must get every
// event. The peer is a broadcast server on npm `ws` (ws_broadcast.cjs) sending the same frames to
// the same clients.
//
// The server runs in a child process of its own, so that its peak resident size is its own:
// idle, during the front end and "/file" runs, with 50 sessions, and over the stuck-client run
// (sampled as it goes, to show that it levels off).
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "../common/timing.h"
#include "core/env.h"
#include "core/runtime_asio.h"
#include "platform/allocator.h"
#include "settings/paths.h"
#include "web/web_access.h"

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace quilm;
using bench::median;
using bench::percentile;

constexpr std::string_view kEvent = "bench://tick";
constexpr int kSessions = 50;
constexpr int kRate = 2000;
constexpr int kPad = 1000;  // with the stamp and sequence, a payload of 1 KiB

int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- lines over pipes, between this process and its server children ----

void write_line(int fd, const std::string& line) {
  const std::string s = line + "\n";
  for (size_t at = 0; at < s.size();) {
    const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += size_t(n);
  }
}

// One line without its end; empty when the other side closed.
std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
  void stop() {
    if (pid <= 0) return;
    write_line(to, "quit");
    ::close(to);
    ::waitpid(pid, nullptr, 0);
    ::close(from);
    pid = -1;
  }
};

// ---- the server process ----

// Events on schedule, on a 1 ms tick as the ws peer's timer gives it (each due event goes out at
// the tick, stamped as it goes): a sleep for each event would cost more than the event.
void emit_run(const web::FrameSink& sink, int count, int rate, int pad_bytes) {
  const std::string pad(size_t(pad_bytes), 'x');
  const int64_t step = 1'000'000'000 / rate;
  const int64_t start = mono_ns();
  for (int i = 0; i < count;) {
    const int64_t now = mono_ns();
    for (; i < count && start + i * step <= now; ++i) {
      // Stamped as it goes into the hub, as the application's events are sent.
      const std::string payload = fmt::format(R"({{"seq":{},"t":{},"pad":"{}"}})", i, mono_ns(), pad);
      sink(kEvent, payload, true);
    }
    const int64_t next = now + 1'000'000;
    timespec ts{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
}

int serve(int in, int out, const stdfs::path& home, const stdfs::path& dist) {
  env::set("HOME", home.string());
  paths::reset_for_tests();
  std::mutex mu;
  web::FrameSink sink;
  auto services = std::make_shared<web::WebServices>();
  services->frontend = web::folder_frontend(dist.string());
  services->add_member = [&](web::FrameSink s) {
    std::lock_guard lk(mu);
    sink = std::move(s);
    return uint64_t{1};
  };
  services->remove_member = [&](uint64_t) {
    std::lock_guard lk(mu);
    sink = nullptr;
  };
  auto slots = std::make_shared<web::WebAccessSlots>(services);
  slots->bind_address = "127.0.0.1";
  auto started = runtime::block_on(web::web_access_start(*slots));
  if (!started) {
    write_line(out, "error " + started.error());
    return 1;
  }
  write_line(out, fmt::format("port {} token {}", started->port, started->token));
  for (;;) {
    const std::string cmd = read_line(in);
    if (cmd.empty() || cmd == "quit") break;
    int count = 0, rate = 0, pad = 0;
    if (std::sscanf(cmd.c_str(), "emit %d %d %d", &count, &rate, &pad) == 3) {
      web::FrameSink s;
      {
        std::lock_guard lk(mu);
        s = sink;
      }
      if (s) emit_run(s, count, rate, pad);
      write_line(out, fmt::format("sent {}", s ? count : 0));
    }
  }
  (void)runtime::block_on(web::web_access_stop(*slots));
  return 0;
}

// Starts `body` in a child whose standard input and output are pipes to us.
template <class F>
Child spawn_child(F body) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(body(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  return Child{pid, down[1], up[0]};
}

Child spawn_ws_peer(const std::string& node_modules) {
  return spawn_child([&](int in, int out) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::setenv("NODE_PATH", node_modules.c_str(), 1);
    ::execlp("node", "node", QUILM_BENCH_WS_PEER, nullptr);
    return 127;
  });
}

// ---- resident size of a child ----

long status_kib(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}
long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
// Starts the peak over from the present size (Linux: "5" to clear_refs).
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// ---- wrk against the static routes ----

struct Wrk {
  double rps = 0;
  double p99_ms = 0;
};

double to_ms(const std::string& v) {
  double x = std::stod(v);
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

Wrk run_wrk(const std::string& url, int seconds) {
  const std::string cmd = fmt::format("wrk -t2 -c64 -d{}s --latency '{}' 2>&1", seconds, url);
  std::fflush(stdout);
  FILE* p = ::popen(cmd.c_str(), "r");
  Wrk w;
  if (!p) return w;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.starts_with("Requests/sec:")) w.rps = std::stod(s.substr(13));
    if (auto at = s.find("99%"); at != std::string::npos && s.find("Latency") == std::string::npos) {
      std::string v = s.substr(at + 3);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r\n") + 1);
      w.p99_ms = to_ms(v);
    }
    if (s.find("Non-2xx") != std::string::npos || s.find("Socket errors") != std::string::npos)
      std::printf("  wrk %s: %s", url.c_str(), s.c_str());
  }
  ::pclose(p);
  return w;
}

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {tcp::v4(), 0});
  return a.local_endpoint().port();
}

// As many as the runtime starts threads: one per usable core, 2 to 8.
unsigned runtime_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned n = std::thread::hardware_concurrency();
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = unsigned(CPU_COUNT(&set));
  return std::clamp(n, 2u, 8u);
}

// ---- the fan-out clients ----

struct Client {
  explicit Client(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  std::vector<double> latency_ms;
  int64_t last_seq = -1;
  int64_t received = 0;
  bool in_order = true;
};

std::optional<int64_t> number_after(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  const char* begin = text.data() + at + key.size();
  auto r = std::from_chars(begin, text.data() + text.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

class Fleet {
 public:
  // `readers` clients that read every frame and `stuck` that never read after the handshake; with
  // `hello`, each first reads the server's hello.
  bool connect(uint16_t port, const std::string& target, int readers, int stuck, bool hello) {
    for (int i = 0; i < readers + stuck; ++i) {
      auto c = std::make_unique<Client>(io_);
      auto& sock = c->ws.next_layer();
      beast::error_code ec;
      sock.open(tcp::v4(), ec);
      // A client that never reads fills a small buffer at once.
      if (i >= readers) sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) c->ws.handshake("127.0.0.1", target, ec);
      if (ec) {
        std::fprintf(stderr, "client %d: %s\n", i, ec.message().c_str());
        return false;
      }
      if (hello) {
        c->ws.read(c->buf, ec);
        c->buf.consume(c->buf.size());
        if (ec) return false;
      }
      (i < readers ? readers_ : stuck_).push_back(std::move(c));
    }
    return true;
  }
  void start() {
    for (auto& c : readers_) read(c.get());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Waits until every reader has `count` events, or the deadline passes.
  bool wait_all(int64_t count, std::chrono::steady_clock::time_point deadline) {
    const int64_t want = count * int64_t(readers_.size());
    while (total_.load() < want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  ~Fleet() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  const std::vector<std::unique_ptr<Client>>& readers() const { return readers_; }

 private:
  void read(Client* c) {
    c->ws.async_read(c->buf, [this, c](beast::error_code ec, size_t) {
      if (ec) return;
      const int64_t now = mono_ns();
      const auto* data = static_cast<const char*>(c->buf.data().data());
      std::string_view text(data, c->buf.size());
      auto seq = number_after(text, R"("seq":)");
      auto t = number_after(text, R"("t":)");
      if (seq && t) {
        c->latency_ms.push_back(double(now - *t) / 1e6);
        if (*seq != c->last_seq + 1) c->in_order = false;
        c->last_seq = *seq;
        ++c->received;
        total_.fetch_add(1);
      }
      c->buf.consume(c->buf.size());
      read(c);
    });
  }
  asio::io_context io_;
  std::vector<std::unique_ptr<Client>> readers_, stuck_;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> total_{0};
};

struct FanOut {
  double p50 = 0, p99 = 0, max = 0;
  int complete = 0;  // readers that got every event, in order
  int readers = 0;
  long peak_kib = 0;
  std::vector<long> rss_kib;  // sampled during the run
  bool ok = false;
};

// One run: connect, emit `count` events from `server`, collect. `hello`: the server greets first.
FanOut fan_out(Child& server, uint16_t port, const std::string& target, bool hello, int stuck, int count) {
  FanOut out;
  reset_peak(server.pid);
  Fleet fleet;
  if (!fleet.connect(port, target, kSessions - stuck, stuck, hello)) return out;
  fleet.start();
  write_line(server.to, fmt::format("emit {} {} {}", count, kRate, kPad));
  const auto t0 = std::chrono::steady_clock::now();
  const auto run = std::chrono::milliseconds(int64_t(count) * 1000 / kRate);
  // Sampled as it goes: a stuck client must not make the server grow without end.
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      out.rss_kib.push_back(rss_kib(server.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  const std::string sent = read_line(server.from);
  const bool all = fleet.wait_all(count, t0 + run + std::chrono::seconds(10));
  sampling = false;
  sampler.join();
  out.peak_kib = peak_kib(server.pid);
  std::vector<double> lat;
  for (const auto& c : fleet.readers()) {
    lat.insert(lat.end(), c->latency_ms.begin(), c->latency_ms.end());
    out.complete += c->received == count && c->in_order;
  }
  out.readers = int(fleet.readers().size());
  out.p50 = percentile(lat, 0.50);
  out.p99 = percentile(lat, 0.99);
  out.max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  out.ok = all && sent == fmt::format("sent {}", count);
  return out;
}

// The machine's load, printed beside the figures: other work on the same cores moves them.
std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string rss_series(const std::vector<long>& v) {
  // Quarters of the run: a level line, not a slope, shows that nothing piles up.
  std::string s;
  for (int q = 1; q <= 4; ++q) {
    if (v.empty()) break;
    const size_t i = std::min(v.size() - 1, v.size() * size_t(q) / 4);
    s += fmt::format("{}{:.1f}", s.empty() ? "" : " / ", double(v[i]) / 1024);
  }
  return s + " MiB";
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the program does at start
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int events = argc > 3 ? std::atoi(argv[3]) : 10'000;
  char tmpl[] = "/tmp/quilm-web-bench-XXXXXX";
  const stdfs::path base = ::mkdtemp(tmpl);
  const stdfs::path home = base / "home", dist = base / "dist";
  stdfs::create_directories(home / "pics");
  stdfs::create_directories(dist / "assets");
  std::ofstream(dist / "index.html") << "<!doctype html><script src=\"/assets/app.js\"></script>";
  std::ofstream(dist / "assets" / "app.js") << std::string(200 * 1024, 'a');
  std::string png(64 * 1024, '\0');
  png.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  std::ofstream(home / "pics" / "a.png", std::ios::binary) << png;
  // nginx's workers run as another user when we are root: they must be able to read the files
  // (else every answer of theirs is a 403 page, and the ratio compares nothing).
  for (const auto& d : {base, home, home / "pics", dist, dist / "assets"})
    stdfs::permissions(d, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                              stdfs::perms::others_read | stdfs::perms::others_exec);

  // The server starts before this process has any thread, so that its fork is clean.
  Child ours = spawn_child([&](int in, int out) { return serve(in, out, home, dist); });
  uint16_t our_port = 0;
  std::string token;
  {
    const std::string hello = read_line(ours.from);
    char tok[128] = {};
    unsigned port = 0;
    if (std::sscanf(hello.c_str(), "port %u token %127s", &port, tok) != 2) {
      std::fprintf(stderr, "server: %s\n", hello.c_str());
      return 1;
    }
    our_port = uint16_t(port);
    token = tok;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle_kib = peak_kib(ours.pid);

  const unsigned threads = runtime_threads();
  const uint16_t nginx_port = free_port();
  const stdfs::path conf = base / "nginx.conf";
  std::ofstream(conf) << fmt::format(
      "worker_processes {};\npid {}/nginx.pid;\nerror_log {}/error.log;\ndaemon off;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on; types {{ text/html html; "
      "text/javascript js; image/png png; }}\n"
      "  server {{ listen 127.0.0.1:{}; root {};\n"
      "    location /pics/ {{ root {}; }} }} }}\n",
      threads, base.string(), base.string(), nginx_port, dist.string(), home.string());
  std::fflush(stdout);
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", base.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("load average at start: %s\n", loadavg().c_str());
  std::printf("static routes: wrk -t2 -c64, %d rounds of %d s, nginx workers %u\n", rounds, seconds, threads);
  const std::string mine = fmt::format("http://127.0.0.1:{}", our_port);
  const std::string theirs = fmt::format("http://127.0.0.1:{}", nginx_port);
  struct Subject {
    std::string name, our_url, peer_url;
    double goal;
  };
  const Subject subjects[] = {
      {"front end script (200 KiB)", mine + "/assets/app.js", theirs + "/assets/app.js", 0.5},
      {"/file PNG (64 KiB)", mine + "/file?token=" + token + "&path=" + (home / "pics/a.png").string(),
       theirs + "/pics/a.png", 0.33},
  };
  std::vector<long> static_peaks{0, 0};
  for (const auto& s : subjects) {
    if (seconds <= 0) break;
    // Both must answer the real file, or their rates say nothing.
    for (const auto& url : {s.our_url, s.peer_url}) {
      const std::string check =
          fmt::format("curl -s -o /dev/null -w '%{{http_code}} %{{size_download}}' '{}'", url);
      std::fflush(stdout);
      FILE* p = ::popen(check.c_str(), "r");
      char got[64] = {};
      if (p && std::fgets(got, sizeof got, p))
        std::printf("  check %s: %s\n", url.substr(0, 40).c_str(), got);
      if (p) ::pclose(p);
      if (!std::string_view(got).starts_with("200 ")) {
        std::fprintf(stderr, "%s does not answer 200: %s\n", url.c_str(), got);
        return 1;
      }
    }
    std::vector<double> our_rps, peer_rps, our_p99, peer_p99;
    reset_peak(ours.pid);
    for (int r = 0; r < rounds; ++r) {
      const bool ours_first = r % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        const bool is_ours = (k == 0) == ours_first;
        Wrk w = run_wrk(is_ours ? s.our_url : s.peer_url, seconds);
        (is_ours ? our_rps : peer_rps).push_back(w.rps);
        (is_ours ? our_p99 : peer_p99).push_back(w.p99_ms);
      }
    }
    static_peaks[&s - subjects] = peak_kib(ours.pid);
    const double a = median(our_rps), b = median(peer_rps);
    std::printf(
        "%-28s ours %9.0f req/s p99 %7.2f ms | nginx %9.0f req/s p99 %7.2f ms | ratio %.2f (goal >= %.2f)\n",
        s.name.c_str(), a, median(our_p99), b, median(peer_p99), b > 0 ? a / b : 0, s.goal);
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);

  // Fan-out, ours and the ws peer in alternating rounds.
  const char* modules_env = std::getenv("QUILM_BENCH_NODE_MODULES");
  const std::string modules = modules_env ? modules_env : std::string(QUILM_BENCH_PEERS) + "/node_modules";
  Child peer = spawn_ws_peer(modules);
  uint16_t peer_port = 0;
  {
    const std::string line = read_line(peer.from);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "port %u", &port) != 1) {
      std::fprintf(stderr, "ws peer did not start (%s); NODE_PATH %s\n", line.c_str(), modules.c_str());
      ours.stop();
      return 1;
    }
    peer_port = uint16_t(port);
  }
  std::printf("\nfan-out: %d sessions, %d events of 1 KiB at %d/s, stamped at emit; %d rounds\n", kSessions,
              events, kRate, rounds);
  const std::string ws_target = "/ws?token=" + token;
  struct Side {
    std::vector<double> p99, p99_stuck;
    std::vector<FanOut> runs;
  } our_side, peer_side;
  long sessions_kib = 0, stuck_kib = 0;
  std::vector<long> stuck_series;
  for (int r = 0; r < rounds && events > 0; ++r) {
    const bool ours_first = r % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool is_ours = (k == 0) == ours_first;
      Child& server = is_ours ? ours : peer;
      const uint16_t port = is_ours ? our_port : peer_port;
      const std::string target = is_ours ? ws_target : "/";
      Side& side = is_ours ? our_side : peer_side;
      for (int stuck = 0; stuck <= 1; ++stuck) {
        FanOut f = fan_out(server, port, target, is_ours, stuck, events);
        std::printf("  %-5s %-24s p50 %6.2f ms p99 %6.2f ms max %7.2f ms  complete %d/%d%s  peak %.1f MiB\n",
                    is_ours ? "ours" : "ws", stuck ? "one client never reads" : "all read", f.p50, f.p99,
                    f.max, f.complete, f.readers, f.ok ? "" : " (INCOMPLETE)", double(f.peak_kib) / 1024);
        (stuck ? side.p99_stuck : side.p99).push_back(f.p99);
        // The sessions of the run end as their connections close, before the next run connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (is_ours) {
          if (stuck) {
            if (f.peak_kib > stuck_kib) stuck_series = f.rss_kib;
            stuck_kib = std::max(stuck_kib, f.peak_kib);
          } else {
            sessions_kib = std::max(sessions_kib, f.peak_kib);
          }
        }
      }
    }
  }
  if (!our_side.p99.empty()) {
    const double a = median(our_side.p99), b = median(peer_side.p99);
    const double as = median(our_side.p99_stuck), bs = median(peer_side.p99_stuck);
    std::printf(
        "fan-out p99, all read:          ours %6.2f ms | ws %6.2f ms | ratio ours/ws %.2f (goal: ours <= 5 "
        "ms)\n",
        a, b, b > 0 ? a / b : 0);
    std::printf(
        "fan-out p99, one never reads:   ours %6.2f ms | ws %6.2f ms | ratio ours/ws %.2f (goal: ours <= 1.2 "
        "x %.2f)\n",
        as, bs, bs > 0 ? as / bs : 0, a);
  }
  std::printf(
      "\nserver peak RSS: idle %.1f MiB | front end run %.1f MiB | /file run %.1f MiB | 50 sessions %.1f MiB "
      "| "
      "stuck-client run %.1f MiB (RSS by quarter: %s)\n",
      double(idle_kib) / 1024, double(static_peaks[0]) / 1024, double(static_peaks[1]) / 1024,
      double(sessions_kib) / 1024, double(stuck_kib) / 1024, rss_series(stuck_series).c_str());
  std::printf("ws peer peak RSS: %.1f MiB\n", double(peak_kib(peer.pid)) / 1024);
  std::printf("load average at end: %s\n", loadavg().c_str());

  peer.stop();
  ours.stop();
  std::error_code ec;
  stdfs::remove_all(base, ec);
  return 0;
}
