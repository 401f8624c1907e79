// The web access server's static routes against nginx on the same files, both under wrk with 64
// connections, in alternating rounds: requests per second and the 99th percentile latency, medians
// and ratios. Run it pinned, e.g. `taskset -c 6,7 build/bench/web_server/bench_web_server`.
//
// The front end is a page with a 200 KiB script served from the front-end store; "/file" is a
// 64 KiB PNG in the home folder, which the server opens and checks on every request (nginx only
// sends it). Both servers get as many workers as our runtime has threads, nginx with sendfile and
// no access log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/env.h"
#include "core/runtime_asio.h"
#include "platform/allocator.h"
#include "settings/paths.h"
#include "web/web_access.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quilm;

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
  }
  ::pclose(p);
  return w;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the program does at start
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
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
  env::set("HOME", home.string());
  paths::reset_for_tests();

  auto services = std::make_shared<web::WebServices>();
  services->frontend = web::folder_frontend(dist.string());
  auto slots = std::make_shared<web::WebAccessSlots>(services);
  slots->bind_address = "127.0.0.1";
  auto started = runtime::block_on(web::web_access_start(*slots));
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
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
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", base.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string ours = fmt::format("http://127.0.0.1:{}", started->port);
  const std::string theirs = fmt::format("http://127.0.0.1:{}", nginx_port);
  struct Subject {
    std::string name, our_url, peer_url;
    double goal;
  };
  const Subject subjects[] = {
      {"front end script (200 KiB)", ours + "/assets/app.js", theirs + "/assets/app.js", 0.5},
      {"/file PNG (64 KiB)",
       ours + "/file?token=" + started->token + "&path=" + (home / "pics/a.png").string(),
       theirs + "/pics/a.png", 0.33},
  };
  for (const auto& s : subjects) {
    std::vector<double> our_rps, peer_rps, our_p99, peer_p99;
    for (int r = 0; r < rounds; ++r) {
      const bool ours_first = r % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        const bool mine = (k == 0) == ours_first;
        Wrk w = run_wrk(mine ? s.our_url : s.peer_url, seconds);
        (mine ? our_rps : peer_rps).push_back(w.rps);
        (mine ? our_p99 : peer_p99).push_back(w.p99_ms);
      }
    }
    const double a = median(our_rps), b = median(peer_rps);
    std::printf(
        "%-28s ours %9.0f req/s p99 %7.2f ms | nginx %9.0f req/s p99 %7.2f ms | ratio %.2f (goal >= %.2f)\n",
        s.name.c_str(), a, median(our_p99), b, median(peer_p99), b > 0 ? a / b : 0, s.goal);
  }
  std::printf("peak RSS of this process (server and harness): %ld KiB\n", peak_rss_kib());
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  (void)runtime::block_on(web::web_access_stop(*slots));
  std::error_code ec;
  stdfs::remove_all(base, ec);
  return 0;
}
