// A DSH turn of many assistant-stream chunks: events per second and the latency we add.
//
//   bench_dsh_stream [chunks=100000] [rounds=3]
//
// The stand-in host (tests/peers/dsh_host/dsh.py, turn "stream") writes `chunks` text deltas on the
// session's follow stream, each carrying the CLOCK_MONOTONIC time at which its frame was written.
// Ours: one turn through the registered "dsh" session driver (host start, workspace, session,
// prompt, the websocket follow stream, the item mapping) to a sink that takes each delta event's
// arrival time; events per second over the stream, and p50/p99 of (arrival - write). There is no
// outside client to compare with, so the same host is also read by a bare loopback reader (one
// socket, the upgrade, the frames' lengths parsed and their texts read, nothing else): its figures
// are the frame-reading limit of this host and machine. Rounds alternate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/dsh/host.h"
#include "engine/adapters/dsh/session.h"
#include "engine/adapters/opencode/helpers.h"
#include "engine/launch/session_driver.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "platform/process.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace quilm;

namespace {

// CLOCK_MONOTONIC counts from one origin for the whole machine, so a stamp written by the host
// process can be subtracted from a reading taken here, and a change of the wall clock cannot
// disturb the difference.
std::int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes its own copy to sort, so the caller's arrival order stays as it was. The rank is rounded
// to the nearest element: for 4 values and p = 0.5, 0.5 * 3 + 0.5 = 2, the third smallest. An
// empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Figures {
  std::size_t events = 0;
  double per_second = 0;
  std::vector<double> latency_ms;
};

// Each delta's added latency and the time of the first and last one.
class DeltaSink final : public engine::RunSink {
 public:
  std::string_view event_name() const override { return "engine://event"; }
  void push(Json envelope) override {
    if (envelope.value("kind", "") != "delta") return;
    // The clock is read before the text lookup and the lock, so neither is counted as latency.
    const std::int64_t now = mono_ns();
    // The pointer is null when the data is not a string; such an event is left out of the figures.
    const std::string* text = envelope["data"].get_ptr<const std::string*>();
    if (!text) return;
    std::lock_guard lock(mu_);
    // Zero stands for "no delta yet", so only the first arrival sets it.
    if (!first_) first_ = now;
    last_ = now;
    // The delta's text must begin with the write time in decimal nanoseconds; std::stoll stops at
    // the first character that is not a digit. A difference of 2,500,000 ns becomes 2.5 ms.
    latency_ms_.push_back(double(now - std::stoll(*text)) / 1e6);
  }
  void flush() override {}
  Figures figures() {
    std::lock_guard lock(mu_);
    Figures f;
    f.events = latency_ms_.size();
    // N arrivals span N - 1 gaps: 100,000 deltas over 2 s give 99,999 / 2, about 50,000 per
    // second. The comparison also covers zero or one delta, where there is no span to divide by.
    f.per_second = last_ > first_ ? double(f.events - 1) / (double(last_ - first_) / 1e9) : 0;
    f.latency_ms = latency_ms_;
    return f;
  }

 private:
  std::mutex mu_;
  std::int64_t first_ = 0, last_ = 0;
  std::vector<double> latency_ms_;
};

// Each round gets a fresh sink, registry and run id, so figures never mix between rounds. The
// driver's own result is dropped here; main notices a failed turn by its delta count.
Result<Figures> ours(engine::launch::SessionDrivers& drivers, const fs::path& ws, int round) {
  auto sink = std::make_shared<DeltaSink>();
  auto registry = engine::RunRegistry::create();
  engine::launch::SessionRun r;
  const std::string run_id = "bench-" + std::to_string(round);
  r.ctx.engine = "dsh";
  r.ctx.run_id = run_id;
  // The run shares the sink with this function, whose own pointer keeps it readable after the run
  // has been moved into the driver.
  r.ctx.sink = sink;
  r.ctx.registry = registry;
  r.spec.cwd = ws;
  r.spec.prompt = "stream";
  r.cancelled = std::make_shared<std::atomic<bool>>(false);
  r.task = std::make_shared<engine::TaskSlot>();
  r.generation = 7;
  auto entry = engine::RunEntry::fresh(run_id, r.cancelled, r.task);
  entry.pid = 7;
  registry->update_run(run_id, entry);
  runtime::block_on(drivers.by_engine.at("dsh")(std::move(r)));
  return sink->figures();
}

// ---- the bare reader ----

int connect_to(std::uint16_t port) {
  // Returns a connected socket that the caller must close, or -1.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// A client's websocket frames must be masked. 0x81 marks a final text frame, and the second byte
// joins the mask bit with the length, which must stay below 126 because 126 and 127 announce
// longer length fields. The 35-byte "open" message gives 0x80 | 35 = 0xA3, then 4 mask bytes and
// the text.
std::string masked_text_frame(const std::string& text) {
  std::string f;
  f += char(0x81);
  f += char(0x80 | text.size());  // short frames only
  const unsigned char mask[4] = {1, 2, 3, 4};
  for (unsigned char m : mask) f += char(m);
  for (std::size_t i = 0; i < text.size(); ++i) f += char(text[i] ^ mask[i % 4]);
  return f;
}

Result<Figures> bare(std::uint16_t port) {
  const int ws = connect_to(port);
  if (ws < 0) return fail("no connection");
  send_all(ws,
           "GET /api/remote.mux HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string buf;
  char chunk[1 << 16];
  // The answer's head may arrive in pieces, so reading goes on until its blank line is in the
  // buffer.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(ws, chunk, sizeof chunk, 0);
    if (n <= 0) return fail("no upgrade");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes after the blank line already belong to the first frames and must be kept.
  buf.erase(0, buf.find("\r\n\r\n") + 4);
  send_all(ws, masked_text_frame(R"({"type":"open","streamId":"follow"})"));
  // The snapshot comes first; then the prompt starts the turn on this stream.
  const std::string body =
      R"({"type":"client-request","rpcId":"r","method":"session/prompt","payload":{"args":{"request":{"sessionId":"s-1"}}}})";
  std::vector<double> latency;
  std::int64_t first = 0, last = 0;
  bool prompted = false;
  for (;;) {
    // Whole frames in the buffer.
    for (;;) {
      if (buf.size() < 2) break;
      const auto b1 = static_cast<unsigned char>(buf[1]);
      // The low 7 bits hold the length, or 126 or 127 for a big-endian length in the next 2 or 8
      // bytes: 126, 0x01, 0x2C means 300 bytes after a 4-byte head. Server frames carry no mask,
      // so the text follows directly.
      std::size_t len = b1 & 0x7f, head = 2;
      if (len == 126) {
        if (buf.size() < 4) break;
        len = (std::size_t(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
        head = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
        head = 10;
      }
      // A partial frame stays in the buffer, and its head is parsed again after the next read.
      if (buf.size() < head + len) break;
      // This view points into the buffer, so it must not be used after the erase below.
      const std::string_view frame(buf.data() + head, len);
      if (frame.find("\"text-delta\"") != std::string_view::npos) {
        const std::int64_t now = mono_ns();
        const auto at = frame.find("\"text\": \"");
        if (at != std::string_view::npos) {
          if (!first) first = now;
          last = now;
          // The pattern `"text": "` is 9 characters long, space included, so at + 9 is the first
          // digit of the write time.
          latency.push_back(double(now - std::stoll(std::string(frame.substr(at + 9)))) / 1e6);
        }
      } else if (frame.find("turn/end") != std::string_view::npos) {
        ::close(ws);
        Figures f;
        // The count is taken before the list is moved out.
        f.events = latency.size();
        f.per_second = last > first ? double(f.events - 1) / (double(last - first) / 1e9) : 0;
        f.latency_ms = std::move(latency);
        return f;
      } else if (!prompted && frame.find("snapshot") != std::string_view::npos) {
        // Keeps a later snapshot from starting a second turn.
        prompted = true;
        const int post = connect_to(port);
        send_all(post,
                 "POST /api/session/prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // "Connection: close" lets the end of the answer show as the end of the connection. The
        // chunk array can be reused because its bytes were already copied into the buffer; stream
        // frames arriving meanwhile wait in the other socket.
        while (::recv(post, chunk, sizeof chunk, 0) > 0) {
        }
        ::close(post);
      }
      buf.erase(0, head + len);
    }
    const ssize_t n = ::recv(ws, chunk, sizeof chunk, 0);
    if (n <= 0) return fail("the stream ended before the turn");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void print(const char* who, const Figures& f) {
  std::printf("%s: %zu deltas, %.0f events/s, added latency p50 %.3f ms p99 %.3f ms\n", who, f.events,
              f.per_second, percentile(f.latency_ms, 0.5), percentile(f.latency_ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  // std::atoi gives 0 for text that is not a number, which becomes 1 here.
  const int chunks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("quilm-bench-dsh-stream-" + std::to_string(::getpid()));
  const fs::path home = dir / "home", ws = dir / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  ::setenv("HOME", home.c_str(), 1);
  env::set("HOME", home.string());
  paths::reset_for_tests();
  settings::reset_credentials_for_tests(true);
  fs::create_directories(paths::app_home());
  const fs::path program = dir / "dsh";
  // The dshBin setting names a single program, so this script supplies the interpreter and the
  // host's path. With exec, Python takes over the shell's process, so signals sent to that pid
  // reach the host itself. The temporary stream closes the file at the end of the statement.
  std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 '" << QUILM_BENCH_DSH_HOST << "' \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  // Set before the snapshot below, so the bare reader's host plays the same turn with the same
  // number of chunks.
  env::set("DSH_STANDIN_TURN", "stream");
  env::set("DSH_STANDIN_CHUNKS", std::to_string(chunks));

  const auto free = engine::opencode_session::free_port();
  const auto bare_free = engine::opencode_session::free_port();
  if (!free || !bare_free) return 1;
  std::ofstream(paths::settings_json_path())
      << json::dump(Json{{"dshPort", *free}, {"dshBin", program.string()}});
  // Held here as well as given to the driver, so that main can stop the managed host after the
  // last round.
  auto host = std::make_shared<dsh_host::DshHostState>();
  engine::launch::SessionDrivers drivers;
  dsh_session::add_dsh_session_driver(drivers, host);

  // The bare reader's host: the same program, open to everyone.
  platform::SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", QUILM_BENCH_DSH_HOST,       "web",      "--host", "127.0.0.1",
               "--port",           std::to_string(*bare_free), "--no-open"};
  auto vars = env::snapshot();
  // Changes only this copy of the variables; the driver's host is not opened this way.
  vars["DSH_STANDIN_OPEN"] = "1";
  opts.env = vars;
  opts.out = platform::Stdio::pipe();
  auto child = platform::spawn(opts);
  if (!child) return 1;
  {
    // Blocks until the host has printed its first line or closed its output, so the rounds do not
    // start before that.
    UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  }

  for (int r = 0; r < rounds; ++r) {
    auto mine = ours(drivers, ws, r);
    // A turn that failed or lost deltas ends the bench, as its figures would not cover the full
    // stream.
    if (!mine || mine->events != static_cast<std::size_t>(chunks)) {
      std::fprintf(stderr, "our turn saw %zu of %d deltas\n", mine ? mine->events : 0, chunks);
      return 1;
    }
    print("ours (driver to run event)", *mine);
    auto limit = bare(*bare_free);
    if (!limit) {
      std::fprintf(stderr, "the bare reader failed: %s\n", limit.error().c_str());
      return 1;
    }
    print("bare loopback frame reader", *limit);
  }
  (void)dsh_host::stop_managed_host(*host);
  (void)child->kill();
  (void)child->wait();
  std::error_code ec;
  // The error_code form does not throw on a file system error, so a failed cleanup does not spoil
  // a finished run.
  fs::remove_all(dir, ec);
  runtime::stop();
  return 0;
}
