// Commands invoked by web clients over "/ws" (direct, loopback) against the same commands over the
// desktop's IPC socket, both served by one application in the same run, in alternating rounds
// (medians of the rounds). Run it pinned from a Release or RelWithDebInfo tree:
//
//   taskset -c 6,7 build/bench/web_dispatch/bench_web_dispatch [round trips, default 5000] [rounds, default
//   5]
//
// 1. One client, p50/p99 of a round trip: terminal_host_info (synchronous, through the main
//    thread), live_runs {"runIds":[]} (asynchronous), read_file of a 1 MiB file.
// 2. Eight clients at once on their own connections: live_runs per second.
// 3. The dispatcher alone (no socket): write_file with 16 MiB of content, dispatch_web_command
//    against dispatch::invoke with the same object.
// 4. Peak RSS while 8 web sessions make 10,000 read_file calls of the 1 MiB file, after each tenth.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "../common/ipc_rounds.h"
#include "../common/timing.h"
#include "agents/provider_files.h"
#include "app/app_state.h"
#include "app/dispatch/dispatcher.h"
#include "app/dispatch/web_dispatch.h"
#include "app/setup.h"
#include "core/env.h"
#include "core/runtime_asio.h"
#include "platform/host/host.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "web/web_access.h"

namespace {

namespace stdfs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace quilm;
using bench::since_us;
using bench::Stats;
using Clock = std::chrono::steady_clock;

// The application with its managed states over a temporary home, the IPC socket served and the
// web access server on 127.0.0.1.
struct App {
  stdfs::path home;
  std::unique_ptr<host::Host> host;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<web::WebAccessSlots> slots;
  web::WebAccessInfo info;
  std::thread loop;

  App() {
    char tmpl[] = "/tmp/quilm-bench-web-XXXXXX";
    home = ::mkdtemp(tmpl);
    env::set("HOME", home.string());
    paths::reset_for_tests();
    if (!paths::ensure_app_home()) std::abort();
    auto db = db::Db::open(paths::app_db_path());
    if (!db) std::abort();
    host = std::make_unique<host::Host>(host::HostOptions{.app_home = home});
    host->set_invoke_handler([h = host.get()](host::Invocation inv, host::Reply reply) {
      app::dispatch::invoke(*h, std::move(inv), std::move(reply));
    });
    host->manage<db::Db>(*db);
    host->manage<config::ConfigStore>(
        std::make_shared<config::ConfigStore>(provider_files::provider_file_sync()));
    state = app::manage_app_state(*host, *db);
    std::promise<void> ready;
    auto started = ready.get_future();
    loop = std::thread([this, &ready] {
      host->run([&ready](host::Host&, const host::RunEvent& e) {
        if (e.kind == host::RunEventKind::Ready) ready.set_value();
      });
    });
    started.wait();
    slots = host->state<web::WebAccessSlots>();
    slots->bind_address = "127.0.0.1";
    auto r = runtime::block_on(web::web_access_start(*slots));
    if (!r) {
      std::fprintf(stderr, "web access start: %s\n", r.error().c_str());
      std::exit(1);
    }
    info = *r;
  }
  ~App() {
    (void)runtime::block_on(web::web_access_stop(*slots));
    slots.reset();
    host->exit(0);
    loop.join();
    state.reset();
    host.reset();
    stdfs::remove_all(home);
  }
  stdfs::path socket() const { return home / "ipc.sock"; }
};

// A direct web client: one invocation at a time, the answer read back.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& token) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1", "/ws?token=" + token);
    ws_.text(true);
    beast::flat_buffer hello;
    ws_.read(hello);
  }
  // The call's frame; the run ends when the answer is not what `want_ok` says.
  void call(const std::string& frame, bool want_ok) {
    ws_.write(boost::asio::buffer(frame));
    buf_.clear();
    ws_.read(buf_);
    const std::string_view got(static_cast<const char*>(buf_.data().data()), buf_.size());
    if ((got.find(R"("ok":true)") != std::string_view::npos) != want_ok) {
      std::fprintf(stderr, "unexpected answer: %.300s\n", std::string(got).c_str());
      std::exit(1);
    }
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

std::string frame(const char* cmd, const Json& args) {
  return json::dump(Json{{"type", "invoke"}, {"id", 1}, {"cmd", cmd}, {"args", args}});
}

Stats ws_round_trips(const App& app, int n, const char* cmd, const Json& args) {
  WsClient c(app.info.port, app.info.token);
  const std::string f = frame(cmd, args);
  for (int i = 0; i < std::min(n, 200); ++i) c.call(f, true);
  std::vector<double> lat;
  lat.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    c.call(f, true);
    lat.push_back(since_us(t0));
  }
  return bench::stats(std::move(lat));
}

double ws_throughput(const App& app, int n, const char* cmd, const Json& args) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<WsClient>(app.info.port, app.info.token));
  const std::string f = frame(cmd, args);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&c, n, &f] {
      for (int i = 0; i < n / 8; ++i) c->call(f, true);
    });
  for (auto& t : threads) t.join();
  return double(n / 8 * 8) / (since_us(t0) / 1e6);
}

long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// One write_file call straight into a dispatcher, waited for on this thread.
double write_via_invoke(App& app, const Json& args) {
  std::promise<bool> done;
  auto t0 = Clock::now();
  app::dispatch::invoke(*app.host,
                        host::Invocation{.cmd = "write_file", .args = args, .window_label = "main"},
                        [&done](host::Answer a) { done.set_value(a.has_value()); });
  if (!done.get_future().get()) std::exit(1);
  return since_us(t0);
}

double write_via_web(App& app, const Json& args) {
  auto t0 = Clock::now();
  auto a = runtime::block_on(web::dispatch::dispatch_web_command(*app.host, {}, "write_file", args));
  if (!a) {
    std::fprintf(stderr, "write_file: %s\n", a.error().text().c_str());
    std::exit(1);
  }
  return since_us(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  App app;
  // A workspace with the 1 MiB file to read and the file to write.
  const stdfs::path ws = app.home / "ws";
  stdfs::create_directories(ws);
  std::ofstream(ws / "big.txt") << std::string(1u << 20, 'a');
  {
    auto c = host::IpcClient::connect(app.socket());
    if (!c) std::abort();
    bench::call_ok(*c, "add_workspace", Json{{"path", ws.string()}}, true);
  }
  const Json none = Json::object();
  const Json no_runs = Json{{"runIds", Json::array()}};
  const Json big = Json{{"path", (ws / "big.txt").string()}};
  const int big_n = std::max(50, n / 20);

  struct Row {
    const char* name;
    const char* cmd;
    Json args;
    int n;
    std::vector<double> ws_p50, ws_p99, ipc_p50, ipc_p99;
  };
  std::vector<Row> rows = {
      {"terminal_host_info (sync, main thread)", "terminal_host_info", none, n, {}, {}, {}, {}},
      {"live_runs [] (async)", "live_runs", no_runs, n, {}, {}, {}, {}},
      {"read_file 1 MiB", "read_file", big, big_n, {}, {}, {}, {}}};
  std::vector<double> ws8, ipc8;
  for (int r = 0; r < rounds; ++r) {
    for (auto& row : rows) {
      Stats i = bench::socket_round_trips(app.socket(), row.n, row.cmd, row.args, true);
      Stats w = ws_round_trips(app, row.n, row.cmd, row.args);
      row.ipc_p50.push_back(i.p50_us);
      row.ipc_p99.push_back(i.p99_us);
      row.ws_p50.push_back(w.p50_us);
      row.ws_p99.push_back(w.p99_us);
    }
    ipc8.push_back(bench::socket_throughput(app.socket(), n, "live_runs", no_runs, true));
    ws8.push_back(ws_throughput(app, n, "live_runs", no_runs));
  }

  // The dispatcher alone, 16 MiB of content in both.
  const Json write_args = Json{{"path", (ws / "out.txt").string()}, {"content", std::string(16u << 20, 'b')}};
  std::vector<double> inv_us, web_us;
  for (int r = 0; r < std::max(rounds, 5); ++r) {
    inv_us.push_back(write_via_invoke(app, write_args));
    web_us.push_back(write_via_web(app, write_args));
  }

  std::printf(
      "round trips per measurement: %d (read_file: %d); IPC socket and /ws in %d alternating rounds "
      "(medians)\n\n",
      n, big_n, rounds);
  std::printf("%-40s %12s %12s %12s %12s %8s\n", "", "/ws p50 us", "/ws p99 us", "IPC p50 us", "IPC p99 us",
              "p50 x");
  for (auto& row : rows) {
    const double wp50 = bench::median(row.ws_p50), ip50 = bench::median(row.ipc_p50);
    std::printf("%-40s %12.1f %12.1f %12.1f %12.1f %8.2f\n", row.name, wp50, bench::median(row.ws_p99), ip50,
                bench::median(row.ipc_p99), wp50 / ip50);
  }
  const double w8 = bench::median(ws8), i8 = bench::median(ipc8);
  std::printf("\n8 clients, live_runs per second: /ws %.0f, IPC %.0f, ratio %.2f (goal >= 0.67)\n", w8, i8,
              w8 / i8);
  const double wi = bench::median(web_us), ii = bench::median(inv_us);
  std::printf(
      "dispatcher alone, write_file 16 MiB: dispatch_web_command %.0f us, dispatch::invoke %.0f us, "
      "ratio %.2f (goal <= 1.5)\n",
      wi, ii, wi / ii);

  // Memory: 8 sessions, 10,000 reads of 1 MiB in all.
  std::printf(
      "\npeak RSS (VmHWM, MiB) during 10,000 read_file calls of 1 MiB from 8 sessions, after each 1,000:");
  std::fflush(stdout);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<WsClient>(app.info.port, app.info.token));
  const std::string read_frame = frame("read_file", big);
  for (int step = 0; step < 10; ++step) {
    std::vector<std::thread> threads;
    for (auto& c : clients)
      threads.emplace_back([&c, &read_frame] {
        for (int i = 0; i < 125; ++i) c->call(read_frame, true);
      });
    for (auto& t : threads) t.join();
    std::printf(" %.0f", double(rss_kib("VmHWM:")) / 1024);
    std::fflush(stdout);
  }
  std::printf("\n");
  return 0;
}
