// The relay worker in workerd: a phone side (plain HTTP and WebSocket clients) and a desktop side
// played by the test itself (the agent connection, reading the worker's frames and answering with
// the desktop's).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/ids.h"
#include "core/json.h"
#include "support/test_ca.h"
#include "support/workerd.h"

namespace quilm::relay {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using quilm::testing::Workerd;
using quilm::testing::WorkerdOptions;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The worker under test must be configured with this same key, or no Agent opens. Several tests
// also spell it out in literal targets such as "/agent?key=relay-test-key", so a change here has
// to be carried over to those strings.
constexpr const char* kKey = "relay-test-key";
// Compared as a whole with the 503 body, over plain HTTP and over TLS, so the worker's wording and
// this text have to change together.
const std::string kNotConnected =
    "Quilm 桌面端未连接到中继。请在电脑上打开 Quilm → 设置 → 远程访问 → 外网访问，启动中转。";

// What the phone got, even from a broken exchange: status stays 0 when no response head arrived,
// and a body cut short is kept as far as it came, with complete left false.
struct PhoneReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool complete = false;  // the body reached its end (not cut off)
};

// One plain HTTP/1.1 request to the worker, as a phone would send it.
PhoneReply phone_http(int port, const std::string& method, const std::string& target,
                      const Fields& headers = {}, const std::string& body = {}) {
  // Each call has its own context and socket and blocks until the answer ends, so it can run on a
  // std::async thread while the test thread plays the desktop.
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "phone.example");
  // insert adds a field where set would replace one, so a name given twice is sent twice.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // Sets Content-Length from the body, 10 for "hello body". A GET with an empty body gets no
  // length field, so the worker sees a request without a body.
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  // Raises Beast's default limit for a response body to 64 MiB, the same bound the Socket class
  // puts on messages.
  p.body_limit(64u << 20);
  beast::error_code ec;
  // The overload with an error code does not throw on a cut connection, so the parts already
  // parsed can still be looked at below.
  bhttp::read(s, buf, p, ec);
  PhoneReply r;
  // Without a parsed head the message would still report Beast's default status of 200. Skipping
  // it leaves 0, which no test expects.
  if (p.is_header_done()) {
    r.status = p.get().result_int();
    for (const auto& f : p.get()) {
      std::string name(f.name_string());
      // std::tolower is undefined for negative values, hence the cast. With the names in lower
      // case a test can look up "content-type" however the worker spelled it.
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      // A header that occurs more than once keeps its last value only.
      r.headers[name] = std::string(f.value());
    }
    r.body = p.get().body();
  }
  r.complete = !ec;
  return r;
}

// A WebSocket to the worker: the desktop's agent connection or a phone's socket.
class Socket {
 public:
  // A failed TCP connect throws, but a refused upgrade only leaves `open` false, so each test
  // asserts `open` before it goes on.
  Socket(int port, const std::string& target, const Fields& headers = {}) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // Extra headers reach the upgrade request through the decorator, so it has to be installed
    // before handshake() builds that request.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(64u << 20);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "relay.example", target, ec);
    open = !ec;
  }
  // Tells how the handshake went and is not updated afterwards: it stays true when the socket
  // closes later.
  bool open = false;

  // One whole message; `text` tells a text message from a binary one.
  struct Message {
    std::string data;
    bool text = true;
  };
  // The next message; none when the socket closed (then `close_code`/`close_reason` say how).
  std::optional<Message> read() {
    // Blocks until a whole message or an end arrives, with no time limit of its own. The 504 test
    // depends on that to sit out the worker's 30 seconds.
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // Beast fills reason() from the close frame it received. If the connection ended without
      // one, the code is 0 and the reason is empty.
      close_code = ws_.reason().code;
      close_reason = std::string(ws_.reason().reason.c_str());
      return std::nullopt;
    }
    return Message{beast::buffers_to_string(buf.data()), ws_.got_text()};
  }
  void send(std::string_view data, bool text = true) {
    // The flag applies to the message written next, so it is set before every write and a binary
    // message cannot change the kind of the one after it.
    ws_.text(text);
    ws_.write(boost::asio::buffer(data));
  }
  void close(int code = 1000) {
    // The error is dropped on purpose of the test: what matters is what the other end then sees,
    // which the tests check there.
    beast::error_code ec;
    ws_.close(websocket::close_code(code), ec);
  }
  // Reads on after our close until the other side's close arrives.
  void drain() {
    beast::flat_buffer buf;
    beast::error_code ec;
    while (!ec) ws_.read(buf, ec);
  }
  // Both fields are filled by a read() that returns none, so a test has to read to the end before
  // checking them. drain() leaves them alone.
  int close_code = 0;
  std::string close_reason;

 private:
  // Must stay declared before ws_, which is constructed on it and has to be destroyed first.
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// The desktop's side of the agent connection.
class Agent {
 public:
  // The key goes into the query as it is, without escaping. A refused key does not throw; open()
  // then returns false.
  explicit Agent(int port, const std::string& key = kKey) : socket_(port, "/agent?key=" + key) {}
  bool open() const { return socket_.open; }
  // The next frame as JSON; null when the socket closed.
  Json frame() {
    auto m = socket_.read();
    // A close gives null while an unreadable message gives a JSON string with its text, so the two
    // stay distinct and the text shows up in a failed comparison.
    if (!m) return nullptr;
    auto j = json::parse(m->data);
    return j ? *j : Json("unreadable: " + m->data);
  }
  // Sends the frame as a text message. Tests that need raw or binary messages go through socket()
  // instead.
  void send(const Json& frame) { socket_.send(json::dump(frame)); }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

std::string to_b64(std::string_view bytes) { return ids::base64_encode(bytes); }
// Expects a JSON string and throws on any other type. Bad base64 turns into a marker text, so the
// comparison fails with a readable value.
std::string from_b64(const Json& v) {
  auto r = ids::base64_decode(v.get<std::string>());
  return r ? *r : std::string("<bad base64>");
}

// gtest builds a new fixture for each test, and with it a new worker: no agent is connected at the
// start and stream ids begin at 1, which the literal ids in the tests depend on.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a worker that did not
    // start.
    if (!workerd_.ok()) GTEST_FAIL() << workerd_.error();
  }
  void TearDown() override {
    // Printed after a failure only, to show the worker's side of what went wrong.
    if (HasFailure()) std::cerr << "workerd's log:\n" << workerd_.log();
  }
  int port() const { return workerd_.http_port(); }
  Workerd workerd_;
};

TEST_F(Worker, AnswersWithoutADesktop) {
  // The key is judged before the kind of request: a plain GET with the right key gets 426, and one
  // with a wrong key gets 403. Other paths need no key and report that no desktop is there.
  struct Case {
    std::string target;
    Fields headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/agent", {}, 403, "forbidden"},
      {"/agent?key=wrong", {}, 403, "forbidden"},
      {"/agent?key=relay-test", {}, 403, "forbidden"},               // a prefix of the key
      {"/agent?key=relay-test-key-and-more", {}, 403, "forbidden"},  // the key and more
      {"/agent?key=relay-test-key", {}, 426, "expected a websocket"},
      {"/", {}, 503, kNotConnected},
      {"/file?path=x", {}, 503, kNotConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = phone_http(port(), "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 503) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
}

// Not a Worker fixture test, because it needs a worker started without a key. Both the agent path
// and an ordinary path give 500, so the configuration is checked before the 403 and 503 answers.
TEST(WorkerWithoutKey, RefusesEveryRequest) {
  Workerd workerd(WorkerdOptions{.relay_key = std::nullopt});
  ASSERT_TRUE(workerd.ok()) << workerd.error();
  for (const char* target : {"/", "/agent?key="}) {
    auto r = phone_http(workerd.http_port(), "GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "relay key is not configured");
  }
}

// The same worker behind workerd's https socket, with a certificate of the test's own CA.
TEST(WorkerOverTls, AnswersOnTheHttpsSocketToAClientTrustingTheCa) {
  quilm::testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  Workerd workerd(WorkerdOptions{.tls = ca.files("server")});
  ASSERT_TRUE(workerd.ok()) << workerd.error();
  // This client is given the test's CA, so the handshake succeeds and the 503 proves that the
  // request reached the worker's own code.
  quilm::http::Client trusting(quilm::http::ClientOptions{.ca_file = ca.ca()});
  auto r = trusting.get(workerd.https_base() + "/");
  ASSERT_TRUE(r) << r.error() << workerd.log();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, kNotConnected);
  // The system's certificate store does not hold the test's CA, so this request has to fail. That
  // shows the success above came from the given CA and not from skipped verification.
  quilm::http::Client system_store;
  EXPECT_FALSE(system_store.get(workerd.https_base() + "/"));
  // Turning on TLS adds a socket: the plain HTTP one goes on answering.
  EXPECT_EQ(phone_http(workerd.http_port(), "GET", "/").status, 503);
}

TEST_F(Worker, HttpStreamCarriesTheRequestAndStreamsTheAnswer) {
  // The agent has to be connected before the phone asks, or the phone would get 503 at once and no
  // frame would come.
  Agent agent(port());
  ASSERT_TRUE(agent.open());

  // phone_http returns when the answer is complete, and the answer is made of frames this thread
  // sends further down. Calling it directly would block the test for good.
  auto phone = std::async(std::launch::async, [&] {
    return phone_http(port(), "POST", "/api/x?a=1&b=%20",
                      {{"X-Custom", "yes"}, {"CF-Ray", "r"}, {"Connection", "keep-alive"}}, "hello body");
  });
  Json open = agent.frame();
  ASSERT_EQ(open["t"], "open") << open.dump();
  // The first stream of a new worker. The GET further down gets id 2, since one counter serves all
  // streams.
  EXPECT_EQ(open["id"], 1);
  EXPECT_EQ(open["method"], "POST");
  EXPECT_EQ(open["path"], "/api/x?a=1&b=%20");
  // For plain HTTP the `ws` member may be absent or false; both pass.
  EXPECT_FALSE(open.contains("ws") && open["ws"] == true);
  // Sent as "X-Custom": header names arrive in lower case.
  EXPECT_EQ(open["headers"]["x-custom"], "yes");
  // Headers that belong to the phone's own connection or to the platform in front of the worker
  // are not passed on. phone_http sends host itself, and this request adds cf-ray and connection.
  for (const char* dropped : {"host", "cf-ray", "connection", "upgrade", "cf-connecting-ip"})
    EXPECT_FALSE(open["headers"].contains(dropped)) << dropped;
  Json body = agent.frame();
  ASSERT_EQ(body["t"], "body");
  EXPECT_EQ(body["id"], 1);
  EXPECT_EQ(from_b64(body["b64"]), "hello body");
  // Compared as a whole, so the end frame may carry nothing besides its type and id.
  EXPECT_EQ(agent.frame(), Json::parse(R"({"t":"end","id":1})"));

  agent.send(
      {{"t", "head"}, {"id", 1}, {"status", 201}, {"headers", {{"x-answer", "42"}, {"set-cookie", "a=b"}}}});
  agent.send({{"t", "data"}, {"id", 1}, {"b64", to_b64("part one, ")}, {"text", nullptr}});
  agent.send({{"t", "data"}, {"id", 1}, {"b64", to_b64("part two")}, {"text", nullptr}});
  // No stream has id 99, so the frame has to vanish without disturbing stream 1, whose body is
  // checked for exact text below.
  agent.send({{"t", "data"}, {"id", 99}, {"b64", to_b64("for nobody")}, {"text", nullptr}});
  agent.send({{"t", "close"}, {"id", 1}});
  auto r = phone.get();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers["x-answer"], "42");
  EXPECT_EQ(r.headers["set-cookie"], "a=b");
  EXPECT_EQ(r.body, "part one, part two");
  // The close frame ends the body in the regular way, so the phone does not see it as cut off.
  EXPECT_TRUE(r.complete);

  // Without a body: open, then end at once.
  auto get = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/plain"); });
  open = agent.frame();
  EXPECT_EQ(open["id"], 2);
  EXPECT_EQ(open["path"], "/plain");
  EXPECT_EQ(agent.frame(), Json::parse(R"({"t":"end","id":2})"));
  // A 304 carries no body, so head and close are the whole answer.
  agent.send({{"t", "head"}, {"id", 2}, {"status", 304}, {"headers", Json::object()}});
  agent.send({{"t", "close"}, {"id", 2}});
  EXPECT_EQ(get.get().status, 304);
}

TEST_F(Worker, ErrorBeforeTheHeadIs502AndAfterItEndsTheBody) {
  Agent agent(port());
  ASSERT_TRUE(agent.open());
  auto first = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/a"); });
  EXPECT_EQ(agent.frame()["t"], "open");
  EXPECT_EQ(agent.frame()["t"], "end");
  // No head has gone out yet, so the worker can still choose the status. The message stays out of
  // the answer: the phone gets 502 with an empty body.
  agent.send({{"t", "error"}, {"id", 1}, {"message", "本机请求失败：x"}});
  auto r = first.get();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");

  auto second = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/b"); });
  EXPECT_EQ(agent.frame()["t"], "open");
  EXPECT_EQ(agent.frame()["t"], "end");
  agent.send({{"t", "head"}, {"id", 2}, {"status", 200}, {"headers", Json::object()}});
  agent.send({{"t", "data"}, {"id", 2}, {"b64", to_b64("so far")}, {"text", nullptr}});
  // The phone already has status 200, which cannot be taken back. The error can only end the body
  // after what was delivered.
  agent.send({{"t", "error"}, {"id", 2}, {"message", "读取响应失败：cut"}});
  r = second.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "so far");

  // A head no response can carry (status 0) ends the stream with 502 instead of an exception in
  // the worker, and the desktop hears close.
  auto third = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/c"); });
  EXPECT_EQ(agent.frame()["t"], "open");
  EXPECT_EQ(agent.frame()["t"], "end");
  agent.send({{"t", "head"}, {"id", 3}, {"status", 0}, {"headers", Json::object()}});
  // Here the worker gives up the stream by itself, so it tells the desktop. After the two error
  // frames above, the next frame read was the following request's open, so no close is sent for
  // those.
  EXPECT_EQ(agent.frame(), Json::parse(R"({"t":"close","id":3})"));
  EXPECT_EQ(third.get().status, 502);
}

TEST_F(Worker, SocketStreamsCarryMessagesBothWays) {
  Agent agent(port());
  ASSERT_TRUE(agent.open());
  // No second thread is needed: the worker accepts the phone's upgrade without waiting for the
  // desktop, so the constructor returns before any frame is read.
  Socket phone(port(), "/ws?x=1", {{"Origin", "https://phone.example"}, {"X-Extra", "1"}});
  ASSERT_TRUE(phone.open);
  Json open = agent.frame();
  ASSERT_EQ(open["t"], "open") << open.dump();
  EXPECT_EQ(open["id"], 1);
  EXPECT_EQ(open["ws"], true);
  EXPECT_FALSE(open.contains("method"));
  EXPECT_EQ(open["path"], "/ws?x=1");
  EXPECT_EQ(open["headers"]["x-extra"], "1");
  EXPECT_EQ(open["headers"]["origin"], "https://phone.example");
  // These describe the handshake between phone and worker, which ends there. Origin and the
  // phone's own extra header do go through.
  for (const char* dropped : {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                              "sec-websocket-extensions"})
    EXPECT_FALSE(open["headers"].contains(dropped)) << dropped;

  phone.send("hé text");
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end. It also shows that bytes that are not valid UTF-8 survive.
  phone.send(std::string("\x00\xff\x01", 3), false);
  Json text = agent.frame();
  EXPECT_EQ(text["t"], "data");
  EXPECT_EQ(text["text"], true);
  EXPECT_EQ(from_b64(text["b64"]), "hé text");
  Json binary = agent.frame();
  EXPECT_EQ(binary["text"], false);
  EXPECT_EQ(from_b64(binary["b64"]), std::string("\x00\xff\x01", 3));

  // Three forms of the flag: true gives a text message, an absent flag gives text as well, and
  // false gives binary. The reads below expect them in the order sent.
  agent.send({{"t", "data"}, {"id", 1}, {"b64", to_b64("as text")}, {"text", true}});
  agent.send({{"t", "data"}, {"id", 1}, {"b64", to_b64("no flag")}});
  agent.send({{"t", "data"}, {"id", 1}, {"b64", to_b64(std::string("\x02\x00", 2))}, {"text", false}});
  agent.send({{"t", "head"}, {"id", 1}, {"status", 200}});  // ignored on a socket
  auto m = phone.read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "as text");
  m = phone.read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "no flag");
  m = phone.read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, std::string("\x02\x00", 2));

  // The desktop closes: the phone's socket ends with 1012.
  agent.send({{"t", "close"}, {"id", 1}});
  // The read has to come first, since it is what fills close_code and close_reason.
  EXPECT_FALSE(phone.read());
  EXPECT_EQ(phone.close_code, 1012);
  EXPECT_EQ(phone.close_reason, "relay stream closed");

  // The phone closes: the desktop hears close for that id (and the ids go on: 2).
  Socket second(port(), "/ws");
  ASSERT_TRUE(second.open);
  EXPECT_EQ(agent.frame()["id"], 2);
  // Closing from the phone's side sends one close frame to the desktop, with the id of that stream
  // alone.
  second.close();
  EXPECT_EQ(agent.frame(), Json::parse(R"({"t":"close","id":2})"));
}

TEST_F(Worker, ANewAgentReplacesTheOldAndIdsGoOn) {
  // Held by pointer so that the old connection can be destroyed in the middle of the test.
  auto first = std::make_unique<Agent>(port());
  ASSERT_TRUE(first->open());
  auto one = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/one"); });
  EXPECT_EQ(first->frame()["id"], 1);
  EXPECT_EQ(first->frame()["t"], "end");

  Agent second(port());
  ASSERT_TRUE(second.open());
  // The null frame means the socket closed; reading it also fills the code and reason checked
  // next.
  EXPECT_TRUE(first->frame().is_null());
  EXPECT_EQ(first->socket().close_code, 1012);
  EXPECT_EQ(first->socket().close_reason, "replaced by a new agent connection");
  // Streams of the replaced agent are not ended by the replacement; the old socket's late close
  // leaves the new agent in place.
  first.reset();

  Socket phone(port(), "/ws");
  ASSERT_TRUE(phone.open);
  // The counter belongs to the worker and not to the connection: the first agent saw id 1, so its
  // successor starts at 2.
  EXPECT_EQ(second.frame()["id"], 2);
  auto three = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/three"); });
  Json open = second.frame();
  EXPECT_EQ(open["id"], 3);
  EXPECT_EQ(second.frame()["t"], "end");
  second.send({{"t", "head"}, {"id", 3}, {"status", 200}, {"headers", Json::object()}});
  second.send({{"t", "close"}, {"id", 3}});
  EXPECT_EQ(three.get().status, 200);
  // Stream 1 was opened towards the first agent, yet the second can answer it, because the worker
  // finds streams by id alone.
  second.send({{"t", "head"}, {"id", 1}, {"status", 200}, {"headers", Json::object()}});
  second.send({{"t", "close"}, {"id", 1}});
  EXPECT_EQ(one.get().status, 200);

  // The desktop goes away: every stream ends as if it had received close.
  auto pending = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/pending"); });
  EXPECT_EQ(second.frame()["id"], 4);
  EXPECT_EQ(second.frame()["t"], "end");
  // drain() reads until the connection has ended, so the worker has taken part in the close before
  // the results are checked.
  second.socket().close();
  second.socket().drain();
  auto r = pending.get();
  // No head was sent for this stream, so the phone gets the same 502 as for an error before the
  // head.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  // The phone's socket has been open since before the third request, and it ends together with the
  // pending HTTP stream.
  EXPECT_FALSE(phone.read());
  EXPECT_EQ(phone.close_code, 1012);
  EXPECT_EQ(phone_http(port(), "GET", "/").status, 503);

  // A reconnect keeps counting.
  Agent third(port());
  ASSERT_TRUE(third.open());
  auto later = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/later"); });
  // Ids 1 to 4 went to /one, the socket, /three and /pending. The request answered with 503 while
  // no desktop was there used none, so /later gets 5.
  EXPECT_EQ(third.frame()["id"], 5);
  EXPECT_EQ(third.frame()["t"], "end");
  third.send({{"t", "head"}, {"id", 5}, {"status", 204}, {"headers", Json::object()}});
  third.send({{"t", "close"}, {"id", 5}});
  EXPECT_EQ(later.get().status, 204);
}

TEST_F(Worker, FramesThatDoNotParseAreDropped) {
  Agent agent(port());
  ASSERT_TRUE(agent.open());
  auto phone = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/x"); });
  EXPECT_EQ(agent.frame()["t"], "open");
  EXPECT_EQ(agent.frame()["t"], "end");
  // None of these three may end the stream or the agent connection. If the string "1" were taken
  // for the number 1, the phone would see status 500 and not the 202 checked at the end.
  agent.socket().send("not json");
  agent.socket().send("[1,2]");
  agent.socket().send(R"({"t":"head","id":"1","status":500})");  // a string id names no stream
  // A binary message is read as UTF-8 text.
  agent.socket().send(
      json::dump(Json{{"t", "head"}, {"id", 1}, {"status", 202}, {"headers", Json::object()}}), false);
  agent.send({{"t", "close"}, {"id", 1}});
  EXPECT_EQ(phone.get().status, 202);
}

// Waits out the worker's own 30-second limit for the desktop's head (the worker's clock is not
// ours to drive).
TEST_F(Worker, HeadThatNeverComesIs504AndTheDesktopHearsClose) {
  Agent agent(port());
  ASSERT_TRUE(agent.open());
  auto phone = std::async(std::launch::async, [&] { return phone_http(port(), "GET", "/slow"); });
  EXPECT_EQ(agent.frame()["t"], "open");
  EXPECT_EQ(agent.frame()["t"], "end");
  // This read blocks until the worker's time limit runs out. The desktop is told to close, so it
  // can drop work nobody waits for.
  EXPECT_EQ(agent.frame(), Json::parse(R"({"t":"close","id":1})"));
  auto r = phone.get();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  // A head after the time limit finds no stream.
  agent.send({{"t", "head"}, {"id", 1}, {"status", 200}, {"headers", Json::object()}});
  // A request that needs no answer from the desktop shows that the worker still runs after the
  // late head.
  EXPECT_EQ(phone_http(port(), "GET", "/agent?key=relay-test-key").status, 426);
}

}  // namespace
}  // namespace quilm::relay
