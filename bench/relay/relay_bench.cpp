// A 1 KiB "/file" GET through the relay (workerd running the worker, the relay client, the web
// access server) against the same GET straight to the server, and against a second workerd whose
// worker has no desktop and answers by itself (the worker's own cost). Sequential requests, one
// connection each, as a phone's browser makes them through the worker: p50 and p99 of each, the
// ratio of the relayed p50 to 1.3 x direct + worker alone, and the peak RSS. Run it pinned, e.g.
// `taskset -c 6,7 build/bench/relay/bench_relay`, and note `uptime` beside it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/runtime_asio.h"
#include "relay/relay.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/phone_http.h"
#include "support/temp_dir.h"
#include "support/workerd.h"
#include "web/web_access.h"

namespace {

using namespace quilm;
using Clock = std::chrono::steady_clock;

// One GET on a new connection: its status and how long it took, in microseconds.
std::pair<int, double> get_once(int port, const std::string& target, const std::string& cookie) {
  const auto t0 = Clock::now();
  const int status = quilm::testing::phone_get(port, target, cookie).status;
  return {status, std::chrono::duration<double, std::micro>(Clock::now() - t0).count()};
}

struct Figures {
  double p50 = 0, p99 = 0;
  int bad = 0;
};

Figures measure(int port, const std::string& target, const std::string& cookie, int want, int n) {
  std::vector<double> us;
  Figures f;
  for (int i = 0; i < n; ++i) {
    auto [status, t] = get_once(port, target, cookie);
    if (status != want) ++f.bad;
    us.push_back(t);
  }
  std::sort(us.begin(), us.end());
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  quilm::testing::TempDir home;
  env::set("HOME", home.path().string());
  paths::reset_for_tests();
  if (!paths::ensure_app_home()) return 1;
  auto db = db::Db::open(paths::app_db_path());
  if (!db) return std::fprintf(stderr, "db: %s\n", db.error().c_str()), 1;
  const std::string device = "00000000-0000-4000-8000-000000000001";
  if (!(*db)->insert_web_device(device, "Bench/1", 1) || !(*db)->approve_web_device(device, 1)) return 1;
  const auto file = home.path() / "one.bin";
  std::ofstream(file, std::ios::binary) << std::string(1024, 'x');

  auto services = std::make_shared<web::WebServices>();
  services->db = *db;
  auto slots = std::make_shared<web::WebAccessSlots>(services);
  slots->bind_address = "127.0.0.1";
  auto server = runtime::block_on(web::web_access_start(*slots));
  if (!server) return std::fprintf(stderr, "server: %s\n", server.error().c_str()), 1;

  quilm::testing::Workerd worker, alone;
  if (!worker.ok() || !alone.ok()) return std::fprintf(stderr, "workerd: %s\n", worker.error().c_str()), 1;
  relay::RelayContext ctx;
  ctx.web = slots;
  ctx.status = std::make_shared<relay::RelayStatus>();
  auto started = runtime::block_on(relay::start_relay(ctx, worker.http_base(), "relay-test-key"));
  if (!started) return std::fprintf(stderr, "relay: %s\n", started.error().c_str()), 1;
  for (int i = 0; i < 2000; ++i) {
    auto info = relay::relay_status(ctx);
    if (info && info->connected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the agent connection comes up
  }
  const long idle_rss = peak_rss_kib();

  const std::string path = "/file?path=" + file.string();
  const std::string cookie = "quilm_device=" + device;
  constexpr int kRounds = 400;
  measure(server->port, path + "&token=" + server->token, "", 200, 50);  // warm-up
  measure(worker.http_port(), path, cookie, 200, 50);
  const Figures direct = measure(server->port, path + "&token=" + server->token, "", 200, kRounds);
  const Figures relayed = measure(worker.http_port(), path, cookie, 200, kRounds);
  const Figures own = measure(alone.http_port(), path, cookie, 503, kRounds);

  std::printf("1 KiB /file GET, %d sequential requests each (microseconds)\n", kRounds);
  std::printf("  direct:        p50 %8.0f  p99 %8.0f  (bad answers %d)\n", direct.p50, direct.p99,
              direct.bad);
  std::printf("  worker alone:  p50 %8.0f  p99 %8.0f  (bad answers %d)\n", own.p50, own.p99, own.bad);
  std::printf("  relayed:       p50 %8.0f  p99 %8.0f  (bad answers %d)\n", relayed.p50, relayed.p99,
              relayed.bad);
  const double bound = 1.3 * direct.p50 + own.p50;
  std::printf("  relayed p50 / (1.3 x direct + worker alone) = %.2f (goal <= 1)\n", relayed.p50 / bound);
  std::printf("  peak RSS: %ld KiB (after connecting: %ld KiB)\n", peak_rss_kib(), idle_rss);
  (void)relay::stop_relay(ctx);
  (void)runtime::block_on(web::web_access_stop(*slots));
  return 0;
}
