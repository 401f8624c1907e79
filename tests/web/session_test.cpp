// The WebSocket session: invocations, responses, events, the relayed-session count and the ways a
// session ends.
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/child.h"
#include "support/programs.h"
#include "web/broadcast.h"
#include "web/support.h"

namespace quilm::web::testing {
namespace {

// Commands of the test's dispatch hook: "echo" answers what it got, "hold" waits until released,
// "count" answers how many calls it has seen.
struct Hook {
  std::atomic<int> held{0};
  std::atomic<int> calls{0};
  // Held by the test until it lets go; each "hold" waits for it without a thread.
  runtime::AsyncMutex gate;
  runtime::AsyncMutex::Guard closed = runtime::block_on(gate.lock());
  void let_go() { closed.unlock(); }
};

runtime::Task<host::Answer> hook_body(std::shared_ptr<Hook> h, RemoteCaller caller, std::string cmd,
                                      Json args) {
  ++h->calls;
  if (cmd == "hold") {
    ++h->held;
    { auto open = co_await h->gate.lock(); }
    --h->held;
  }
  if (cmd == "echo" || cmd == "hold")
    co_return Json({{"cmd", cmd}, {"args", args}, {"relayed", caller.relayed}, {"device", caller.device_id}});
  co_return std::unexpected(host::CallError("unknown command: " + cmd));
}

class WebSession : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    services_->dispatch = [h = hook_](RemoteCaller c, std::string cmd, Json args) {
      return hook_body(h, std::move(c), std::move(cmd), std::move(args));
    };
    info_ = start();
  }
  std::unique_ptr<WsClient> direct() {
    auto c = std::make_unique<WsClient>(port(), "/ws?token=" + tok());
    EXPECT_TRUE(c->open);
    EXPECT_EQ(c->read(), R"({"type":"hello","version":"1.3.23"})");
    return c;
  }
  std::unique_ptr<WsClient> relayed_session(const std::string& device_id) {
    auto c = std::make_unique<WsClient>(port(), "/ws", relayed(device_id));
    EXPECT_TRUE(c->open);
    EXPECT_EQ(c->read(), R"({"type":"hello","version":"1.3.23"})");
    return c;
  }
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
};

TEST_F(WebSession, TheTokenRuleOnTheSocket) {
  for (const std::string& target :
       std::vector<std::string>{"/ws", "/ws?token=", "/ws?token=wrong", "/ws?token=" + tok() + "x"}) {
    WsClient c(port(), target);
    EXPECT_FALSE(c.open) << target;
    EXPECT_EQ(c.refused_status, 403) << target;
    EXPECT_EQ(c.refused_body, "") << target;
  }
  WsClient twice(port(), "/ws?token=" + tok() + "&token=" + tok());
  EXPECT_EQ(twice.refused_status, 400);
  EXPECT_EQ(http_call(port(), "GET", "/ws?token=" + tok()).status, 400) << "not an upgrade";
  direct();
}

TEST_F(WebSession, UnreadableFramesGetNoAnswerAndTheSessionGoesOn) {
  auto c = direct();
  const std::string ignored[] = {
      "not json",
      R"({"type":"Invoke","id":1,"cmd":"echo"})",
      "[1,2]",
      R"({"type":"invoke","id":1})",
      R"({"type":"invoke","id":1,"cmd":5})",
      R"({"type":"invoke","id":1,"cmd":"echo","cmd":"echo"})",
      R"({"type":"invoke","id":1,"cmd":"echo"} trailing)",
  };
  int n = 100;
  for (const auto& f : ignored) {
    c->send(f);
    const std::string id = std::to_string(++n);
    c->send(R"({"type":"invoke","id":)" + id + R"(,"cmd":"echo"})");
    auto got = c->read();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(R"({"type":"response","id":)" + id + ",")) << f << " -> " << *got;
  }
  c->send_binary(R"({"type":"invoke","id":1,"cmd":"echo"})");
  c->send(R"(["invoke",200,"echo",{"a":1}])");
  EXPECT_EQ(
      c->read(),
      R"({"type":"response","id":200,"ok":true,"payload":{"cmd":"echo","args":{"a":1},"relayed":false,"device":""}})")
      << "the binary message was ignored";
  EXPECT_EQ(hook_->calls, 8);
}

TEST_F(WebSession, IdsEchoedArgsNullAndUnknownCommands) {
  auto c = direct();
  for (std::string id : {"7", R"("a")", R"({"k":[1]})", "null"}) {
    c->send(R"({"type":"invoke","id":)" + id + R"(,"cmd":"echo"})");
    EXPECT_EQ(c->read(),
              R"({"type":"response","id":)" + id +
                  R"(,"ok":true,"payload":{"cmd":"echo","args":null,"relayed":false,"device":""}})");
  }
  c->send(R"({"type":"invoke","id":1,"cmd":"x"})");
  EXPECT_EQ(c->read(), R"({"type":"response","id":1,"ok":false,"error":"unknown command: x"})");
  services_->dispatch = nullptr;  // no hook at all: the same answer
  c->send(R"({"type":"invoke","id":2,"cmd":"web_access_status"})");
  EXPECT_EQ(c->read(),
            R"({"type":"response","id":2,"ok":false,"error":"unknown command: web_access_status"})");
}

TEST_F(WebSession, AnswersComeInTheOrderCommandsFinish) {
  auto c = direct();
  c->send(R"({"type":"invoke","id":1,"cmd":"hold"})");
  ASSERT_TRUE(quilm::testing::wait_until([&] { return hook_->held == 1; }));
  c->send(R"({"type":"invoke","id":2,"cmd":"echo"})");
  auto first = c->read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(R"({"type":"response","id":2,)")) << *first;
  hook_->let_go();
  auto second = c->read();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with(R"({"type":"response","id":1,)")) << *second;
}

TEST_F(WebSession, EventFramesAsTheHubSendsThem) {
  auto c = direct();
  event_sink::hub_emit(*hub_, "a\"b", R"({"x": 1})");
  event_sink::hub_emit(*hub_, "bad", "{not json");
  event_sink::hub_emit_valid(*hub_, "raw", "[1,2]");
  event_sink::hub_emit(*hub_, "last", "null");
  EXPECT_EQ(c->read(), R"({"type":"event","name":"a\"b","payload":{"x": 1}})");
  EXPECT_EQ(c->read(), R"({"type":"event","name":"raw","payload":[1,2]})");
  EXPECT_EQ(c->read(), R"({"type":"event","name":"last","payload":null})");
  EXPECT_EQ(recorder_->count("bad"), 1u) << "the desktop's own member still got it";
}

TEST_F(WebSession, RemoteActiveOnlyOnTheFirstAndLastRelayedSession) {
  device("p1", true);
  device("p2", true);
  auto remote = [&] {
    std::vector<std::string> v;
    for (const auto& [e, t] : recorder_->seen())
      if (e == "web://remote") v.push_back(t);
    return v;
  };
  const int64_t before = REMOTE_SESSIONS.load();
  auto d = direct();
  EXPECT_EQ(REMOTE_SESSIONS.load(), before);
  auto a = relayed_session("p1");
  EXPECT_EQ(remote(), (std::vector<std::string>{R"({"active":true})"}));
  // The first session's own announcement came before its hello; the direct one sees it.
  EXPECT_EQ(d->read(), R"({"type":"event","name":"web://remote","payload":{"active":true}})");
  auto b = relayed_session("p2");
  EXPECT_EQ(REMOTE_SESSIONS.load(), before + 2);
  a->close();
  ASSERT_TRUE(quilm::testing::wait_until([&] { return REMOTE_SESSIONS.load() == before + 1; }));
  EXPECT_EQ(remote().size(), 1u);
  b->close();
  ASSERT_TRUE(quilm::testing::wait_until([&] { return REMOTE_SESSIONS.load() == before; }));
  EXPECT_EQ(remote(), (std::vector<std::string>{R"({"active":true})", R"({"active":false})"}));
  d->close();
}

TEST_F(WebSession, RevokedDevicesAndUnapprovedCookiesEndTheirSessions) {
  device("p1", true);
  auto c = relayed_session("p1");
  c->send(R"({"type":"invoke","id":1,"cmd":"echo"})");
  ASSERT_TRUE(c->read_until("\"device\":\"p1\""));
  ASSERT_TRUE(quilm::testing::wait_until([&] { return clock_.waiting_timers() > 0; }));
  ASSERT_TRUE(*db_->delete_web_device("p1"));
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(c->read(), std::nullopt) << "ended at the next check";

  // A direct request with the cookie of a device that waits: passed, then ended at the first check.
  device("w", false);
  WsClient w(port(), "/ws?token=" + tok(), {{"cookie", "quilm_device=w"}});
  ASSERT_TRUE(w.open);
  EXPECT_EQ(w.read(), R"({"type":"hello","version":"1.3.23"})");
  EXPECT_EQ(w.read(), std::nullopt);
}

// A stop returns once every session has ended: the last relayed session's end is announced by
// then, so nothing of the server speaks after its stop.
TEST_F(WebSession, AStopEndsEverySession) {
  device("p1", true);
  const int64_t before = REMOTE_SESSIONS.load();
  auto a = direct();
  auto b = direct();
  auto r = relayed_session("p1");
  ASSERT_EQ(recorder_->count("web://remote"), 1u);
  (void)runtime::block_on(web_access_stop(*slots_));
  EXPECT_EQ(REMOTE_SESSIONS.load(), before);
  EXPECT_EQ(recorder_->count("web://remote"), 2u) << "the end came before the stop returned";
  // What the direct ones had been sent before (the relayed session's start), then their end.
  for (auto* c : {a.get(), b.get()}) {
    if (auto f = c->read()) {
      EXPECT_EQ(*f, R"({"type":"event","name":"web://remote","payload":{"active":true}})");
      EXPECT_EQ(c->read(), std::nullopt);
    }
  }
  EXPECT_EQ(r->read(), std::nullopt);
  EXPECT_EQ(hub_->members.size(), 1u) << "only the desktop's member is left";
}

TEST_F(WebSession, AClientThatDoesNotReadLosesOnlyItsOwnOldestEvents) {
  std::vector<std::unique_ptr<WsClient>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(direct());
  auto stuck = std::make_unique<WsClient>(port(), "/ws?token=" + tok(), Headers{}, 4096);
  ASSERT_TRUE(stuck->open);
  const std::string pad(64 * 1024, 'x');
  std::vector<std::vector<int>> got(readers.size());
  std::vector<std::atomic<int>> taken(readers.size());  // events each reader has had
  std::vector<std::thread> threads;
  for (size_t r = 0; r < readers.size(); ++r)
    threads.emplace_back([&, r] {
      while (got[r].size() < 600) {
        auto f = readers[r]->read();
        if (!f) return;
        auto j = Json::parse(*f);
        if (j["type"] == "event") got[r].push_back(j["payload"]["i"].get<int>());
        taken[r].store(static_cast<int>(got[r].size()));
      }
    });
  // (The readers read, but on a busy machine they may not keep up with a sender that never waits:
  // it stays within half the channel's frames of the slowest, so only the stuck one falls behind.)
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(quilm::testing::wait_until([&] {
      for (const auto& t : taken)
        if (t.load() < i - static_cast<int>(BroadcastChannel::kSlots / 2)) return false;
      return true;
    }));
    event_sink::hub_emit(*hub_, "bulk", fmt::format(R"({{"i":{},"pad":"{}"}})", i, pad));
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 600u);
    for (int i = 0; i < 600; ++i) EXPECT_EQ(g[i], i);
  }
  // The stuck client reads now: an increasing run with a gap, ending at the last event.
  std::vector<int> late;
  EXPECT_EQ(stuck->read(), R"({"type":"hello","version":"1.3.23"})");
  while (late.empty() || late.back() != 599) {
    auto f = stuck->read();
    ASSERT_TRUE(f);
    late.push_back(Json::parse(*f)["payload"]["i"].get<int>());
  }
  EXPECT_LT(late.size(), 600u) << "it lost some";
  for (size_t i = 1; i < late.size(); ++i) EXPECT_LT(late[i - 1], late[i]);
}

// The socket layer's own replies (a pong, its close reply) go out between whole frames of ours,
// however many frames one write holds and however slowly the client takes them.
TEST_F(WebSession, PongsAndTheCloseReplyGoBetweenWholeFrames) {
  const std::string script = (quilm::testing::source_dir() / "tests/web/ws_control_client.py").string();
  constexpr int kEvents = 300;  // fewer than the channel holds: none is lost to a slow reader
  quilm::testing::PipedChild client(
      {"/usr/bin/python3", script, "ws://127.0.0.1:" + std::to_string(port()) + "/ws?token=" + tok(),
       std::to_string(kEvents)},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(client.read_line(), "ready") << client.stderr_text();
  const std::string pad(64 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i)
    event_sink::hub_emit(*hub_, "bulk", fmt::format(R"({{"i":{},"pad":"{}"}})", i, pad));
  EXPECT_EQ(client.read_line(), fmt::format("events {0} in-order True pongs {0} close 1000", kEvents));
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

// A session's bytes as they come: the handshake made by hand, then one frame at a time, so that
// nothing the server sends is hidden in a client library's buffer.
class RawSession {
 public:
  RawSession(uint16_t port, const std::string& target) {
    sock_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const std::string request =
        "GET " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(sock_, boost::asio::buffer(request));
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && read_exactly(&c, 1)) head += c;
  }
  std::string head;  // the answer to the upgrade

  // The next frame's opcode and payload; none at the end of the connection.
  std::optional<std::pair<int, std::string>> frame() {
    unsigned char h[2];
    if (!read_exactly(h, 2)) return std::nullopt;
    uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      unsigned char len[8];
      const size_t width = n == 126 ? 2 : 8;
      if (!read_exactly(len, width)) return std::nullopt;
      n = 0;
      for (size_t i = 0; i < width; ++i) n = n << 8 | len[i];
    }
    std::string payload(n, '\0');
    if (n && !read_exactly(payload.data(), n)) return std::nullopt;
    return std::pair{h[0] & 0x0f, std::move(payload)};
  }
  // A close frame with the code 1000, masked (with a zero key) as a client's frames are.
  void send_close() {
    const unsigned char close[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
    boost::asio::write(sock_, boost::asio::buffer(close));
  }

 private:
  bool read_exactly(void* to, size_t n) {
    beast::error_code ec;
    return boost::asio::read(sock_, boost::asio::buffer(to, n), ec) == n;
  }
  boost::asio::io_context io_;
  tcp::socket sock_{io_};
};

// The close reply ends our frames: it is the last thing on the connection, however many events
// were on their way when the client closed.
TEST_F(WebSession, NothingFollowsTheCloseReply) {
  RawSession c(port(), "/ws?token=" + tok());
  ASSERT_TRUE(c.head.starts_with("HTTP/1.1 101")) << c.head;
  auto hello = c.frame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->second, R"({"type":"hello","version":"1.3.23"})");
  std::atomic<bool> emitting{true};
  std::thread emitter([&] {
    const std::string pad(4096, 'x');
    while (emitting) event_sink::hub_emit(*hub_, "bulk", fmt::format(R"({{"pad":"{}"}})", pad));
  });
  auto first = c.frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1);
  c.send_close();
  std::vector<int> opcodes;
  while (auto f = c.frame()) opcodes.push_back(f->first);
  emitting = false;
  emitter.join();
  ASSERT_FALSE(opcodes.empty());
  EXPECT_EQ(opcodes.back(), 0x8) << "the close reply comes last";
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), 0x8), 1);
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), 0x1), std::ssize(opcodes) - 1) << "events before it";
}

TEST_F(WebSession, TheSixtyFifthInvocationWaits) {
  auto c = direct();
  for (int i = 0; i < 65; ++i) c->send(fmt::format(R"({{"type":"invoke","id":{},"cmd":"hold"}})", i));
  ASSERT_TRUE(quilm::testing::wait_until([&] { return hook_->held == 64; }));
  // The reader does not take the 65th frame while 64 are in dispatch; an echo behind it waits too.
  c->send(R"({"type":"invoke","id":"e","cmd":"echo"})");
  EXPECT_EQ(hook_->calls, 64);
  hook_->let_go();
  std::set<std::string> ids;
  while (ids.size() < 66) {
    auto f = c->read();
    ASSERT_TRUE(f);
    ids.insert(Json::parse(*f)["id"].dump());
  }
  EXPECT_EQ(hook_->calls, 66);
}

TEST_F(WebSession, TheSixtyFifthSessionIsRefused) {
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 64; ++i) open.push_back(direct());
  WsClient extra(port(), "/ws?token=" + tok());
  EXPECT_FALSE(extra.open);
  EXPECT_EQ(extra.refused_status, 503);
  EXPECT_EQ(extra.refused_body, "");
  open.back()->close();
  open.pop_back();
  ASSERT_TRUE(quilm::testing::wait_until([&] {
    WsClient again(port(), "/ws?token=" + tok());
    return again.open;
  }));
}

}  // namespace
}  // namespace quilm::web::testing
