// The IPC socket: framing, answers, events, the socket file and who may connect.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "platform/host/ipc_client.h"
#include "platform/host/ipc_server.h"
#include "platform/host/single_instance.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::host {
namespace {
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// `text` itself, or the list of `times` copies of it.
std::string repeated(const std::string& text, int times) {
  if (times == 0) return text;
  std::string out = "[";
  for (int i = 0; i < times; ++i) (out += i ? "," : "") += text;
  return out + "]";
}

struct Server {
  testing::TempDir dir;
  IpcServer server;
  std::mutex mu;
  std::vector<Invocation> calls;
  std::vector<Reply> held;  // replies a test answers later

  std::filesystem::path path() const { return dir / "ipc.sock"; }

  // "echo" answers its args, "fail" answers an error, "hold" keeps the reply for later.
  Result<void> start(IpcServerOptions extra = {}) {
    extra.socket_path = path();
    return server.start(
        extra,
        [this](Invocation inv, Reply reply) {
          std::lock_guard lk(mu);
          calls.push_back(inv);
          if (inv.cmd == "echo")
            reply(inv.args);
          else if (inv.cmd == "fail")
            reply(fail("it failed"));
          else if (inv.cmd == "text")
            reply(json_text_payload(
                repeated(inv.args.value("text", std::string()), inv.args.value("times", 0))));
          else if (inv.cmd == "bytes")
            reply(Json::binary({1, 2, 3}));
          else
            held.push_back(reply);
        },
        [](std::string name, Json args, Reply reply) {
          reply(Json{{"host", name}, {"args", args}});
        });
  }
};

TEST(HostIpc, AnswersCarryTheRequestIdAndPayloadOrError) {
  Server s;
  ASSERT_TRUE(s.start());
  auto c = IpcClient::connect(s.path());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->peer_pid(), ::getpid());

  ASSERT_TRUE(
      c->send(Json{{"id", "a-1"}, {"cmd", "echo"}, {"args", {{"k", "v"}}}, {"window", "pet-overlay"}}));
  auto m = c->read_message(5s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, (Json{{"id", "a-1"}, {"ok", true}, {"payload", {{"k", "v"}}}}));

  auto err = c->call("cmd", "fail", Json::object(), 5s);
  ASSERT_TRUE(err && *err);
  EXPECT_FALSE((*err)->ok);
  EXPECT_EQ((*err)->error, "it failed");

  auto host = c->call("host", "windows", Json{{"x", 1}}, 5s);
  ASSERT_TRUE(host && *host && (*host)->ok);
  EXPECT_EQ((*host)->payload, (Json{{"host", "windows"}, {"args", {{"x", 1}}}}));

  std::lock_guard lk(s.mu);
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0].window_label, "pet-overlay");
  EXPECT_EQ(s.calls[1].window_label, "main");  // a client that names no window is the main one
}

TEST(HostIpc, BadLinesAreAnsweredAndTheConnectionStaysUsable) {
  Server s;
  ASSERT_TRUE(s.start());
  // A plain socket, so that the lines are written exactly as given.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, s.path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string raw =
      "not json\n[1,2]\n{\"id\":7,\"args\":{}}\n\n   \n{\"id\":8,\"cmd\":\"echo\",\"args\":null}\r\n"
      // A member the parser cannot take (a number past the double range) still leaves the id to
      // answer with, before or after it; an id that cannot be read itself stays null.
      "{\"id\":9,\"cmd\":\"echo\",\"args\":{\"n\":1e400,\"s\":\"a}\\\"\"}}\n"
      "{\"cmd\":\"echo\",\"args\":[1e400,{\"id\":1}],\"id\":\"late\"}\n"
      "{\"id\":{\"x\":1e400},\"cmd\":\"echo\"}\n";
  ASSERT_EQ(::write(fd, raw.data(), raw.size()), ssize_t(raw.size()));
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '\n') < 7) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(
      got,
      "{\"id\":null,\"ok\":false,\"error\":\"invalid request: expected one JSON object per line\"}\n"
      "{\"id\":null,\"ok\":false,\"error\":\"invalid request: expected one JSON object per line\"}\n"
      "{\"id\":7,\"ok\":false,\"error\":\"invalid request: missing \\\"cmd\\\"\"}\n"
      "{\"id\":8,\"ok\":true,\"payload\":{}}\n"
      "{\"id\":9,\"ok\":false,\"error\":\"invalid request: expected one JSON object per line\"}\n"
      "{\"id\":\"late\",\"ok\":false,\"error\":\"invalid request: expected one JSON object per line\"}\n"
      "{\"id\":null,\"ok\":false,\"error\":\"invalid request: expected one JSON object per line\"}\n");
}

TEST(HostIpc, EventsReachEveryClientInOrder) {
  Server s;
  ASSERT_TRUE(s.start());
  auto a = IpcClient::connect(s.path());
  auto b = IpcClient::connect(s.path());
  ASSERT_TRUE(a && b);
  // The server learns of a client asynchronously; a round trip makes sure both are registered.
  ASSERT_TRUE(a->call("cmd", "echo", 1, 5s));
  ASSERT_TRUE(b->call("cmd", "echo", 1, 5s));
  for (int i = 0; i < 100; ++i) s.server.broadcast_event("engine://event", fmt::format("[{}]", i));
  for (auto* c : {&*a, &*b}) {
    for (int i = 0; i < 100; ++i) {
      auto m = c->read_message(5s);
      ASSERT_TRUE(m && *m);
      ASSERT_EQ(**m, (Json{{"event", "engine://event"}, {"payload", Json::array({i})}}));
    }
  }
  EXPECT_EQ(s.server.client_count(), 2u);
}

TEST(HostIpc, LateAndRepeatedRepliesAreHarmless) {
  Server s;
  ASSERT_TRUE(s.start());
  {
    auto c = IpcClient::connect(s.path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Json{{"id", 1}, {"cmd", "hold"}}));
    ASSERT_TRUE(c->send(Json{{"id", 2}, {"cmd", "hold"}}));
    quilm::testing::wait_until([&] {
      std::lock_guard lk(s.mu);
      return s.held.size() == 2;
    });
    std::lock_guard lk(s.mu);
    ASSERT_EQ(s.held.size(), 2u);
    s.held[1](Json("second"));
    s.held[1](Json("again"));  // a second answer to one call is dropped
    auto m = c->read_message(5s);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((**m)["payload"], "second");
  }
  // The client is gone: answering it now must not touch freed state.
  s.held[0](Json("nobody listens"));
  s.server.stop();
  s.held[0](Json("after stop"));
}

TEST(HostIpc, SocketFileIsPrivateReplacesAStaleOneAndIsRemovedOnStop) {
  Server s;
  // A socket left behind by a crashed instance.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, s.path().c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);

  ASSERT_TRUE(s.start());
  struct stat st {};
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(IpcClient::connect(s.path()));
  s.server.stop();
  EXPECT_FALSE(std::filesystem::exists(s.path()));
}

// Clients wait for the socket file and connect at once: the file must never stand for a socket
// that is not listening yet.
TEST(HostIpc, ASocketFileThatExistsAcceptsConnections) {
  for (int round = 0; round < 200; ++round) {
    Server s;
    std::atomic<bool> stop{false};
    std::optional<std::string> refused;
    std::thread watcher([&] {
      while (!stop) {
        struct stat st {};
        if (::lstat(s.path().c_str(), &st) != 0) continue;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, s.path().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
          refused = std::strerror(errno);
        ::close(fd);
        return;
      }
    });
    ASSERT_TRUE(s.start());
    stop = true;
    watcher.join();
    ASSERT_FALSE(refused) << "round " << round << ": " << *refused;
    for (const auto& e : std::filesystem::directory_iterator(s.dir.path()))
      EXPECT_EQ(e.path().filename(), "ipc.sock") << "no staging name is left";
  }
}

TEST(HostIpc, RefusesToReplaceSomethingThatIsNotASocket) {
  Server s;
  std::ofstream(s.path()) << "precious";
  auto r = s.start();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("exists and is not a socket"));
  EXPECT_TRUE(std::filesystem::is_regular_file(s.path()));
}

TEST(HostIpc, WorksWhenTheSocketPathIsLongerThanSunPath) {
  testing::TempDir dir;
  auto deep = dir.path() / std::string(60, 'a') / std::string(60, 'b');
  std::filesystem::create_directories(deep);
  IpcServer server;
  auto path = deep / "ipc.sock";
  ASSERT_GT(path.string().size(), sizeof(sockaddr_un::sun_path));
  ASSERT_TRUE(server.start(
      IpcServerOptions{path}, [](Invocation i, Reply r) { r(Json(i.cmd)); },
      [](std::string, Json, Reply r) { r(Json()); }));
  EXPECT_TRUE(std::filesystem::exists(path));
  auto c = IpcClient::connect(path);
  ASSERT_TRUE(c) << c.error();
  auto a = c->call("cmd", "x", Json::object(), 5s);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->payload, "x");
}

// A plain socket, so that the bytes are written exactly as given.
int ipc_raw_connect(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to the first line break; what came before the peer closed when there is none.
std::string ipc_read_line(int fd) {
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// Answers are written by core's writer, as every JSON text the program sends: floats in their
// shortest round-trip form (not 1e+20 or 1.5e-07), integers of every width as they came.
TEST(HostIpc, AnswersAreWrittenByTheOwnWriter) {
  Server s;
  ASSERT_TRUE(s.start());
  int fd = ipc_raw_connect(s.path());
  ASSERT_GE(fd, 0);
  const std::string req = R"({"id":1,"cmd":"echo","args":{"f":1e20,"g":1.5e-7,"h":-0.0,"one":1.0,)"
                          R"("u":18446744073709551615,"i":-9223372036854775808}})"
                          "\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  EXPECT_EQ(ipc_read_line(fd), R"({"id":1,"ok":true,"payload":{"f":1e20,"g":1.5e-7,"h":-0.0,"one":1.0,)"
                               R"("u":18446744073709551615,"i":-9223372036854775808}})"
                               "\n");
  ::close(fd);
}

TEST(HostIpc, ALineTooLongIsAnsweredWithAnErrorAndClosesTheConnection) {
  Server s;
  IpcServerOptions o;
  o.max_line_bytes = 1024;
  ASSERT_TRUE(s.start(o));
  EXPECT_EQ(line_too_long_text(1024), "invalid request: the request line is longer than 1024 bytes");
  const std::string answer = answer_line(Json(), fail(line_too_long_text(1024))) + "\n";
  // Never terminated, or in one piece with its line break: both are refused.
  const std::string never_ends = std::string(4096, 'x');
  const std::string one_piece = R"({"id":1,"cmd":"echo","args":")" + std::string(1100, 'x') + "\"}\n";
  for (const std::string* line : {&never_ends, &one_piece}) {
    int fd = ipc_raw_connect(s.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line->data(), line->size()), ssize_t(line->size()));
    EXPECT_EQ(ipc_read_line(fd), answer);
    char b;
    EXPECT_EQ(::read(fd, &b, 1), 0) << "the connection closes after the error";
    ::close(fd);
  }
  // Lines just within the limit still pass.
  auto c = IpcClient::connect(s.path());
  ASSERT_TRUE(c);
  auto a = c->call("cmd", "echo", Json{{"k", std::string(900, 'y')}}, 5s);
  ASSERT_TRUE(a && *a && (*a)->ok);
  std::lock_guard lk(s.mu);
  EXPECT_EQ(s.calls.size(), 1u) << "no refused line reached the handler";
}

// A payload given as JSON text is written on the line as it stands, on the serving thread's
// writer and by answer_line alike, and reads back in the process as the value it stands for; only
// a binary value of that subtype is taken for text. The long one outgrows the writer's kept buffer,
// and the short one after it must not carry any of it.
TEST(HostIpc, PayloadsGivenAsJsonTextAreWrittenAsTheyStand) {
  Server s;
  ASSERT_TRUE(s.start());
  int fd = ipc_raw_connect(s.path());
  ASSERT_GE(fd, 0);
  const Json odd = Json::array({"q\"b\\\x01\n\u2028\xf0\x9f\x98\x80", 9223372036854775807LL,
                                Json::object({{"z", nullptr}, {"a", -1.5}})});
  const std::string item = "{\"title\":\"x\xc3\xa9y\",\"n\":12345}";
  struct Case {
    std::string text;
    int times;
  };
  int id = 0;
  for (const Case& c : {Case{odd.dump(), 0}, Case{item, 40000}, Case{"[]", 0}, Case{item, 0}}) {
    const std::string text = repeated(c.text, c.times);
    const std::string req =
        Json{{"id", ++id}, {"cmd", "text"}, {"args", {{"text", c.text}, {"times", c.times}}}}.dump() + "\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    EXPECT_EQ(ipc_read_line(fd),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"payload":)" + text + "}\n");
    const Json payload = json_text_payload(text);
    EXPECT_EQ(payload_value(payload), Json::parse(text));
    EXPECT_EQ(answer_line(Json(id), payload), answer_line(Json(id), Json::parse(text)));
  }
  EXPECT_EQ(payload_value(Json::array({1})), Json::array({1}));
  {
    // A long text the socket cannot take at once waits in the queue as it lies, and the answer
    // asked for after it follows it whole, also when read in small pieces.
    const std::string pipelined =
        Json{{"id", 20}, {"cmd", "text"}, {"args", {{"text", item}, {"times", 200000}}}}.dump() + "\n" +
        Json{{"id", 21}, {"cmd", "echo"}, {"args", {{"k", "v"}}}}.dump() + "\n";
    ASSERT_EQ(::write(fd, pipelined.data(), pipelined.size()), ssize_t(pipelined.size()));
    // Once this much lies unread, the socket's buffer holds it and the rest of the 6 MB answer, far
    // beyond any socket buffer, waits in the server's queue.
    ASSERT_TRUE(quilm::testing::wait_until([&] {
      int unread = 0;
      return ::ioctl(fd, FIONREAD, &unread) == 0 && unread >= 64 * 1024;
    }));
    std::string got;
    for (std::ptrdiff_t lines = 0; lines < 2;) {
      char chunk[4000];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      ASSERT_GT(n, 0);
      lines += std::count(chunk, chunk + n, '\n');
      got.append(chunk, size_t(n));
    }
    EXPECT_TRUE(got == R"({"id":20,"ok":true,"payload":)" + repeated(item, 200000) + "}\n" +
                           answer_line(Json(21), Json{{"k", "v"}}) + "\n")
        << got.size();
  }
  const std::string req = R"({"id":9,"cmd":"bytes","args":{}})"
                          "\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  EXPECT_EQ(ipc_read_line(fd), answer_line(Json(9), Json::binary({1, 2, 3})) + "\n");
  ::close(fd);
}

// The buffer of a JSON text answer comes back once the socket has written it, empty and with its
// capacity, for the next long answer to be written into; of two given back the larger is kept, and
// one beyond 64 MiB goes back to the allocator.
TEST(HostIpc, TheBufferOfAWrittenJsonTextAnswerIsKeptForTheNextOne) {
  (void)take_text_buffer();  // whatever an earlier case left
  Server s;
  ASSERT_TRUE(s.start());
  int fd = ipc_raw_connect(s.path());
  ASSERT_GE(fd, 0);
  const std::string item = "{\"title\":\"x\xc3\xa9y\",\"n\":12345}";
  const std::string text = repeated(item, 40000);
  const std::string req =
      Json{{"id", 1}, {"cmd", "text"}, {"args", {{"text", item}, {"times", 40000}}}}.dump() + "\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  EXPECT_EQ(ipc_read_line(fd), R"({"id":1,"ok":true,"payload":)" + text + "}\n");
  // The server lets go of it just after its last byte left.
  std::vector<std::uint8_t> kept;
  ASSERT_TRUE(quilm::testing::wait_until([&] {
    kept = take_text_buffer();
    return kept.capacity() >= text.size();
  }));
  EXPECT_TRUE(kept.empty());
  ::close(fd);

  auto buffer_of = [](std::size_t capacity, bool filled) {
    std::vector<std::uint8_t> b;
    b.reserve(capacity);
    if (filled) b.assign(capacity, 'x');
    return b;
  };
  const std::size_t big = std::size_t(1) << 20, small = 1000, huge = (std::size_t(64) << 20) + 1;
  struct Case {
    std::vector<std::size_t> given;  // capacities, in the order given back
    std::size_t kept;                // capacity taken afterwards
  } cases[] = {
      {{big, small}, big},
      {{small, big}, big},
      {{huge}, 0},
      {{small, huge}, small},
  };
  for (const Case& c : cases) {
    for (std::size_t capacity : c.given) give_back_text_buffer(buffer_of(capacity, capacity < huge));
    auto b = take_text_buffer();
    EXPECT_EQ(b.capacity(), c.kept) << c.given.size() << " given, the first " << c.given[0];
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(take_text_buffer().capacity(), 0u);  // taken once only
  }
}

TEST(HostIpc, DeeplyNestedRequestsAreRefusedAndTheServerKeepsAnswering) {
  Server s;
  ASSERT_TRUE(s.start());
  auto c = IpcClient::connect(s.path());
  ASSERT_TRUE(c);
  const std::string too_deep = "invalid request: the request nests deeper than 127 levels";
  struct Case {
    std::string line;
    std::string error;  // empty: answered ok
  } cases[] = {
      {R"({"id":1,"cmd":"echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       too_deep},
      {R"({"id":1,"cmd":"echo","args":{"a":)" + std::string(100000, '[') + "}", too_deep},  // never closed
      {R"({"id":1,"cmd":"echo","args":{"a":)" + std::string(125, '[') + std::string(125, ']') + "}}", ""},
      {R"({"id":1,"cmd":"echo","args":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}",
       too_deep},
  };
  for (const auto& k : cases) {
    int fd = ipc_raw_connect(s.path());
    ASSERT_GE(fd, 0);
    std::string raw = k.line + "\n";
    ASSERT_EQ(::write(fd, raw.data(), raw.size()), ssize_t(raw.size()));
    std::string got = ipc_read_line(fd);
    ::close(fd);
    ASSERT_FALSE(got.empty());
    auto answer = Json::parse(got);
    if (k.error.empty()) {
      EXPECT_EQ(answer["ok"], true) << got.substr(0, 200);
    } else {
      EXPECT_EQ(answer["error"], k.error) << k.line.substr(0, 60);
    }
  }
  auto a = c->call("cmd", "echo", Json{{"still", "here"}}, 5s);
  ASSERT_TRUE(a && *a && (*a)->ok);
  EXPECT_EQ((*a)->payload, (Json{{"still", "here"}}));
}

TEST(HostIpc, AFloodingClientIsHeldAtItsInFlightLimitAndItsQueuedCallsAreDroppedWhenItLeaves) {
  Server s;
  IpcServerOptions o;
  o.max_in_flight = 4;
  ASSERT_TRUE(s.start(o));
  auto held_count = [&] {
    std::lock_guard lk(s.mu);
    return s.held.size();
  };
  // The flooding client writes 200 calls that are not answered and never reads.
  int fd = ipc_raw_connect(s.path());
  ASSERT_GE(fd, 0);
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += fmt::format("{{\"id\":{},\"cmd\":\"hold\"}}\n", i);
  ASSERT_EQ(::write(fd, flood.data(), flood.size()), ssize_t(flood.size()));

  // Another client is answered meanwhile, and by then the flood has reached the handler only up
  // to its limit although all of its lines had arrived first.
  auto other = IpcClient::connect(s.path());
  ASSERT_TRUE(other);
  // Connections are served side by side: the flood's strand may still be reading its lines.
  quilm::testing::wait_until([&] { return held_count() >= 4; }, 5s);
  for (int i = 0; i < 3; ++i) {
    auto a = other->call("cmd", "echo", Json{{"i", i}}, 5s);
    ASSERT_TRUE(a && *a && (*a)->ok);
  }
  EXPECT_EQ(held_count(), 4u);

  // Answers drain: as many new calls are read as were answered.
  std::vector<Reply> first;
  {
    std::lock_guard lk(s.mu);
    first.assign(s.held.begin(), s.held.begin() + 2);
  }
  for (auto& r : first) r(Json("done"));
  auto until = [&](size_t n) {
    quilm::testing::wait_until([&] { return held_count() >= n; }, 5s);
    return held_count();
  };
  EXPECT_EQ(until(6), 6u);
  auto a = other->call("cmd", "echo", Json::object(), 5s);
  ASSERT_TRUE(a && *a && (*a)->ok);
  EXPECT_EQ(held_count(), 6u);

  // The flood leaves: the calls it still had in the queues are marked abandoned.
  ::close(fd);
  std::vector<Invocation> calls;
  quilm::testing::wait_until(
      [&] {
        {
          std::lock_guard lk(s.mu);
          calls = s.calls;
        }
        return std::all_of(calls.begin(), calls.end(),
                           [](const Invocation& c) { return c.cmd != "hold" || c.abandoned(); });
      },
      5s);
  for (const auto& c : calls)
    if (c.cmd == "hold")
      EXPECT_TRUE(c.abandoned());
    else
      EXPECT_FALSE(c.abandoned());
  // Before the held replies go: answering them must not reach a handler of a test that ended.
  s.server.stop();
}

// What the handler saw of each connection: its call numbers in handler order, and how often one
// connection had a call in the handler while another of its calls was still there.
struct CallOrder {
  std::mutex mu;
  std::map<const void*, std::vector<int>> seen;
  std::set<const void*> inside;
  std::atomic<int> overlaps{0};

  void enter(const void* conn, int n) {
    std::lock_guard lk(mu);
    if (!inside.insert(conn).second) ++overlaps;
    seen[conn].push_back(n);
  }
  void leave(const void* conn) {
    std::lock_guard lk(mu);
    inside.erase(conn);
  }
};

// Many clients at once, each writing its calls without waiting for answers: every connection's
// calls reach the handler one at a time and in the order written, and its answers come back in
// that order, however the connections' work is spread over the runtime's threads.
TEST(HostIpc, ManyPipeliningClientsKeepTheirOrderAndOneConnectionNeverRunsTwoCallsAtOnce) {
  testing::TempDir dir;
  IpcServer server;
  constexpr int kClients = 8, kCalls = 300;
  CallOrder order;
  std::atomic<int> host_inside{0}, host_overlaps{0};
  ASSERT_TRUE(server.start(
      IpcServerOptions{dir / "ipc.sock"},
      [&](Invocation inv, Reply reply) {
        const void* conn = inv.caller_gone.get();
        order.enter(conn, inv.args.value("n", -1));
        Json payload = inv.args;
        order.leave(conn);
        reply(std::move(payload));
      },
      [&](std::string, Json args, Reply reply) {
        if (host_inside.fetch_add(1) != 0) ++host_overlaps;
        host_inside.fetch_sub(1);
        reply(args);
      }));

  std::vector<std::thread> clients;
  std::vector<std::string> failures(kClients);
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      auto client = IpcClient::connect(dir / "ipc.sock");
      if (!client) {
        failures[c] = client.error();
        return;
      }
      for (int i = 0; i < kCalls; ++i) {
        // Every tenth call is addressed to the host itself; it takes its turn like the others.
        const char* key = i % 10 == 9 ? "host" : "cmd";
        if (!client->send(Json{{"id", i}, {key, "echo"}, {"args", {{"n", i}, {"c", c}}}})) {
          failures[c] = "send failed";
          return;
        }
      }
      for (int i = 0; i < kCalls; ++i) {
        auto m = client->read_message(10s);
        if (!m || !*m) {
          failures[c] = fmt::format("no answer {}", i);
          return;
        }
        const Json& a = **m;
        if (a.value("id", -1) != i || !a.value("ok", false)) {
          failures[c] = fmt::format("answer {} is {}", i, a.dump());
          return;
        }
      }
    });
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_EQ(order.overlaps.load(), 0);
  EXPECT_EQ(host_overlaps.load(), 0);
  std::lock_guard lk(order.mu);
  ASSERT_EQ(order.seen.size(), size_t(kClients));
  for (auto& [conn, numbers] : order.seen) {
    std::vector<int> expected;
    for (int i = 0; i < kCalls; ++i)
      if (i % 10 != 9) expected.push_back(i);
    EXPECT_EQ(numbers, expected);
  }
}

// Lines long enough to be parsed off the serving thread take their turn like the short ones around
// them: each connection's calls reach the handler in the order written and are answered in that
// order, one at a time, while other connections go on.
TEST(HostIpc, LongLinesKeepTheirPlaceAmongShortOnes) {
  testing::TempDir dir;
  IpcServer server;
  constexpr int kClients = 3, kCalls = 40;
  CallOrder order;
  ASSERT_TRUE(server.start(
      IpcServerOptions{dir / "ipc.sock"},
      [&](Invocation inv, Reply reply) {
        const void* conn = inv.caller_gone.get();
        order.enter(conn, inv.args.value("n", -1));
        Json payload{{"n", inv.args.value("n", -1)}, {"size", inv.args.value("pad", std::string()).size()}};
        order.leave(conn);
        reply(std::move(payload));
      },
      [](std::string, Json, Reply reply) { reply(Json()); }));

  std::vector<std::thread> clients;
  std::vector<std::string> failures(kClients);
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      auto client = IpcClient::connect(dir / "ipc.sock");
      if (!client) {
        failures[c] = client.error();
        return;
      }
      // Every third call is longer than the serving thread parses itself (64 KiB), up to 300 KiB.
      auto pad = [&](int i) { return i % 3 == 1 ? size_t(65536 + i * 6000) : size_t(i); };
      for (int i = 0; i < kCalls; ++i)
        if (!client->send(
                Json{{"id", i}, {"cmd", "echo"}, {"args", {{"n", i}, {"pad", std::string(pad(i), 'p')}}}})) {
          failures[c] = "send failed";
          return;
        }
      for (int i = 0; i < kCalls; ++i) {
        auto m = client->read_message(30s);
        if (!m || !*m) {
          failures[c] = fmt::format("no answer {}", i);
          return;
        }
        const Json want{{"id", i}, {"ok", true}, {"payload", {{"n", i}, {"size", pad(i)}}}};
        if (**m != want) {
          failures[c] = fmt::format("answer {} is {}", i, (*m)->dump().substr(0, 200));
          return;
        }
      }
    });
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_EQ(order.overlaps.load(), 0);
  std::lock_guard lk(order.mu);
  ASSERT_EQ(order.seen.size(), size_t(kClients));
  std::vector<int> expected(kCalls);
  std::iota(expected.begin(), expected.end(), 0);
  for (auto& [conn, numbers] : order.seen) EXPECT_EQ(numbers, expected);
}

// Stopping waits for a call that is inside the handler, and no call reaches the handler after
// stop has returned: the owner may go away then.
TEST(HostIpc, StopWaitsForARunningHandlerAndNoCallFollowsIt) {
  testing::TempDir dir;
  IpcServer server;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> first_done{false};
  ASSERT_TRUE(server.start(
      IpcServerOptions{dir / "ipc.sock"},
      [&](Invocation, Reply reply) {
        if (calls.fetch_add(1) == 0) {
          entered.set_value();
          released.wait();
          first_done = true;
        }
        reply(Json());
      },
      [](std::string, Json, Reply reply) { reply(Json()); }));
  auto c = IpcClient::connect(dir / "ipc.sock");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(Json{{"id", 1}, {"cmd", "block"}}));
  for (int i = 2; i < 50; ++i) ASSERT_TRUE(c->send(Json{{"id", i}, {"cmd", "after"}}));
  entered.get_future().wait();

  std::atomic<bool> done_when_stopped{false};
  auto stopped = std::async(std::launch::async, [&] {
    server.stop();
    done_when_stopped = first_done.load();
  });
  // A pause, not a measurement: a stop that does not wait has time to return before the release.
  (void)stopped.wait_for(100ms);
  release.set_value();
  stopped.wait();
  EXPECT_TRUE(done_when_stopped.load());
  const int after_stop = calls.load();
  // The connection is closed; whatever it still had queued never reaches the handler.
  for (;;) {
    auto m = c->read_message(5s);
    ASSERT_TRUE(m) << m.error();
    if (!*m) break;
  }
  EXPECT_EQ(calls.load(), after_stop);
  EXPECT_FALSE(std::filesystem::exists(dir / "ipc.sock"));
}

// Answers larger than the socket takes at once: what is left is written when the client reads
// again, in order and whole, also while events are broadcast between them; a client that leaves
// more than the backlog limit unread is dropped.
TEST(HostIpc, BigAnswersToASlowReaderArriveWholeAndInOrderAndTheBacklogIsBounded) {
  testing::TempDir dir;
  IpcServer server;
  IpcServerOptions o{dir / "ipc.sock"};
  o.max_backlog_bytes = size_t(24) << 20;
  ASSERT_TRUE(server.start(
      o,
      [](Invocation inv, Reply reply) {
        const int n = inv.args.value("n", 0);
        reply(Json{{"n", n}, {"blob", std::string(size_t(inv.args.value("size", 0)), char('a' + n % 26))}});
      },
      [](std::string, Json, Reply reply) { reply(Json()); }));
  auto c = IpcClient::connect(dir / "ipc.sock");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->call("cmd", "warm", Json::object(), 60s));
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(c->send(Json{{"id", i}, {"cmd", "big"}, {"args", {{"n", i}, {"size", 3 << 20}}}}));
    server.broadcast_event("tick", fmt::format("{}", i));
  }
  int answers = 0, events = 0;
  while (answers < kCalls) {
    auto m = c->read_message(60s);
    ASSERT_TRUE(m && *m) << (m ? "closed" : m.error());
    const Json& msg = **m;
    if (msg.contains("event")) {
      EXPECT_EQ(msg["payload"], events);
      ++events;
      continue;
    }
    ASSERT_EQ(msg["id"], answers);
    const std::string& blob = msg["payload"]["blob"].get_ref<const std::string&>();
    EXPECT_EQ(blob.size(), size_t(3) << 20);
    EXPECT_EQ(blob.find_first_not_of(char('a' + answers % 26)), std::string::npos);
    ++answers;
  }
  // An event may come before the last answer has been read out or after it.
  while (events < kCalls) {
    auto m = c->read_message(60s);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((**m)["payload"], events);
    ++events;
  }

  // A client that asks for far more than the limit and never reads is dropped; others go on.
  int fd = ipc_raw_connect(dir / "ipc.sock");
  ASSERT_GE(fd, 0);
  std::string calls;
  for (int i = 0; i < 10; ++i)
    calls += fmt::format("{{\"id\":{},\"cmd\":\"big\",\"args\":{{\"n\":1,\"size\":4194304}}}}\n", i);
  ASSERT_EQ(::write(fd, calls.data(), calls.size()), ssize_t(calls.size()));
  // Forty megabytes of answers are built and queued before the limit trips: on a loaded machine
  // with the sanitizers that took longer than 20 s once. The bound only ends a failing run.
  EXPECT_TRUE(quilm::testing::wait_until([&] { return server.client_count() == 1; }, 120s))
      << server.client_count() << " clients";
  ::close(fd);
  // The dropped client's answers may still be in the making on a loaded machine: the bound only
  // ends a failing run.
  auto still = c->call("cmd", "big", Json{{"n", 2}, {"size", 1}}, 60s);
  ASSERT_TRUE(still) << still.error();
  ASSERT_TRUE(*still) << "closed";
  ASSERT_TRUE((*still)->ok);
  EXPECT_EQ((*still)->payload["blob"], "c");
}

TEST(HostIpc, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Server s;
  ASSERT_TRUE(s.start());
  // Let anyone reach the file, so that only the peer check stands in the way.
  ::chmod(s.dir.path().c_str(), 0755);
  ::chmod(s.path().c_str(), 0666);
  std::string path = s.path().string();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const char req[] = "{\"id\":1,\"cmd\":\"echo\"}\n";
    // The server may close before we write: no SIGPIPE.
    (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n <= 0 ? 0 : 12);  // 0: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard lk(s.mu);
  EXPECT_TRUE(s.calls.empty());
}

// ---- single instance

TEST(HostSingleInstance, TheLockIsExclusiveUntilReleased) {
  testing::TempDir dir;
  auto first = try_lock_instance(dir.path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  auto second = try_lock_instance(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held());
  *first = InstanceLock();
  auto third = try_lock_instance(dir.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
}

TEST(HostSingleInstance, ASecondStartHandsItsCommandLineToTheFirst) {
  testing::TempDir dir;
  auto lock = try_lock_instance(dir.path());
  ASSERT_TRUE(lock && lock->held());
  IpcServer server;
  std::promise<Json> got;
  ASSERT_TRUE(server.start(
      IpcServerOptions{dir / "ipc.sock"}, [](Invocation, Reply r) { r(fail("unexpected")); },
      [&](std::string name, Json args, Reply r) {
        got.set_value(Json{{"name", name}, {"args", args}});
        r(Json());
      }));
  auto role = lock_or_hand_over(dir.path(), dir / "ipc.sock", {"quilm-next", "--flag"}, "/work", 5s);
  ASSERT_TRUE(role) << role.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*role));
  EXPECT_EQ(got.get_future().get(), (Json{{"name", "single-instance"},
                                          {"args", {{"argv", {"quilm-next", "--flag"}}, {"cwd", "/work"}}}}));
}

TEST(HostSingleInstance, BecomesTheInstanceWhenTheHolderGoesAway) {
  testing::TempDir dir;
  auto lock = try_lock_instance(dir.path());
  ASSERT_TRUE(lock && lock->held());
  // The holder is ending: no socket answers, and the lock goes shortly.
  // The delay only makes the lock go while the hand-over is already trying; the outcome is the same
  // whether it goes before or during that (the hand-over keeps trying for 10 s).
  std::thread ending([&] {
    std::this_thread::sleep_for(100ms);
    *lock = InstanceLock();
  });
  auto role = lock_or_hand_over(dir.path(), dir / "ipc.sock", {"quilm-next"}, "/", 10s);
  ending.join();
  ASSERT_TRUE(role) << role.error();
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*role));
  EXPECT_TRUE(std::get<InstanceLock>(*role).held());
}

TEST(HostSingleInstance, GivesUpWhenTheHolderNeverAnswers) {
  testing::TempDir dir;
  auto lock = try_lock_instance(dir.path());
  ASSERT_TRUE(lock && lock->held());
  auto role = lock_or_hand_over(dir.path(), dir / "ipc.sock", {"quilm-next"}, "/", 100ms);
  ASSERT_FALSE(role);
  EXPECT_THAT(role.error(), ::testing::HasSubstr("cannot be reached"));
}

}  // namespace
}  // namespace quilm::host
