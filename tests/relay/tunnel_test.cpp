// The stream tasks against scripted local servers: what the server saw and what the service got.
#include <gtest/gtest.h>

#include <exception>
#include <future>

#include "core/ids.h"
#include "core/text.h"
#include "relay/queue.h"
#include "relay/stream.h"
#include "relay/support.h"
#include "support/agent_server.h"
#include "support/loopback_http.h"

namespace quilm::relay::testing {
namespace {

// The frames a stream task put on its outgoing queue, read as they come.
class Outgoing {
 public:
  Outgoing() {
    auto [tx, rx] = make_queue<OutgoingMessage>(kOutgoingQueue);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  // Moves the only sender out. The queue then closes when the stream task lets go of it, which is
  // how next() and rest() learn of the end; read before this call, they would wait for good, since
  // tx_ still holds the queue open.
  Sender<OutgoingMessage> take_sender() { return std::move(tx_); }
  // The next frame; null once the task has ended and every frame was read.
  Json next() {
    auto m = runtime::block_on(rx_.pop());
    if (!m) return Json();
    // std::get throws if the message holds something other than a string, so reading a frame also
    // checks that it was queued as text.
    return Json::parse(std::get<std::string>(m->message));
  }
  std::vector<Json> rest() {
    std::vector<Json> out;
    for (Json f = next(); !f.is_null(); f = next()) out.push_back(std::move(f));
    return out;
  }

 private:
  Sender<OutgoingMessage> tx_;
  Receiver<OutgoingMessage> rx_;
};

// Runs one HTTP stream with id 1 to its end. rest() blocks until the task has dropped its sender,
// so no frame can come after the returned ones.
std::vector<Json> run_http(PendingRequest request, int port) {
  Outgoing out;
  runtime::spawn(tunnel_http_stream(1, std::move(request), static_cast<uint16_t>(port), out.take_sender()));
  return out.rest();
}

Json error_frame(const std::string& message) { return Json{{"t", "error"}, {"id", 1}, {"message", message}}; }

// Counts the head's lines of that header name (ASCII case ignored).
int header_lines(const std::string& head, std::string_view name) {
  // `name` must be given in lower case, as only the line's side is lowered. A repeated header
  // counts once for each line.
  int n = 0;
  for (std::string_view rest = head; !rest.empty();) {
    const size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    // The length check comes first, because line[name.size()] would otherwise read past the end.
    // The colon must follow the name at once, so a longer name with the same beginning does not
    // match.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        text::ascii_lower(line.substr(0, name.size())) == name)
      ++n;
    // Without this stop, npos + 2 would wrap round to 1 and the last line would be scanned again
    // from its second character.
    if (eol == std::string_view::npos) break;
    rest = rest.substr(eol + 2);
  }
  return n;
}

class TunnelHttp : public ::testing::Test {
 protected:
  // The target picks the canned answer. A path not named here gets 200 with its own request body
  // back, which the method, header and large body tests build on.
  LoopbackHttp local_{[](const SeenRequest& q, LoopbackHttp::Reply& r) {
    if (q.target == "/cookies") {
      r.respond(200, "ok",
                {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Name", "caf\xc3\xa9"}, {"X-Tab", "a\tb"}});
    } else if (q.target == "/chunked") {
      r.send(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    } else if (q.target == "/redirect") {
      r.respond(302, "", {{"Location", "/elsewhere"}});
    } else if (q.target == "/gzip") {
      // The length is given because the text holds NUL bytes: 7 escaped bytes and 6 letters make
      // 13. The literal is split because `\x00b` would be read as a single hex escape.
      r.respond(200,
                std::string("\x1f\x8b\x08\x00\x00\xff\x00"
                            "binary",
                            13),
                {{"Content-Encoding", "gzip"}});
    } else if (q.target == "/cut") {
      // Declares ten bytes and sends three, so the client sees the body break off.
      r.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    } else {
      r.respond(200, q.body);
    }
  }};
};

TEST_F(TunnelHttp, PathsThatAreNotVisibleAsciiAreRefusedBeforeAnyRequest) {
  // An empty path, no leading slash, a space, a line break that would add a header, a control
  // character and a letter outside ASCII.
  for (std::string path : {"", "a", "/a b", "/a\r\nHost: x", "/\x7f", "/\xc3\xa9"}) {
    auto frames = run_http(PendingRequest{"GET", path, {}, {}}, local_.port());
    ASSERT_EQ(frames.size(), 1u) << path;
    EXPECT_EQ(frames[0], error_frame("请求路径无效：" + path));
  }
  EXPECT_TRUE(local_.requests().empty());
}

TEST_F(TunnelHttp, MethodTokens) {
  // A valid token is passed on as written, even in lower case. An empty one, or one with a space
  // in it, becomes GET and does not fail the stream.
  const std::pair<std::string, std::string> cases[] = {
      {"get", "get"}, {"", "GET"}, {"G ET", "GET"}, {"PATCH", "PATCH"}, {"POST", "POST"}};
  for (const auto& [given, sent] : cases) {
    auto frames = run_http(PendingRequest{given, "/m", {}, {}}, local_.port());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["t"], "close") << given;
    EXPECT_EQ(local_.requests().back().method, sent) << given;
  }
}

TEST_F(TunnelHttp, ThePhonesHeadersLoseTheDroppedNamesAndGainTheRelayMark) {
  // The header map keeps these spellings apart, so the filter has to ignore case. One that
  // compared exactly would leave the phone's line beside the relay's, and header_lines would count
  // 2.
  for (std::string via : {"X-Quilm-Via", "x-quilm-via", "X-QUILM-VIA"}) {
    std::map<std::string, std::string> headers{{via, "phone"},
                                               {"Host", "phone.example"},
                                               {"Content-Length", "999"},
                                               {"Transfer-Encoding", "chunked"},
                                               {"Accept-Encoding", "gzip"},
                                               {"Connection", "keep-alive"},
                                               {"X-Kept", "1"},
                                               {"Cookie", "quilm_device=d"}};
    auto frames = run_http(PendingRequest{"POST", "/h?q=1", headers, "abc"}, local_.port());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["t"], "close");
    const SeenRequest q = local_.requests().back();
    EXPECT_EQ(q.target, "/h?q=1");
    EXPECT_EQ(header_lines(q.head, "x-quilm-via"), 1) << q.head;
    EXPECT_EQ(q.header("x-quilm-via"), "relay");
    // Host and Content-Length are made anew for the local request: the address dialled and the 3
    // bytes of `abc`, not the phone's host and its 999.
    EXPECT_EQ(q.header("host"), fmt::format("127.0.0.1:{}", local_.port()));
    EXPECT_EQ(q.header("content-length"), "3");
    EXPECT_FALSE(q.has_header("accept-encoding"));
    EXPECT_FALSE(q.has_header("transfer-encoding"));
    EXPECT_EQ(q.header("x-kept"), "1");
    EXPECT_EQ(q.header("cookie"), "quilm_device=d");
    EXPECT_EQ(q.body, "abc");
  }
}

// A request body far larger than the kernel takes in one write (the rest goes out as room comes),
// echoed back in many pieces: both ways byte for byte.
TEST_F(TunnelHttp, ALargeBodyGoesOutWholeAndComesBackInPieces) {
  std::string body(16u << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so neighbouring pieces of a power-of-two size
  // never hold the same bytes and a swap of the two would show. Byte 1 is 7, and byte 36 is 252 %
  // 251 = 1.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  auto frames = run_http(PendingRequest{"PUT", "/echo", {}, body}, local_.port());
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front()["t"], "head");
  EXPECT_EQ(frames.back()["t"], "close");
  std::string back;
  size_t pieces = 0;
  for (const auto& f : frames) {
    if (f["t"] != "data") continue;
    back += decode_b64(f["b64"].get<std::string>());
    ++pieces;
  }
  ASSERT_EQ(local_.requests().size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of bytes.
  EXPECT_TRUE(local_.requests().back().body == body);
  EXPECT_TRUE(back == body);
  // Holds as long as no data frame carries more than kBodyPiece bytes; smaller pieces only raise
  // the count.
  EXPECT_GE(pieces, body.size() / kBodyPiece);
}

TEST_F(TunnelHttp, AHeaderThatCouldSmuggleARequestFailsBeforeConnecting) {
  // A line break in the value, a bare line feed in it, a space in the name and a line break in the
  // name. One such header fails the whole HTTP request, whereas a socket stream leaves a bad
  // header out and goes on.
  const std::pair<std::string, std::string> cases[] = {
      {"X-Bad", "a\r\nX-Injected: 1"}, {"X-Bad", "a\nb"}, {"X Bad", "v"}, {"X-Bad\r\nX-Injected", "1"}};
  for (const auto& [name, value] : cases) {
    auto frames = run_http(PendingRequest{"GET", "/", {{name, value}}, {}}, local_.port());
    ASSERT_EQ(frames.size(), 1u) << name;
    // The message repeats the header's name and leaves its value out.
    EXPECT_EQ(frames[0], error_frame("本机请求失败：invalid header " + name));
  }
  EXPECT_TRUE(local_.requests().empty());
  // A tab is allowed in a value.
  auto frames = run_http(PendingRequest{"GET", "/", {{"X-Tab", "a\tb"}}, {}}, local_.port());
  EXPECT_EQ(frames.back()["t"], "close");
}

TEST_F(TunnelHttp, ResponsesAsTheServiceGetsThem) {
  struct Result {
    int status = 0;
    Json headers;
    std::string body;
    std::string end;  // "close" or the error message
  };
  // Folds the frames of one GET into a Result. `end` stays empty if neither close nor an error
  // came, so comparing it also proves that the stream was finished properly.
  auto get = [&](const std::string& path) {
    Result r;
    for (const Json& f : run_http(PendingRequest{"GET", path, {}, {}}, local_.port())) {
      if (f["t"] == "head") {
        r.status = f["status"];
        r.headers = f["headers"];
      } else if (f["t"] == "data") {
        // An HTTP body piece has null here, where a socket message has true or false.
        EXPECT_TRUE(f["text"].is_null());
        r.body += decode_b64(f["b64"].get<std::string>());
      } else if (f["t"] == "close") {
        r.end = "close";
      } else {
        r.end = f["message"];
      }
    }
    return r;
  };
  auto cookies = get("/cookies");
  EXPECT_EQ(cookies.status, 200);
  // The head carries its headers as a JSON object with one value for each name, so of the two
  // Set-Cookie lines the later one is left.
  EXPECT_EQ(cookies.headers["set-cookie"], "b=2");
  EXPECT_FALSE(cookies.headers.contains("content-length"));
  EXPECT_FALSE(cookies.headers.contains("x-name")) << "not ASCII";
  EXPECT_EQ(cookies.headers["x-tab"], "a\tb");
  EXPECT_EQ(cookies.body, "ok");

  auto chunked = get("/chunked");
  // The body arrives with its chunk framing taken off, so the header that announced the framing
  // must go as well.
  EXPECT_FALSE(chunked.headers.contains("transfer-encoding"));
  EXPECT_EQ(chunked.body, "abc");
  EXPECT_EQ(chunked.end, "close");

  auto redirect = get("/redirect");
  // The redirect is handed on as it is. Had it been followed here, `/elsewhere` would have reached
  // the echo branch and given 200.
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers["location"], "/elsewhere");
  EXPECT_EQ(redirect.end, "close");

  auto gzip = get("/gzip");
  // The body stays compressed, so the header that says so has to stay with it; otherwise the
  // receiver could not tell how to read the bytes.
  EXPECT_EQ(gzip.headers["content-encoding"], "gzip");
  EXPECT_EQ(gzip.body, std::string("\x1f\x8b\x08\x00\x00\xff\x00"
                                   "binary",
                                   13))
      << "passed on as sent";
  EXPECT_FALSE(local_.requests().back().has_header("accept-encoding"));

  // The head and the first three bytes have gone out before the break shows, so the failure comes
  // after them, as an error in place of close.
  auto cut = get("/cut");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "abc");
  EXPECT_TRUE(cut.end.starts_with("读取响应失败：")) << cut.end;
}

TEST(TunnelHttpRefused, NoListenerFailsTheRequest) {
  auto frames = run_http(PendingRequest{"GET", "/", {}, {}}, closed_port());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["t"], "error");
  EXPECT_TRUE(frames[0]["message"].get<std::string>().starts_with("本机请求失败：")) << frames[0].dump();
}

// A socket stream against a scripted local WebSocket server.
class TunnelSocket : public ::testing::Test {
 protected:
  // Starts the stream with the default queue bounds; only the local message limit can be set.
  // items_ keeps the phone's end of the queue, so a test ends the stream from that side by
  // resetting it.
  void start(std::string path, std::map<std::string, std::string> headers = {},
             std::size_t local_message_max = RelayLimits{}.local_message) {
    // The last argument gives an item's weight towards socket_bytes, which is its payload size.
    auto [tx, rx] = make_queue<SocketItem>(RelayLimits{}.socket_items, RelayLimits{}.socket_bytes,
                                           [](const SocketItem& i) { return i.bytes.size(); });
    items_ = std::move(tx);
    task_ = runtime::spawn(record_end(
        tunnel_socket_stream(1, std::move(path), std::move(headers), static_cast<uint16_t>(local_.port()),
                             out_.take_sender(), std::move(rx), local_message_max),
        ended_));
  }
  // Runs `task`, then says what it ended with: null, or the error it unwound with.
  static runtime::Task<void> record_end(runtime::Task<void> task,
                                        std::shared_ptr<std::promise<std::exception_ptr>> ended) {
    try {
      co_await std::move(task);
    } catch (...) {
      // Recorded before the rethrow, so the spawned task still ends with the same error as it
      // would without this wrapper.
      ended->set_value(std::current_exception());
      throw;
    }
    ended->set_value(nullptr);
  }
  // Whether the task unwound as an abort does (which the runtime does not log).
  bool ended_as_aborted() {
    // A promise hands out its future once and a second get_future() throws, so a test can ask this
    // only once.
    auto ended = ended_->get_future();
    if (ended.wait_for(60s) != std::future_status::ready) return false;
    try {
      // A null pointer means a plain end and falls through to false, as an error of another kind
      // does.
      if (auto e = ended.get()) std::rethrow_exception(e);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }
  void push(std::string bytes, bool text) {
    // A failed ASSERT_EQ returns from push() only; the calling test goes on.
    ASSERT_EQ(items_.try_push(SocketItem{std::move(bytes), text}), Push::queued);
  }

  AgentServer local_;
  Outgoing out_;
  Sender<SocketItem> items_;
  runtime::TaskHandle task_;
  // Shared with the coroutine, so the promise is still there if the task ends after the fixture
  // has gone.
  std::shared_ptr<std::promise<std::exception_ptr>> ended_ =
      std::make_shared<std::promise<std::exception_ptr>>();
};

TEST_F(TunnelSocket, HandshakeHeadersAndMessagesBothWays) {
  // Three things happen to these headers: some are dropped, the key and the relay mark get the
  // relay's own values, and the rest pass. The malformed X-Bad is dropped without failing the
  // handshake.
  start("/ws?x=1", {{"Origin", "https://phone.example"},
                    {"Sec-WebSocket-Protocol", "p"},
                    {"sec-websocket-key", "phone"},
                    {"X-Quilm-Via", "phone"},
                    {"X-Kept", "1"},
                    {"X-Bad", "a\r\nb"}});
  auto local = local_.next_connection();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->target, "/ws?x=1");
  int via = 0;
  for (const auto& [k, v] : local->headers) {
    const std::string name = text::ascii_lower(k);
    EXPECT_NE(name, "origin");
    EXPECT_NE(name, "sec-websocket-protocol");
    EXPECT_NE(name, "x-bad");
    // A WebSocket handshake needs this header, so it is present, but with a key made for this
    // connection.
    if (name == "sec-websocket-key") {
      EXPECT_NE(v, "phone");
    }
    if (name == "x-quilm-via") {
      ++via;
      EXPECT_EQ(v, "relay");
    }
  }
  EXPECT_EQ(via, 1);

  // A text message must be valid UTF-8, which 0xff is not, so it arrives as U+FFFD (ef bf bd). The
  // binary message after it keeps its bytes, and its length is spelled out because of the NUL.
  push("\xff ok", true);
  EXPECT_EQ(local->next(), "\xef\xbf\xbd ok");
  EXPECT_FALSE(local->last_binary);
  push(std::string("\x00\x01", 2), false);
  EXPECT_EQ(local->next(), std::string("\x00\x01", 2));
  EXPECT_TRUE(local->last_binary);

  ASSERT_TRUE(local->send("hi"));
  EXPECT_EQ(out_.next(), (Json{{"t", "data"}, {"id", 1}, {"b64", "aGk="}, {"text", true}}));
  ASSERT_TRUE(local->send(std::string("\x02", 1), true));
  EXPECT_EQ(out_.next(), (Json{{"t", "data"}, {"id", 1}, {"b64", "Ag=="}, {"text", false}}));

  // The phone's side went (its queue dropped): a close message, then close.
  items_.reset();
  EXPECT_TRUE(local->wait_ended());
  EXPECT_EQ(out_.rest(), (std::vector<Json>{Json{{"t", "close"}, {"id", 1}}}));
}

TEST_F(TunnelSocket, ALocalCloseEndsTheStreamWithClose) {
  start("/ws");
  auto local = local_.next_connection();
  ASSERT_TRUE(local);
  // The local server ending the socket in the regular way is no failure: the service gets a lone
  // close and no error frame.
  local->close();
  EXPECT_EQ(out_.rest(), (std::vector<Json>{Json{{"t", "close"}, {"id", 1}}}));
}

TEST_F(TunnelSocket, ALocalMessagePastItsLimitEndsTheStream) {
  // The limit itself is still allowed: `four` has 4 bytes and passes, `fives` has 5 and ends the
  // stream.
  start("/ws", {}, 4);
  auto local = local_.next_connection();
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->send("four"));
  EXPECT_EQ(out_.next(), (Json{{"t", "data"}, {"id", 1}, {"b64", "Zm91cg=="}, {"text", true}}));
  ASSERT_TRUE(local->send("fives", true));
  EXPECT_EQ(out_.rest(), (std::vector<Json>{Json{{"t", "close"}, {"id", 1}}})) << "nothing of the message";
  EXPECT_TRUE(local->wait_ended());
}

TEST_F(TunnelSocket, ACancelledStreamSendsNothing) {
  start("/ws");
  auto local = local_.next_connection();
  ASSERT_TRUE(local);
  // A message each way first: both halves then wait, and the abort reaches both.
  push("to local", true);
  EXPECT_EQ(local->next(), "to local");
  ASSERT_TRUE(local->send("to phone"));
  EXPECT_EQ(out_.next()["t"], "data");
  // After this the outgoing queue must close without another frame, not even a close. rest()
  // returns only once the aborted task has let go of its sender.
  task_.abort();
  EXPECT_TRUE(local->wait_ended());
  EXPECT_TRUE(out_.rest().empty());
  EXPECT_TRUE(ended_as_aborted()) << "both halves were aborted: the task ends with the abort";
}

TEST(TunnelSocketRefused, BadPathsAndRefusedConnects) {
  for (std::string path : {"", "ws", "/a b", "/a\r\nX: 1"}) {
    Outgoing out;
    // tx stays in scope until the frames are read, so the stream ends because of the path and not
    // because its item queue closed.
    auto [tx, rx] = make_queue<SocketItem>(RelayLimits{}.socket_items);
    runtime::spawn(tunnel_socket_stream(1, path, {}, 1, out.take_sender(), std::move(rx)));
    EXPECT_EQ(out.rest(), (std::vector<Json>{error_frame("socket path is invalid")})) << path;
  }
  Outgoing out;
  auto [tx, rx] = make_queue<SocketItem>(RelayLimits{}.socket_items);
  // The path is valid this time, so the stream gets as far as connecting and the refusal is what
  // ends it.
  runtime::spawn(tunnel_socket_stream(1, "/ws", {}, closed_port(), out.take_sender(), std::move(rx)));
  auto frames = out.rest();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0]["message"].get<std::string>().starts_with("本机 socket 连接失败："))
      << frames[0].dump();
}

}  // namespace
}  // namespace quilm::relay::testing
