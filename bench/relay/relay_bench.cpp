// The relay against the web access server reached directly, in one run: workerd runs the worker, the
// relay client and the server run in this process, as they run in the desktop program.
//
//  1. A 1 KiB "/file" GET, sequential requests on a new connection each (as a phone's browser makes
//     them through the worker): relayed, direct, and a second workerd whose worker has no desktop
//     and answers by itself (the worker's own cost). Goal: relayed p50 <= 1.3 x direct + worker alone.
//     Direct is also taken with the device cookie beside the token, as the relayed GET has it (the
//     server then looks the device up), and the worker with a stand-in desktop that answers at
//     once (see row 2): relayed minus that is what the tunnel and the server add.
//  2. A 50 MB "/file" download with curl, relayed and direct. Goal: relayed throughput >= 0.5 x.
//     Beside them the worker's own ceiling: a third workerd whose agent connection is held by a
//     stand-in that answers each request with prepared data frames at once, so nothing of the
//     desktop's side is in that figure.
//  3. 100 concurrent 1 MiB downloads (one curl, 100 transfers in parallel). Goals: all complete,
//     aggregate relayed >= 0.5 x direct, this process's peak RSS <= its idle RSS + 128 MiB.
//  4. An invoke round trip over "/ws" on an open socket, relayed and direct. Goal: relayed p50 <=
//     1.3 x direct + worker alone (row 1's figure).
//
// Run it pinned, e.g. `taskset -c 6,7 build/bench/bench/relay/bench_relay`, and note `uptime` beside
// it. Needs curl and the tests' workerd (tests/peers). Row numbers as arguments run those rows only
// (`bench_relay 2 3`); row 4's bound then measures the worker alone on its own.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "platform/host/ipc_types.h"
#include "relay/client_frame.h"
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

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Figures {
  double p50 = 0, p99 = 0;
  int bad = 0;
};

Figures percentiles(std::vector<double> us, int bad) {
  std::sort(us.begin(), us.end());
  Figures f;
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.bad = bad;
  return f;
}

// Sequential GETs, one connection each.
Figures measure_get(int port, const std::string& target, const std::string& cookie, int want, int n) {
  std::vector<double> us;
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (quilm::testing::phone_get(port, target, cookie).status != want) ++bad;
    us.push_back(since_us(t0));
  }
  return percentiles(std::move(us), bad);
}

// What a shell command printed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string curl_base(const std::string& cookie) {
  std::string c = "curl -s --no-progress-meter --max-time 600";
  if (!cookie.empty()) c += " -H 'Cookie: " + cookie + "'";
  return c;
}

struct Download {
  int complete = 0;  // transfers that ended in 200 with every byte
  double bytes = 0;
  double seconds = 0;
  double mb_per_s() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

// `transfers` parallel downloads of `url` (size `size`) in one curl: how many completed, and the
// aggregate throughput over the wall time.
Download download(const std::string& url, const std::string& cookie, int transfers, double size) {
  std::string cmd = curl_base(cookie);
  if (transfers > 1) cmd += " -Z --parallel-immediate --parallel-max " + std::to_string(transfers);
  for (int i = 0; i < transfers; ++i)
    cmd += " -o /dev/null -w '%{http_code} %{size_download}\\n' '" + url + "'";
  const auto t0 = Clock::now();
  const std::string out = output_of(cmd + " 2>/dev/null");
  Download d;
  d.seconds = since_us(t0) / 1e6;
  std::istringstream lines(out);
  int code = 0;
  double got = 0;
  while (lines >> code >> got) {
    if (code == 200 && got == size) ++d.complete;
    d.bytes += got;
  }
  return d;
}

// The best throughput of `rounds` runs (the least disturbed by other load on the machine), with the
// fewest completed transfers of any run.
Download best_download(const std::string& url, const std::string& cookie, int transfers, double size,
                       int rounds) {
  Download best;
  int fewest = transfers;
  for (int i = 0; i < rounds; ++i) {
    Download d = download(url, cookie, transfers, size);
    fewest = std::min(fewest, d.complete);
    if (i == 0 || d.mb_per_s() > best.mb_per_s()) best = d;
  }
  best.complete = fewest;
  return best;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Invoke round trips on one open "/ws" socket.
Figures measure_invoke(int port, const std::string& target, const std::string& cookie, int n) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(boost::asio::ip::tcp::endpoint(
      boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  beast::get_lowest_layer(ws).socket().set_option(boost::asio::ip::tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
    if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
  }));
  beast::error_code ec;
  ws.handshake("phone.example", target, ec);
  if (ec) {
    std::fprintf(stderr, "ws handshake to %d%s: %s\n", port, target.c_str(), ec.message().c_str());
    return Figures{0, 0, n};
  }
  beast::flat_buffer buf;
  ws.read(buf, ec);  // the hello
  std::vector<double> us;
  int bad = 0;
  for (int i = 1; i <= n && !ec; ++i) {
    buf.clear();
    const std::string call = R"({"type":"invoke","id":)" + std::to_string(i) +
                             R"(,"cmd":"echo","args":{"n":)" + std::to_string(i) + "}}";
    const auto t0 = Clock::now();
    ws.text(true);
    ws.write(boost::asio::buffer(call), ec);
    while (!ec) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) break;
      auto frame = json::parse(beast::buffers_to_string(buf.data()));
      if (frame && frame->value("type", "") == "response" && frame->value("id", 0) == i) {
        if (!frame->value("ok", false)) ++bad;
        break;
      }
    }
    us.push_back(since_us(t0));
  }
  if (ec) bad += n - static_cast<int>(us.size()) + 1;
  ws.close(websocket::close_code::normal, ec);
  if (us.empty()) us.push_back(0);
  return percentiles(std::move(us), bad);
}

// The stand-in desktop of the ceiling figure: it answers every HTTP stream with a head, `total`
// bytes in data frames of the relay's piece size, built once per stream, and a close.
class SyntheticAgent {
 public:
  SyntheticAgent(int port, const std::string& key, std::size_t total) {
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    tcp.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                               static_cast<uint16_t>(port)),
                ec);
    if (!ec) tcp.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(128u << 10);
    if (!ec) ws_.handshake("127.0.0.1", "/agent?key=" + key, ec);
    ok_ = !ec;
    if (ok_) thread_ = std::thread([this, total] { serve(total); });
  }
  // Call after the workerd it talks to has ended: its read then fails and the thread returns.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~SyntheticAgent() { join(); }
  bool ok() const { return ok_; }

 private:
  void serve(std::size_t total) {
    const std::string piece(relay::kBodyPiece, 'y');
    boost::beast::error_code ec;
    while (!ec) {
      boost::beast::flat_buffer buf;
      ws_.read(buf, ec);
      if (ec) return;
      auto frame = relay::intake_message(boost::beast::buffers_to_string(buf.data()), !ws_.got_text());
      const auto* end = frame ? std::get_if<relay::AgentFrame::End>(&frame->frame) : nullptr;
      if (!end) continue;
      relay::ClientFrame::Head head{};
      head.id = end->id;
      head.status = 200;
      head.headers["content-type"] = "application/octet-stream";
      send(relay::write_client_frame({head}), ec);
      const std::string full = relay::write_data_frame(end->id, piece, std::nullopt);
      for (std::size_t sent = 0; sent < total && !ec; sent += piece.size()) {
        const std::size_t n = std::min(piece.size(), total - sent);
        if (n == piece.size()) {
          send(full, ec);
        } else {
          send(relay::write_data_frame(end->id, std::string_view(piece).substr(0, n), std::nullopt), ec);
        }
      }
      send(relay::write_client_frame({relay::ClientFrame::Close{end->id}}), ec);
    }
  }
  void send(const std::string& text, boost::beast::error_code& ec) {
    if (ec) return;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  std::thread thread_;
  bool ok_ = false;
};

void print_row(const char* name, const Figures& f) {
  std::printf("  %-16s p50 %8.0f  p99 %8.0f  (bad answers %d)\n", name, f.p50, f.p99, f.bad);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bool> run(5, argc < 2);
  for (int i = 1; i < argc; ++i)
    if (int row = std::atoi(argv[i]); row >= 1 && row <= 4) run[row] = true;

  quilm::testing::TempDir home;
  env::set("HOME", home.path().string());
  paths::reset_for_tests();
  if (!paths::ensure_app_home()) return 1;
  auto db = db::Db::open(paths::app_db_path());
  if (!db) return std::fprintf(stderr, "db: %s\n", db.error().c_str()), 1;
  const std::string device = "00000000-0000-4000-8000-000000000001";
  if (!(*db)->insert_web_device(device, "Bench/1", 1) || !(*db)->approve_web_device(device, 1)) return 1;
  const auto small = home.path() / "one.bin";
  const auto large = home.path() / "fifty.bin";
  const auto mib = home.path() / "mib.bin";
  std::ofstream(small, std::ios::binary) << std::string(1024, 'x');
  constexpr double kLarge = 50e6;
  constexpr double kMib = 1 << 20;
  std::ofstream(large, std::ios::binary) << std::string(static_cast<size_t>(kLarge), 'y');
  std::ofstream(mib, std::ios::binary) << std::string(static_cast<size_t>(kMib), 'z');

  auto services = std::make_shared<web::WebServices>();
  services->db = *db;
  services->dispatch = [](web::RemoteCaller, std::string, Json args) -> runtime::Task<host::Answer> {
    co_return host::Answer(std::move(args));
  };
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

  const std::string cookie = "quilm_device=" + device;
  const std::string token = "&token=" + server->token;
  const std::string direct_base = "http://127.0.0.1:" + std::to_string(server->port);
  const std::string relayed_base = worker.http_base();
  auto file_target = [](const std::filesystem::path& p) { return "/file?path=" + p.string(); };

  // 1. Small GETs.
  constexpr int kRounds = 400;
  Figures own;  // the worker alone
  if (run[1]) {
    measure_get(server->port, file_target(small) + token, "", 200, 50);  // warm-up
    measure_get(worker.http_port(), file_target(small), cookie, 200, 50);
    const Figures direct = measure_get(server->port, file_target(small) + token, "", 200, kRounds);
    const Figures relayed = measure_get(worker.http_port(), file_target(small), cookie, 200, kRounds);
    const Figures direct_cookie = measure_get(server->port, file_target(small) + token, cookie, 200, kRounds);
    own = measure_get(alone.http_port(), file_target(small), cookie, 503, kRounds);
    quilm::testing::Workerd stand_in_worker;
    SyntheticAgent agent(stand_in_worker.http_port(), "relay-test-key", 1024);
    Figures stand_in;
    const bool has_stand_in = stand_in_worker.ok() && agent.ok();
    if (has_stand_in) {
      measure_get(stand_in_worker.http_port(), "/one", "", 200, 50);
      stand_in = measure_get(stand_in_worker.http_port(), "/one", "", 200, kRounds);
    }
    stand_in_worker.stop();
    agent.join();
    std::printf("1. 1 KiB /file GET, %d sequential requests each (microseconds)\n", kRounds);
    print_row("direct:", direct);
    print_row("direct+cookie:", direct_cookie);
    print_row("worker alone:", own);
    if (has_stand_in)
      print_row("stand-in agent:", stand_in);
    else
      std::printf("  no stand-in agent (%s)\n", stand_in_worker.error().c_str());
    print_row("relayed:", relayed);
    const double bound = 1.3 * direct.p50 + own.p50;
    std::printf("  relayed p50 / (1.3 x direct + worker alone) = %.2f (goal <= 1)\n", relayed.p50 / bound);
    // The relayed GET carries the device cookie, which costs the server a device lookup.
    const double same_bound = 1.3 * direct_cookie.p50 + own.p50;
    std::printf("  relayed p50 / (1.3 x direct+cookie + worker alone) = %.2f\n", relayed.p50 / same_bound);
    if (has_stand_in)
      std::printf("  relayed p50 - stand-in agent p50 (what the tunnel and the server add) = %.0f\n",
                  relayed.p50 - stand_in.p50);
  }

  // 2. One large download.
  if (run[2]) {
    const Download big_direct = best_download(direct_base + file_target(large) + token, "", 1, kLarge, 3);
    const Download big_relayed = best_download(relayed_base + file_target(large), cookie, 1, kLarge, 3);
    std::printf("2. 50 MB /file download with curl, best of 3\n");
    std::printf("  direct:   %7.1f MB/s (complete %d)\n", big_direct.mb_per_s(), big_direct.complete);
    std::printf("  relayed:  %7.1f MB/s (complete %d)\n", big_relayed.mb_per_s(), big_relayed.complete);
    std::printf("  relayed / direct = %.2f (goal >= 0.5)\n", big_relayed.mb_per_s() / big_direct.mb_per_s());
    quilm::testing::Workerd ceiling;
    SyntheticAgent agent(ceiling.http_port(), "relay-test-key", static_cast<std::size_t>(kLarge));
    if (ceiling.ok() && agent.ok()) {
      const Download own_big = best_download(ceiling.http_base() + "/fifty", "", 1, kLarge, 3);
      std::printf("  the worker alone, from a stand-in agent: %7.1f MB/s (complete %d), %.2f x direct\n",
                  own_big.mb_per_s(), own_big.complete, own_big.mb_per_s() / big_direct.mb_per_s());
    } else {
      std::printf("  the worker alone: no stand-in agent (%s)\n", ceiling.error().c_str());
    }
    ceiling.stop();
    agent.join();
  }

  // 3. Many concurrent downloads; the peak RSS is taken over the relayed runs alone.
  if (run[3]) {
    constexpr int kParallel = 100;
    const Download many_direct =
        best_download(direct_base + file_target(mib) + token, "", kParallel, kMib, 3);
    const long idle_kib = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak (VmHWM) starts again from here
    const Download many_relayed = best_download(relayed_base + file_target(mib), cookie, kParallel, kMib, 3);
    const long peak_kib = status_kib("VmHWM:");
    std::printf("3. %d concurrent 1 MiB downloads (one curl), best of 3\n", kParallel);
    std::printf("  direct:   %7.1f MB/s aggregate (complete %d of %d)\n", many_direct.mb_per_s(),
                many_direct.complete, kParallel);
    std::printf("  relayed:  %7.1f MB/s aggregate (complete %d of %d)\n", many_relayed.mb_per_s(),
                many_relayed.complete, kParallel);
    std::printf("  relayed / direct = %.2f (goal >= 0.5)\n",
                many_relayed.mb_per_s() / many_direct.mb_per_s());
    std::printf(
        "  peak RSS over the relayed runs: %ld KiB, idle before them %ld KiB: +%ld KiB (goal <= +%d)\n",
        peak_kib, idle_kib, peak_kib - idle_kib, 128 * 1024);
  }

  // 4. Invoke round trips.
  if (run[4]) {
    if (!run[1]) own = measure_get(alone.http_port(), file_target(small), cookie, 503, kRounds);
    constexpr int kInvokes = 1000;
    measure_invoke(server->port, "/ws?token=" + server->token, "", 100);  // warm-up
    measure_invoke(worker.http_port(), "/ws", cookie, 100);
    const Figures ws_direct = measure_invoke(server->port, "/ws?token=" + server->token, "", kInvokes);
    const Figures ws_relayed = measure_invoke(worker.http_port(), "/ws", cookie, kInvokes);
    std::printf("4. invoke round trip over /ws, %d on one socket each (microseconds)\n", kInvokes);
    print_row("direct:", ws_direct);
    print_row("relayed:", ws_relayed);
    const double ws_bound = 1.3 * ws_direct.p50 + own.p50;
    std::printf("  relayed p50 / (1.3 x direct + worker alone of row 1) = %.2f (goal <= 1)\n",
                ws_relayed.p50 / ws_bound);
  }

  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("peak RSS of the whole run: %ld KiB\n", u.ru_maxrss);
  (void)relay::stop_relay(ctx);
  (void)runtime::block_on(web::web_access_stop(*slots));
  return 0;
}
