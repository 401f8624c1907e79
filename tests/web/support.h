// A running web access server over a temporary home, and the clients the tests talk to it with:
// plain HTTP and WebSocket over loopback (the peer address is 127.0.0.1, so the relay mark decides
// whether a request counts as relayed).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <mutex>

#include "app/event_hub.h"
#include "core/env.h"
#include "core/runtime_asio.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/app_home.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "web/remote_sessions.h"
#include "web/web_access.h"

namespace quilm::web::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Compares `got` with tests/data/web/<name>; QUILM_REGENERATE=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& got) {
  // QUILM_TEST_DATA must be set before the call, because getenv's result goes straight into the
  // path constructor, which takes no null pointer.
  const std::filesystem::path file = std::filesystem::path(std::getenv("QUILM_TEST_DATA")) / "web" / name;
  // In this mode the helper returns before the comparison, so the call only writes the file and
  // checks nothing.
  if (quilm::testing::regenerate_golden()) {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // A fatal assertion ends only this helper; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(in) << file;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want) << name;
}

// What http_call got back. A status of 0 means no complete response could be read. Header names
// match without regard to case and header() gives the first match; it answers "" both for an
// absent header and for an empty one, so has() is there to tell them apart.
struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (beast::iequals(k, name)) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (beast::iequals(k, name)) return true;
    return false;
  }
};

// Each call opens its own connection and blocks until the answer is in. A failed connect or write
// throws, while a failed read comes back as a Reply with status 0.
inline Reply http_call(uint16_t port, std::string_view method, std::string_view target,
                       const Headers& headers = {}, std::string body = {}) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, "127.0.0.1");
  // insert adds a field without replacing one of the same name, so a test can send a header twice.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  // An empty POST still goes through here so that it carries Content-Length: 0; other requests
  // with no body get no length field.
  if (!req.body().empty() || method == "POST") req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // 128 MiB, well above Beast's default limit for a response body, which would turn a large
  // download into a read error.
  p.body_limit(128ull << 20);
  // An answer to HEAD may state a Content-Length yet has no body; without the skip the parser
  // would wait for bytes that never come.
  if (method == "HEAD") p.skip(true);
  beast::error_code ec;
  http::read(s, buf, p, ec);
  Reply r;
  if (ec) return r;
  r.status = p.get().result_int();
  for (const auto& f : p.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = p.get().body();
  return r;
}

// A WebSocket client; `refused` holds the HTTP answer when the upgrade was not accepted.
class WsClient {
 public:
  // Connects and upgrades in the constructor. A failed connect throws, but a failed handshake does
  // not: `open` stays false and the refused_ fields are filled, so test `open` before sending or
  // reading.
  WsClient(uint16_t port, std::string target, const Headers& headers = {}, int rcvbuf = 0) : ws_(io_) {
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4());
    // The size has to be set between open and connect, since TCP settles its window scaling during
    // the connect.
    if (rcvbuf) sock.set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf));
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // The decorator keeps its own copy of the headers. It uses set, so unlike in http_call a
    // repeated name ends up with its last value only.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(128ull << 20);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1", target, ec);
    if (ec) {
      refused_status = res.result_int();
      refused_body = res.body();
      for (const auto& f : res)
        refused_headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    } else {
      open = true;
    }
  }
  bool open = false;
  int refused_status = 0;
  std::string refused_body;
  Headers refused_headers;

  void send(std::string_view text) { ws_.write(boost::asio::buffer(text)); }
  void send_binary(std::string_view bytes) {
    // The message type sticks to the stream, so it is put back to text afterwards; otherwise the
    // next send() would go out as binary.
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
    ws_.text(true);
  }
  // The next text message; none when the connection ended.
  std::optional<std::string> read() {
    // A fresh buffer for each call, so the result holds exactly one whole message. The message
    // type is not checked here.
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  // Reads until a frame holds `needle`; none when the connection ended first.
  std::optional<std::string> read_until(std::string_view needle) {
    // Messages before the match are dropped. There is no timeout: while the connection stays open
    // and nothing matches, this blocks.
    while (auto f = read())
      if (f->find(needle) != std::string::npos) return f;
    return std::nullopt;
  }
  void close() {
    beast::error_code ec;
    // Ends the TCP connection with no WebSocket close frame, so the server sees the stream end as
    // if the client had vanished. Errors are ignored, which allows closing twice.
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// The hub member every event reaches first, as the application's own emitter would be.
class RecordingEmitter final : public event_sink::Emitter {
 public:
  void emit(std::string_view event, std::string_view text) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), std::string(text));
  }
  // Hands out a copy, so the caller can walk it without the lock while further events arrive.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lk(mu);
    return events;
  }
  size_t count(std::string_view event) {
    size_t n = 0;
    // seen() takes the lock, so count() must not hold it as well: std::mutex is not recursive.
    for (const auto& e : seen()) n += e.first == event;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// Turns a FrameSink into a hub member. The sink's third argument tells it which of the two entry
// points the event came through: true for emit_valid, false for emit.
class FrameMember final : public event_sink::Emitter {
 public:
  explicit FrameMember(FrameSink s) : sink(std::move(s)) {}
  void emit(std::string_view e, std::string_view t) override { sink(e, t, false); }
  void emit_valid(std::string_view e, std::string_view t) override { sink(e, t, true); }
  FrameSink sink;
};

// A temporary home with the app database, a hub, a manual clock and the web-access section over
// them; the dispatch hook is whatever the test sets.
class WebServerTest : public quilm::testing::AppHomeTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp would only return from that function; the wrapper stops
    // this one too, before db_ is used.
    ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());
    recorder_ = std::make_shared<RecordingEmitter>();
    hub_ = event_sink::new_hub(recorder_);
    services_ = std::make_shared<WebServices>();
    services_->db = db_;
    // The hooks hold the hub by shared pointer, not through `this`, so it lives as long as any of
    // them does. The hub must therefore exist before they are made.
    services_->emit = [hub = hub_](std::string_view e, std::string_view t) {
      event_sink::hub_emit(*hub, e, t);
    };
    services_->add_member = [hub = hub_](FrameSink s) {
      return hub->add(std::make_shared<FrameMember>(std::move(s)));
    };
    services_->remove_member = [hub = hub_](uint64_t id) { hub->remove(id); };
    slots_ = std::make_shared<WebAccessSlots>(services_, clock_);
    slots_->bind_address = "127.0.0.1";
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, hence the null check. The server is stopped
    // before the base class takes the home down.
    if (slots_) (void)runtime::block_on(web_access_stop(*slots_));
    slots_.reset();
    AppHomeTest::TearDown();
  }
  // Returns the server's details but does not store them: a test has to assign the result to info_
  // before port() and tok() mean anything.
  WebAccessInfo start() {
    auto r = runtime::block_on(web_access_start(*slots_));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : WebAccessInfo{};
  }
  uint16_t port() const { return info_.port; }
  std::string tok() const { return info_.token; }
  // A last_seen of 0 stands for the manual clock's present time. Returns the id, ready to pass to
  // relayed().
  std::string device(std::string id, bool approved, int64_t last_seen = 0) {
    EXPECT_TRUE(db_->insert_web_device(id, "UA/1", last_seen ? last_seen : clock_.wall_ms()));
    if (approved) {
      EXPECT_TRUE(db_->approve_web_device(id, 100));
    }
    return id;
  }
  // Headers that mark a request as relayed; relayed("abc") also adds the cookie quilm_device=abc,
  // and an empty cookie adds none.
  static Headers relayed(std::string cookie = {}) {
    Headers h{{"x-quilm-via", "relay"}};
    if (!cookie.empty()) h.emplace_back("cookie", "quilm_device=" + cookie);
    return h;
  }

  ManualClock clock_;
  std::shared_ptr<RecordingEmitter> recorder_;
  std::shared_ptr<event_sink::EventHub> hub_;
  std::shared_ptr<WebServices> services_;
  std::shared_ptr<WebAccessSlots> slots_;
  WebAccessInfo info_;
};

}  // namespace quilm::web::testing
