/*
 * Runs an HTTP client against servers started inside the test process and checks what a caller
 * gets back and what arrived on the wire. One server routes on the request path, closes after one
 * response and records request targets; the other keeps connections open and follows a script, so
 * reuse and lost connections can be counted. Requests go out on the calling thread or as
 * coroutines on the runtime, and several tests do both and compare. Proxy settings live in an
 * environment overlay shared between tests, so the fixture clears it before each test and resets
 * it afterwards. The last tests call plain functions for proxy choice and reason phrases and need
 * no server.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/runtime_asio.h"
#include "support/wait.h"

using namespace quilm::http;
namespace env = quilm::env;

namespace {

// A small HTTP/1.1 server on 127.0.0.1 with a port chosen by the system; one thread per
// connection, every response closes its connection. It also answers as a forward proxy: the
// request target is recorded as it arrived, so a test can tell a proxied request ("GET http://...")
// from a direct one ("GET /...").
class TestServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the kernel queues the connection until the acceptor thread gets to it. The thread starts last
  // because its loop reads fd_.
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname below reads back which one it gave, and
    // url() builds on that.
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. stopping_ is set under the lock so that a /never handler cannot miss the
  // wake-up, and the shutdown ends a blocked accept4. The acceptor is joined before the handlers
  // because it is the thread that appends to handlers_; after that the vector can be walked
  // without the lock. A handler still in recv is not woken here, so its join lasts until the
  // client closes its end.
  ~TestServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : handlers_) t.join();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int port() const { return port_; }
  // Returns a copy made under the lock, since handler threads may append while a test looks at the
  // list.
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor has shut the listening socket down, which is how this
      // thread ends.
      if (c < 0) return;
      std::lock_guard lk(mu_);
      // Checked under the same lock that guards handlers_: a connection accepted while the server
      // is stopping is closed at once and gets no thread.
      if (stopping_) {
        ::close(c);
        return;
      }
      // c is captured by value because it is a local of this loop pass. The lambda closes it after
      // handle returns, so handle can leave at any point without closing it itself.
      handlers_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }

  // send may take only part of the data, so the loop drops what was sent and goes on with the
  // rest. MSG_NOSIGNAL turns a write to a client that has hung up into an error return; without it
  // SIGPIPE would end the whole test process, and tests that stop a stream or hit the body cap do
  // hang up early.
  static bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // extra holds zero or more whole header lines, each with its own CRLF, because the format adds
  // just the blank line after it. The body is sent whatever the method was, so a HEAD request for
  // /hello gets the five bytes of "hello" too and the client has to leave them out.
  static void respond(int c, int status, std::string_view body, std::string_view extra = "") {
    send_all(c, fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status,
                            body.size(), extra));
    send_all(c, body);
  }

  // Reads one request in full, records its target, then answers by path. If the peer closes before
  // the head and the declared body are complete, nothing is recorded or answered, so targets()
  // lists only requests that arrived whole.
  void handle(int c) {
    std::string in;
    char buf[4096];
    size_t head_end;
    // The search runs over everything received so far, so a blank line split between two recv
    // calls is still found.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    // The last recv may have brought some or all of the body along with the head; the 4 skips the
    // blank line's CRLF CRLF.
    std::string body = in.substr(head_end + 4);
    std::string lower_head = head;
    // Lowering the case keeps the length, so a position found in lower_head is valid in head, from
    // which values are taken in their original case. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (char& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t want = 0;
    // 15 is the length of "content-length:", and stoul skips the space and stops at the line end,
    // so "Content-Length: 7" gives 7. Without the header want stays 0 and no body is waited for.
    if (auto p = lower_head.find("content-length:"); p != std::string::npos)
      want = std::stoul(head.substr(p + 15));
    while (body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    // For "GET /hello HTTP/1.1" sp1 is 3 and sp2 is 10, so the method is the first 3 characters
    // and the target the 10 - 3 - 1 = 6 characters from position 4, "/hello".
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string method = head.substr(0, sp1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // Recorded before any answer goes out. A client that has its response can rely on the target
      // being in the list, and for /never the new entry is the sign that the request has arrived
      // and is waiting.
      std::lock_guard lk(mu_);
      targets_.push_back(target);
    }
    // A proxied request names the whole URL; route on its path.
    std::string path = target;
    if (auto s = path.find("://"); s != std::string::npos) {
      auto slash = path.find('/', s + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    auto header_value = [&](std::string_view name) -> std::string {
      std::string key = "\r\n" + std::string(name) + ":";
      auto p = lower_head.find(key);
      if (p == std::string::npos) return "<none>";
      // For the last header there is no further CRLF and e is npos; the count is then still far
      // larger than the text, and substr cuts it at the end of head.
      auto e = head.find("\r\n", p + key.size());
      std::string v = head.substr(p + key.size(), e - p - key.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    };

    if (path == "/hello") {
      // The name appears twice so that a test can check which value a lookup returns.
      respond(c, 200, "hello", "X-Test: yes\r\nX-Test: second\r\n");
    } else if (path == "/head") {
      respond(c, 200, head + "\r\n\r\n" + body);  // the request's bytes as they arrived
    } else if (path == "/echo") {
      // The answer is method|body|x-custom|x-empty, which is the form the expected texts in the
      // tests take.
      respond(c, 200, method + "|" + body + "|" + header_value("x-custom") + "|" + header_value("x-empty"));
    } else if (path.starts_with("/status/")) {
      // 8 is the length of "/status/", so "/status/503" answers with status 503.
      respond(c, std::stoi(path.substr(8)), "status body");
    } else if (path.starts_with("/big/")) {
      // 5 is the length of "/big/", so "/big/100" answers with 100 bytes and declares that length
      // up front.
      respond(c, 200, std::string(std::stoul(path.substr(5)), 'x'));
    } else if (path == "/chunked") {
      // No Content-Length is sent, so the client learns the size only as the data comes. Each
      // chunk is announced as 6 bytes, the length of "part-0", and the zero chunk ends the body
      // after 30 bytes.
      send_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < 5; ++i) send_all(c, fmt::format("6\r\npart-{}\r\n", i));
      send_all(c, "0\r\n\r\n");
    } else if (path == "/redirect") {
      respond(c, 302, "moved", "Location: /hello\r\n");
    } else if (path == "/loop") {
      respond(c, 302, "", "Location: /loop\r\n");
    } else if (path == "/never") {
      // Answers only when the server stops: the client's timeout has to end the request.
      std::unique_lock lk(mu_);
      // Waiting releases mu_, so targets() and other handlers go on working meanwhile. The
      // predicate also covers a stop that came before the wait began.
      cv_.wait(lk, [&] { return stopping_; });
    } else {
      respond(c, 404, "not found");
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, handlers_ and targets_ while the server's threads run.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Finished threads stay in here until the destructor joins them.
  std::vector<std::thread> handlers_;
  std::vector<std::string> targets_;
};

// Each test gets a new fixture object and so a server of its own, with an empty target list.
// server_ is a member, so it outlives the clients that a test body holds as locals.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Direct connections unless a test sets a proxy in the overlay.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      env::set(n, std::nullopt);
  }
  // Without this a proxy variable set by one test would still be seen by the next.
  void TearDown() override { env::reset_overlay_for_tests(); }
  TestServer server_;
};

TEST_F(HttpTest, GetCollectsStatusHeadersAndBody) {
  Client client;
  auto r = client.get(server_.url("/hello"));
  // An ASSERT rather than an EXPECT, since the lines below dereference r; the same holds for the
  // other result checks in this file.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-TEST"), "yes");  // first of two, any case
  EXPECT_EQ(r->header("Content-Length"), "5");
  EXPECT_EQ(r->header("x-missing"), std::nullopt);
  EXPECT_FALSE(r->stopped);

  // Error statuses are responses, not failures.
  auto missing = client.get(server_.url("/status/503"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 503);
  EXPECT_EQ(missing->body, "status body");
}

// /echo sends back what it received, so one comparison covers the method, the body and the two
// custom headers.
TEST_F(HttpTest, MethodsBodiesAndHeaders) {
  Client client;
  auto post = client.post(server_.url("/echo"), "{\"a\":1}", "application/json", {{"X-Custom", "v1"}});
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->body, "POST|{\"a\":1}|v1|<none>");

  struct Case {
    std::string method, body, want;
  };
  for (const Case& k : std::vector<Case>{{"PUT", "data", "PUT|data|<none>|"},
                                         {"PATCH", "", "PATCH||<none>|"},
                                         {"DELETE", "", "DELETE||<none>|"},
                                         {"DELETE", "why", "DELETE|why|<none>|"}}) {
    Request req;
    req.method = k.method;
    req.url = server_.url("/echo");
    req.body = k.body;
    req.headers = {{"X-Empty", ""}};  // an empty value is sent, not dropped
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, k.want) << k.method;
  }

  // The server sends "hello" after the head even here, so the empty body below is the client's
  // doing.
  Request head;
  head.method = "HEAD";
  head.url = server_.url("/hello");
  auto h = client.send(head);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
}

// A line break in a header or method would let one field add lines of its own to the request, so
// the client has to refuse it.
TEST_F(HttpTest, RefusesHeaderAndMethodInjection) {
  Client client;
  Request req;
  req.url = server_.url("/echo");
  req.headers = {{"X-Custom", "a\r\nX-Injected: 1"}};
  auto r = client.send(req);
  ASSERT_FALSE(r);
  // The message names the header but does not repeat its value.
  EXPECT_EQ(r.error(), "invalid header name or value: X-Custom");
  // A colon would end the name early: "Bad:Name" would be read as a header "Bad".
  req.headers = {{"Bad:Name", "v"}};
  EXPECT_FALSE(client.send(req));
  req.headers = {};
  req.method = "GET /x HTTP/1.1\r\nHost: evil";
  EXPECT_FALSE(client.send(req));
  // The refusals came before sending: had any of the three requests gone out, its target would be
  // listed here.
  EXPECT_TRUE(server_.targets().empty());
}

// With a callback the body goes to it piece by piece. Returning false ends the transfer, and that
// counts as a success with stopped set, not as an error.
TEST_F(HttpTest, StreamingDeliversChunksAndCanStop) {
  Client client;
  Request req;
  req.url = server_.url("/chunked");
  std::string got;
  int calls = 0;
  auto r = client.send(req, [&](std::string_view chunk) {
    got += chunk;
    ++calls;
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(got, "part-0part-1part-2part-3part-4");
  // The number of calls is left open because the pieces a callback gets need not match the
  // server's five chunks; only the joined text is fixed.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(r->body, "");  // handed to the callback, not collected

  auto stopped = client.send(req, [&](std::string_view) { return false; });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->status, 200);
}

// The cap is inclusive: exactly 100 bytes pass under a cap of 100. Going over it is an error
// whether the body is collected or streamed.
TEST_F(HttpTest, BodyCapEndsTheRequest) {
  ClientOptions opts;
  opts.max_body_bytes = 100;
  Client client(opts);
  auto at_cap = client.get(server_.url("/big/100"));
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->body.size(), 100u);

  auto over = client.get(server_.url("/big/5000"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response body exceeds 100 bytes");

  Request req;
  req.url = server_.url("/big/5000");
  size_t streamed = 0;
  auto over_stream = client.send(req, [&](std::string_view c) {
    streamed += c.size();
    return true;
  });
  ASSERT_FALSE(over_stream);
  EXPECT_EQ(over_stream.error(), "response body exceeds 100 bytes");
  // Some bytes may already have been handed over before the error, but never more than the cap
  // allows.
  EXPECT_LE(streamed, 100u);
}

// Unfollowed, the 302 itself is the result, with its own body and Location. Followed, the result
// describes the last response only, and effective_url says where it came from.
TEST_F(HttpTest, RedirectsFollowOnlyWhenTheClientSaysSo) {
  ClientOptions off;
  off.follow_redirects = false;
  auto r = Client(off).get(server_.url("/redirect"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/hello");
  EXPECT_EQ(r->body, "moved");

  auto followed = Client().get(server_.url("/redirect"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
  EXPECT_EQ(followed->effective_url, server_.url("/hello"));
  EXPECT_EQ(followed->header("Location"), std::nullopt);  // headers of the final response only
  EXPECT_EQ(followed->header("X-Test"), "yes");

  // /loop always points to itself, so only the limit can end this request. The message checked is
  // curl's own text.
  ClientOptions few;
  few.max_redirects = 3;
  auto loop = Client(few).get(server_.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().find("Maximum (3) redirects followed"), std::string::npos) << loop.error();
}

// /never sends nothing back, so each request to it has to be ended from the client's side. The
// rest of the test covers other failures that come without a response.
TEST_F(HttpTest, TimeoutAndCancelEndARequestThatNeverAnswers) {
  ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  auto r = Client(opts).get(server_.url("/never"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

  // The flag is already set when the request starts; a flag set later, during the wait, has its
  // own test below. The request holds only a pointer, so the flag has to live until the request is
  // over.
  std::atomic<bool> cancel{true};
  Request req;
  req.url = server_.url("/never");
  req.cancel = &cancel;
  auto c = Client().send(req);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "request cancelled");

  // TLS is spoken (through OpenSSL): a plain-HTTP server on the other end fails the handshake.
  auto tls = Client().get(fmt::format("https://127.0.0.1:{}/hello", server_.port()));
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().find("SSL"), std::string::npos) << tls.error();
  EXPECT_TRUE(std::string_view(curl_version_info(CURLVERSION_NOW)->ssl_version).starts_with("OpenSSL"));

  // A refused connection is a transport error.
  TestServer* gone = new TestServer();
  std::string dead = gone->url("/hello");
  delete gone;
  EXPECT_FALSE(Client().get(dead));

  // Callers tell the failures apart by their kind, never by curl's wording.
  struct KindCase {
    const char* name;
    std::string url;
    Error::Kind kind;
  };
  const KindCase kinds[] = {
      {"time limit", server_.url("/never"), Error::Kind::timed_out},
      {"refused", dead, Error::Kind::connect},
  };
  for (const auto& c : kinds) {
    Request req;
    req.url = c.url;
    // fetch reports a typed Error with a kind and a text, whereas get and send above give the
    // error as text alone. opts still has the 200 ms limit, which is what ends the /never case.
    auto f = Client(opts).fetch(req);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().kind, c.kind) << c.name << ": " << f.error().text;
  }
}

TEST_F(HttpTest, ProxyComesFromTheOverlayAndSkipsLoopback) {
  // "api.example.invalid" is pinned to the test server, so a direct request arrives there as
  // "/hello" and a proxied one as the whole URL: no name lookup and no network either way.
  ClientOptions opts;
  // Each entry is name:port:address, so the port has to be the server's own for the pin to apply.
  opts.resolve = {fmt::format("api.example.invalid:{}:127.0.0.1", server_.port())};
  const std::string remote = fmt::format("http://api.example.invalid:{}/hello", server_.port());
  // Reliable only after a request has returned: the server records the target before it answers,
  // so the last entry is then that request's.
  auto last_target = [&] { return server_.targets().back(); };

  env::set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", server_.port()));
  auto via = Client(opts).get(remote);
  ASSERT_TRUE(via) << via.error();
  EXPECT_EQ(via->body, "hello");
  EXPECT_EQ(last_target(), remote);

  // A loopback target goes direct even with a proxy set.
  ASSERT_TRUE(Client(opts).get(server_.url("/hello")));
  EXPECT_EQ(last_target(), "/hello");

  // NO_PROXY from the overlay, and an explicit "no proxy" of the client, both bypass it.
  env::set("no_proxy", "example.invalid");
  ASSERT_TRUE(Client(opts).get(remote));
  EXPECT_EQ(last_target(), "/hello");
  env::set("no_proxy", std::nullopt);
  ClientOptions none = opts;
  none.proxy = "";
  ASSERT_TRUE(Client(none).get(remote));
  EXPECT_EQ(last_target(), "/hello");

  // Removing the variable from the overlay takes effect for the next request.
  ASSERT_TRUE(Client(opts).get(remote));
  EXPECT_EQ(last_target(), remote);
  env::set("HTTP_PROXY", std::nullopt);
  ASSERT_TRUE(Client(opts).get(remote));
  EXPECT_EQ(last_target(), "/hello");
  // Six requests were made above and six arrived, so none was sent twice or went elsewhere.
  EXPECT_EQ(server_.targets().size(), 6u);
}

// A loopback HTTP/1.1 server that keeps its connections open and counts them. What it does with
// each request (in arrival order, over all connections) comes from a script: answer and keep the
// connection, answer and then close it, or read the request and close without any answer.
class KeptServer {
 public:
  // keep answers and waits for the next request, close_after answers and then closes, and drop
  // closes without an answer.
  enum class Then { keep, close_after, drop };

  // Sets up the listening socket in the same way as TestServer, but the acceptor also counts
  // connections and remembers their descriptors, so the destructor can reach the ones still open.
  explicit KeptServer(std::vector<Then> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Held until the handler thread is stored. A connection that ends at once has to wait in
        // finish for this lock, so it is never removed from conns_ before it was added.
        std::lock_guard lk(mu_);
        ++accepts_;
        conns_.push_back(c);
        handlers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // Joining the acceptor first means no new connection can appear. Shutting the open ones down
  // makes their recv return 0, which sends each serve loop to finish. The lock has to be released
  // before the joins because finish takes it too.
  ~KeptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Connections accepted since the start, including those closed since. A test compares this with
  // the number of requests to tell whether connections were reused.
  int accepts() {
    std::lock_guard lk(mu_);
    return accepts_;
  }
  // "METHOD body" of every request read, in order.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  // Serves requests on one connection until the peer closes, a send fails or the script says to
  // close.
  void serve(int c) {
    // Kept across requests: bytes read past the end of one request are the beginning of the next,
    // and the erase below removes only what was used.
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return finish(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, head_end);
      std::size_t want = 0;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto p = lower.find("content-length:"); p != std::string::npos)
        want = std::stoul(head.substr(p + 15));
      // The whole request is the head, 4 bytes of blank line and want bytes of body, and in has to
      // hold all of it before the body is cut out.
      while (in.size() < head_end + 4 + want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return finish(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string body = in.substr(head_end + 4, want);
      in.erase(0, head_end + 4 + want);
      Then then = Then::keep;
      {
        std::lock_guard lk(mu_);
        // The number of requests read so far, over all connections, is the index into the script.
        // With {keep, drop, keep} the second request is dropped whichever connection it came on.
        // Past the end of the script, and so with an empty one, the answer is keep.
        if (requests_.size() < script_.size()) then = script_[requests_.size()];
        requests_.push_back(head.substr(0, head.find(' ')) + " " + body);
      }
      // The request is already recorded here, so a test can see that it was read although it got
      // no answer.
      if (then == Then::drop) return finish(c);
      // requests() takes mu_ itself, so this has to stay outside the block above. With requests
      // one after another the number is the request's own, "answer 2" for the second; with several
      // at once it may also count others that arrived meanwhile.
      const std::string answer = fmt::format("answer {}", requests().size());
      // No Connection header is sent, so under close_after the client is not told beforehand and
      // learns of the close only from the socket.
      const std::string out =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", answer.size(), answer);
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return finish(c);
      if (then == Then::close_after) return finish(c);
    }
  }
  void finish(int c) {
    ::close(c);
    std::lock_guard lk(mu_);
    std::erase(conns_, c);
    // Raised after the close, so once a test sees the count go up, the connection has really been
    // closed on this side.
    ++closed_;
  }

  std::vector<Then> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards the counters, conns_, handlers_ and requests_. script_ does not change after
  // construction and is only read by the handlers.
  std::mutex mu_;
  int accepts_ = 0, closed_ = 0;
  std::vector<int> conns_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> requests_;
};

using Then = KeptServer::Then;

// The request sent the blocking way (0) or on the runtime (1).
quilm::Result<Response> send_via(int path, const Client& client, const Request& req) {
  if (path == 0) return client.send(req);
  // block_on waits here until the coroutine is done, so both ways hand the caller a finished
  // result.
  return quilm::runtime::block_on(client.send_async(req));
}

Request get_request(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request post_request(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

// Runs once for each way of sending, with a new server and client each time, so nothing kept by
// the first pass can help the second.
TEST_F(HttpTest, ConnectionsAreKeptForTheNextRequest) {
  for (int path = 0; path < 2; ++path) {
    SCOPED_TRACE(path);
    KeptServer server({});
    Client client;
    for (int i = 1; i <= 3; ++i) {
      // The second request is a POST to another path, which shows that reuse depends on neither
      // the method nor the path.
      auto r = send_via(path, client,
                        i == 2 ? post_request(server.url("/a"), "x") : get_request(server.url("/b")));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body, fmt::format("answer {}", i));
    }
    EXPECT_EQ(server.accepts(), 1);

    // A copy shares the kept connection; requests at once each get a connection of their own.
    Client copy = client;
    ASSERT_TRUE(send_via(path, copy, get_request(server.url("/c"))));
    EXPECT_EQ(server.accepts(), 1);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < 5; ++k)
          if (auto r = send_via(path, client, get_request(server.url("/d"))); r && r->status == 200) ++ok;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
    // Four threads have at most four requests in flight, so the twenty requests fit in a handful
    // of connections; one connection for each request would bring the count to 21.
    EXPECT_LE(server.accepts(), 5);
    // Requests one after another again use a kept connection.
    const int accepts = server.accepts();
    ASSERT_TRUE(send_via(path, client, get_request(server.url("/e"))));
    EXPECT_EQ(server.accepts(), accepts);
  }
}

// The 24 tasks split by i % 3 into eight chunked GETs, eight echoed POSTs and eight POSTs to the
// server that keeps connections, so different kinds of transfer run side by side on one client.
TEST_F(HttpTest, OnTheRuntimeManyRequestsAtOnceShareOneClient) {
  // All in flight together on the runtime's threads, each answered with its own body.
  KeptServer kept({});
  Client client;
  constexpr int kTasks = 24;
  // Sized up front so that each task writes to an element of its own and no lock is needed.
  std::vector<std::string> bodies(kTasks);
  std::vector<std::string> streamed(kTasks);
  std::atomic<int> left{kTasks};
  std::promise<void> all_done;
  // The captures live in this lambda object, not in the coroutine, so one and the locals it refers
  // to have to stay alive until the tasks have finished; i is a parameter and is copied into each
  // coroutine.
  auto one = [&](int i) -> quilm::runtime::Task<void> {
    Request req = i % 3 == 0
                      ? get_request(server_.url("/chunked"))
                      : post_request(i % 3 == 1 ? server_.url("/echo") : kept.url("/k"), std::to_string(i));
    BodyCallback none;
    auto r = co_await client.fetch_async(std::move(req), std::move(none));
    bodies[static_cast<std::size_t>(i)] = r ? r->body : "error: " + r.error().text;
    // The decrement is atomic, so exactly one task sees zero and the promise is set only once.
    if (--left == 0) all_done.set_value();
  };
  for (int i = 0; i < kTasks; ++i) quilm::runtime::spawn(one(i));
  all_done.get_future().wait();
  for (int i = 0; i < kTasks; ++i) {
    const std::string& b = bodies[static_cast<std::size_t>(i)];
    if (i % 3 == 0)
      EXPECT_EQ(b, "part-0part-1part-2part-3part-4");
    else if (i % 3 == 1)
      EXPECT_EQ(b, fmt::format("POST|{}|<none>|<none>", i));  // its own answer, no other
    else
      EXPECT_TRUE(b.starts_with("answer ")) << b;
  }
  EXPECT_EQ(kept.requests().size(), static_cast<std::size_t>(kTasks / 3));
  EXPECT_LE(kept.accepts(), kTasks / 3);
}

// What the client may do depends on when the connection went away: a close while idle costs
// nothing, but after a request was sent only one that can safely be repeated goes out again.
TEST_F(HttpTest, AConnectionTheServerClosedIsReplacedSafely) {
  for (int path = 0; path < 2; ++path) {
    SCOPED_TRACE(path);
    {
      // Closed while idle: noticed before the next request, which goes out once on a new connection.
      KeptServer server({Then::close_after, Then::keep});
      Client client;
      ASSERT_TRUE(send_via(path, client, post_request(server.url("/a"), "one")));
      // Without this wait the second request could start before the server has closed, which would
      // be the case of a lost answer further down and not an idle close.
      ASSERT_TRUE(quilm::testing::wait_until([&] { return server.closed() == 1; }));
      auto second = send_via(path, client, post_request(server.url("/a"), "two"));
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(second->body, "answer 2");
      // The exact list shows that "two" was sent once, not tried on the closed connection and then
      // repeated.
      EXPECT_EQ(server.requests(), (std::vector<std::string>{"POST one", "POST two"}));
      EXPECT_EQ(server.accepts(), 2);
    }
    {
      // The same after the connection had served a request already (its socket was kept watched
      // meanwhile); the new connection's socket may well get the same number.
      KeptServer server({Then::keep, Then::close_after, Then::keep});
      Client client;
      ASSERT_TRUE(send_via(path, client, post_request(server.url("/a"), "one")));
      ASSERT_TRUE(send_via(path, client, post_request(server.url("/a"), "two")));
      ASSERT_TRUE(quilm::testing::wait_until([&] { return server.closed() == 1; }));
      auto third = send_via(path, client, post_request(server.url("/a"), "three"));
      ASSERT_TRUE(third) << third.error();
      EXPECT_EQ(third->body, "answer 3");
      EXPECT_EQ(server.accepts(), 2);
    }
    {
      // Closed after reading a request on the kept connection, without an answer: a GET is sent again.
      KeptServer server({Then::keep, Then::drop, Then::keep});
      Client client;
      ASSERT_TRUE(send_via(path, client, get_request(server.url("/a"))));
      auto again = send_via(path, client, get_request(server.url("/a")));
      ASSERT_TRUE(again) << again.error();
      // The server numbers answers by requests read. The first was answered, the second read and
      // dropped, so the repeated one is number 3.
      EXPECT_EQ(again->body, "answer 3");
      EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET ", "GET ", "GET "}));
    }
    {
      // The same for a POST: the server may have acted on it, so it fails and is not sent twice.
      KeptServer server({Then::keep, Then::drop, Then::keep});
      Client client;
      ASSERT_TRUE(send_via(path, client, post_request(server.url("/a"), "one")));
      auto lost = send_via(path, client, post_request(server.url("/a"), "two"));
      ASSERT_FALSE(lost);
      EXPECT_EQ(
          lost.error(),
          server.url("/a") + ": the connection closed before an answer; a POST request is not sent again");
      // Two entries, not three: the server read the second POST and it was not repeated.
      EXPECT_EQ(server.requests(), (std::vector<std::string>{"POST one", "POST two"}));
      // The client goes on working.
      auto next = send_via(path, client, post_request(server.url("/a"), "three"));
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(next->body, "answer 3");
    }
  }
}

TEST_F(HttpTest, OnTheRuntimeAStoppedRuntimeTakesItsRequestsAlong) {
  // A request still waiting when the runtime stops is dropped with it (its task never resumes);
  // the client then works on the next runtime, and nothing is left behind (the sanitizers see that).
  Client client;
  std::atomic<bool> resumed{false};
  auto waiting = [&]() -> quilm::runtime::Task<void> {
    (void)co_await client.send_async(get_request(server_.url("/never")));
    resumed = true;
  };
  quilm::runtime::spawn(waiting());
  // Wait until the server has the request; only then is the coroutine really suspended on an
  // answer when the runtime stops.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return server_.targets().size() == 1; }));
  quilm::runtime::stop();
  EXPECT_FALSE(resumed.load());
  // The same client is used on purpose: it has to have let go of whatever it tied to the stopped
  // runtime.
  auto r = send_via(1, client, get_request(server_.url("/hello")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "hello");
}

// ---- the two ways of sending: `fetch` on the calling thread, `fetch_async` on the runtime ----

using Outcome = std::expected<Response, Error>;

// The counterpart of Client::fetch for the comparisons below: it takes its own copies of the
// request and callback, moves them into the coroutine and waits for the result.
Outcome fetch_on_runtime(const Client& client, Request req, BodyCallback on_body = {}) {
  return quilm::runtime::block_on(client.fetch_async(std::move(req), std::move(on_body)));
}

// Curl's texts name the milliseconds a failure took, which differ from one try to the next, in
// their digits and in how many there are: each run of digits becomes one "#".
std::string without_digits(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // Only the first digit of a run writes a "#": "after 200 ms, 0 bytes" becomes "after # ms, #
    // bytes", and "201" or "1005" would give the same text. Testing i == 0 first keeps text[i - 1]
    // within range.
    if (!digit) {
      out += text[i];
    } else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9') {
      out += '#';
    }
  }
  return out;
}

// Everything a caller can see of an outcome, in one text.
std::string describe(const std::expected<Response, Error>& r, bool mask_digits) {
  if (!r) {
    // The kind is printed as its number, which is enough because the texts are only compared with
    // each other.
    return fmt::format("error kind={} status={} text={}", static_cast<int>(r.error().kind), r.error().status,
                       mask_digits ? without_digits(r.error().text) : r.error().text);
  }
  std::string out =
      fmt::format("status={} stopped={} url={} body={}\n", r->status, r->stopped, r->effective_url, r->body);
  for (const auto& [k, v] : r->headers) out += k + ": " + v + "\n";
  return out;
}

// The blocking result serves as the reference: the table says what to send, not what to expect,
// and the two descriptions have to match. The tests above pin down what the right outcomes are.
TEST_F(HttpTest, OnTheRuntimeEveryOutcomeIsTheBlockingOne) {
  TestServer* gone = new TestServer();
  const std::string dead = gone->url("/hello");
  delete gone;
  std::atomic<bool> cancelled{true};

  using std::chrono::milliseconds;
  // The defaults describe a plain GET, so each entry names only what differs from it.
  struct Case {
    std::string name;
    std::string url;
    std::string method = "GET";
    std::string body;
    Headers headers;
    // 64u << 20 is 67108864 bytes, far above any body in the table, so the cap matters only where
    // a case sets it.
    std::size_t cap = 64u << 20;
    bool follow = true;
    int max_redirects = 10;
    // Left empty, these keep the default of the client or the request.
    std::optional<milliseconds> timeout, request_timeout, connect_timeout;
    std::string protocols = "http,https";
    bool cancelled = false;    // the cancel flag is set before the request starts
    bool in_parts = false;     // the URL goes as `Request::target`
    bool stream = false;       // the body goes to a callback, which keeps it
    bool stop_early = false;   // the callback stops at the first piece
    bool mask_digits = false;  // texts that name a duration
  };
  const std::string tls = fmt::format("https://127.0.0.1:{}/hello", server_.port());
  const std::vector<Case> cases = {
      {.name = "get with headers", .url = server_.url("/hello")},
      {.name = "the bytes of a get", .url = server_.url("/head")},
      {.name = "the bytes of a post",
       .url = server_.url("/head"),
       .method = "POST",
       .body = "{\"rpc\":1}",
       .headers = {{"Content-Type", "application/json"}, {"Cookie", "a=b"}, {"X-Empty", ""}}},
      {.name = "error status", .url = server_.url("/status/503")},
      {.name = "not found", .url = server_.url("/nothing")},
      {.name = "no content", .url = server_.url("/status/204")},
      {.name = "post with headers",
       .url = server_.url("/echo"),
       .method = "POST",
       .body = "{\"a\":1}",
       .headers = {{"Content-Type", "application/json"}, {"X-Custom", "v1"}, {"X-Empty", ""}}},
      {.name = "empty post", .url = server_.url("/echo"), .method = "POST"},
      {.name = "put", .url = server_.url("/echo"), .method = "PUT", .body = "data"},
      {.name = "delete with body", .url = server_.url("/echo"), .method = "DELETE", .body = "why"},
      {.name = "head", .url = server_.url("/hello"), .method = "HEAD"},
      {.name = "get with a body", .url = server_.url("/echo"), .body = "x"},
      {.name = "chunked", .url = server_.url("/chunked")},
      {.name = "chunked streamed", .url = server_.url("/chunked"), .stream = true},
      {.name = "streamed and stopped", .url = server_.url("/chunked"), .stream = true, .stop_early = true},
      {.name = "sized body at the cap", .url = server_.url("/big/100"), .cap = 100},
      {.name = "declared length over the cap", .url = server_.url("/big/5000"), .cap = 100},
      {.name = "chunked body over the cap", .url = server_.url("/chunked"), .cap = 10},
      {.name = "streamed over the cap", .url = server_.url("/chunked"), .cap = 10, .stream = true},
      {.name = "redirect followed", .url = server_.url("/redirect")},
      {.name = "redirect not followed", .url = server_.url("/redirect"), .follow = false},
      {.name = "redirect loop", .url = server_.url("/loop"), .max_redirects = 3},
      {.name = "time limit of the client",
       .url = server_.url("/never"),
       .timeout = milliseconds(200),
       .mask_digits = true},
      {.name = "time limit of the request",
       .url = server_.url("/never"),
       .request_timeout = milliseconds(200),
       .mask_digits = true},
      {.name = "cancelled", .url = server_.url("/never"), .cancelled = true},
      {.name = "connection refused", .url = dead, .mask_digits = true},
      // The server waits for a head that never ends.
      {.name = "tls against plain http",
       .url = tls,
       .connect_timeout = milliseconds(300),
       .mask_digits = true},
      {.name = "protocol not allowed", .url = server_.url("/hello"), .protocols = "https"},
      {.name = "header injection",
       .url = server_.url("/echo"),
       .headers = {{"X-Custom", "a\r\nX-Injected: 1"}}},
      {.name = "method injection", .url = server_.url("/echo"), .method = "GET /x HTTP/1.1\r\nHost: evil"},
      {.name = "url in parts",
       .url = server_.url("/echo"),
       .method = "POST",
       .body = "parts",
       .in_parts = true},
      {.name = "not a url", .url = "http://[::1"},
  };

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClientOptions opts;
    opts.max_body_bytes = k.cap;
    opts.follow_redirects = k.follow;
    opts.max_redirects = k.max_redirects;
    opts.allowed_protocols = k.protocols;
    if (k.timeout) opts.timeout = *k.timeout;
    if (k.connect_timeout) opts.connect_timeout = *k.connect_timeout;
    Request req;
    req.method = k.method;
    req.body = k.body;
    req.headers = k.headers;
    req.timeout = k.request_timeout;
    req.cancel = k.cancelled ? &cancelled : nullptr;
    // Only one of target and url is filled in, so this case shows that a URL given in parts works
    // without the text form.
    if (k.in_parts) {
      auto parts = parse_url_parts(k.url);
      ASSERT_TRUE(parts) << parts.error();
      req.target = *parts;
    } else {
      req.url = k.url;
    }
    // Index 0 is the blocking run and index 1 the one on the runtime. Statuses are collected in
    // order, so a status reported once more or once less also shows as a difference.
    std::vector<int> statuses[2];
    std::string streamed[2];
    std::string seen[2];
    for (int path = 0; path < 2; ++path) {
      // A copy for each run, because on_status records under the index of its own run.
      Request r = req;
      r.on_status = [&statuses, path](int status) { statuses[path].push_back(status); };
      BodyCallback on_body;
      if (k.stream)
        on_body = [&streamed, path, stop = k.stop_early](std::string_view piece) {
          streamed[path] += piece;
          return !stop;
        };
      // A new client each time, so the second run cannot profit from a connection or other state
      // left by the first.
      Client client(opts);
      auto outcome = path == 0 ? client.fetch(r, on_body) : fetch_on_runtime(client, r, on_body);
      seen[path] = describe(outcome, k.mask_digits);
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(statuses[1], statuses[0]);
    EXPECT_EQ(streamed[1], streamed[0]);
  }
  // The table reached the server both ways (a case that only fails would prove nothing).
  EXPECT_GT(server_.targets().size(), 2 * 20u);
}

TEST_F(HttpTest, OnTheRuntimeACancelWhileWaitingEndsTheRequest) {
  // Set while the request waits for an answer that never comes: the request ends without any
  // progress of its own. (Both ways: the blocking one looks at the flag as curl's loop turns.)
  for (int path = 0; path < 2; ++path) {
    std::atomic<bool> cancel{false};
    Request req;
    req.url = server_.url("/never");
    req.cancel = &cancel;
    // The second pass starts with the first one's target already listed, so the setter has to wait
    // for growth, not for a fixed size.
    const std::size_t before = server_.targets().size();
    std::thread setter([&] {
      quilm::testing::wait_until([&] { return server_.targets().size() > before; });
      // Set even if the wait above gives up, so the request ends and the test fails on a check or
      // passes, but does not hang.
      cancel = true;
    });
    Client client;
    auto r = path == 0 ? client.fetch(req) : fetch_on_runtime(client, req);
    // Joined before the ASSERT, which returns from the function when it fails; destroying a thread
    // that is still joinable would end the process.
    setter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::cancelled);
    EXPECT_EQ(r.error().text, "request cancelled");
  }
}

TEST_F(HttpTest, OnTheRuntimeEachCancelFlagIsWatchedUntilItsRequestEnds) {
  // Two requests wait at once; the first one's cancel leaves the second one still watched.
  Client client;
  std::atomic<bool> first{false}, second{false};
  std::promise<Outcome> first_done, second_done;
  // The flag and promise come as pointers to locals of the test, which waits for both results
  // before it returns.
  auto waiting = [&](std::atomic<bool>* flag, std::promise<Outcome>* done) -> quilm::runtime::Task<void> {
    Request req = get_request(server_.url("/never"));
    req.cancel = flag;
    BodyCallback none;
    done->set_value(co_await client.fetch_async(std::move(req), std::move(none)));
  };
  quilm::runtime::spawn(waiting(&first, &first_done));
  quilm::runtime::spawn(waiting(&second, &second_done));
  // Both requests have to be waiting before the first flag is set, or the test would not show two
  // flags watched at once.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return server_.targets().size() == 2; }));
  first = true;
  Outcome one = first_done.get_future().get();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, Error::Kind::cancelled);
  // Set only after the first request has ended, so the second result proves that its flag was
  // still being watched by then.
  second = true;
  Outcome two = second_done.get_future().get();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, Error::Kind::cancelled);
  EXPECT_EQ(two.error().text, "request cancelled");
}

// The same pinned name as in the blocking proxy test: a target that is a whole URL means the proxy
// was used, "/hello" means it was not.
TEST_F(HttpTest, OnTheRuntimeTheProxyComesFromTheOverlay) {
  ClientOptions opts;
  opts.resolve = {fmt::format("api.example.invalid:{}:127.0.0.1", server_.port())};
  const std::string remote = fmt::format("http://api.example.invalid:{}/hello", server_.port());
  Request req;
  req.url = remote;
  env::set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", server_.port()));
  auto via = fetch_on_runtime(Client(opts), req);
  ASSERT_TRUE(via) << via.error().text;
  EXPECT_EQ(server_.targets().back(), remote);
  env::set("no_proxy", "example.invalid");
  ASSERT_TRUE(fetch_on_runtime(Client(opts), req));
  EXPECT_EQ(server_.targets().back(), "/hello");
}

// select_proxy works on the values passed in, so no server, overlay or lookup is involved. An
// empty result means a direct connection.
TEST(HttpProxySelection, ChoosesByScheme) {
  ProxyEnv e;
  e.http_proxy = "http://h:1";
  e.https_proxy = "http://s:2";
  e.all_proxy = "socks5://a:3";
  // The stray blanks around the commas are deliberate: the entries have to match without them.
  e.no_proxy = " .corp.example, 10.0.0.0/8,exact.example:8080 ,[fd00::1],*.wild.example";
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"http://example.com/x", "http://h:1"},
      {"https://example.com/x", "http://s:2"},
      {"wss://example.com/x", "http://s:2"},
      {"ftp://example.com/x", "socks5://a:3"},
      {"HTTPS://EXAMPLE.com", "http://s:2"},
      // loopback never
      {"http://localhost:8080/", std::nullopt},
      {"http://LOCALHOST./", std::nullopt},
      {"http://app.localhost/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://127.9.9.9/", std::nullopt},
      {"http://[::1]:3000/", std::nullopt},
      {"http://[::ffff:127.0.0.1]/", std::nullopt},
      {"http://user:pw@localhost/", std::nullopt},
      {"http://128.0.0.1/", "http://h:1"},
      {"http://localhost.example.com/", "http://h:1"},
      // NO_PROXY: suffix by label, CIDR, port ignored, IPv6, wildcard prefix
      {"http://corp.example/", std::nullopt},
      {"http://a.b.corp.example/", std::nullopt},
      {"http://notcorp.example/", "http://h:1"},
      {"http://10.1.2.3/", std::nullopt},
      {"http://11.1.2.3/", "http://h:1"},
      {"http://exact.example/", std::nullopt},
      {"http://[fd00::1]/", std::nullopt},
      {"http://[fd00::2]/", "http://h:1"},
      {"http://x.wild.example/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(select_proxy(k.url, e), k.want) << k.url;

  // With no variable for the scheme itself, the general one is used.
  ProxyEnv only_all;
  only_all.all_proxy = "http://a:3";
  EXPECT_EQ(select_proxy("https://example.com", only_all), "http://a:3");
  ProxyEnv star;
  star.http_proxy = "http://h:1";
  // A lone "*" turns the proxy off for any host.
  star.no_proxy = "*";
  EXPECT_EQ(select_proxy("http://example.com", star), std::nullopt);
  EXPECT_EQ(select_proxy("http://example.com", ProxyEnv{}), std::nullopt);
}

// Where both spellings are set, the lower-case one counts, unless it holds only blanks: http_proxy
// is three spaces here, so the upper-case value is taken.
TEST(HttpProxySelection, LowerCaseVariableWinsAndBlankIsUnset) {
  env::set("HTTPS_PROXY", "http://upper:1");
  env::set("https_proxy", "http://lower:2");
  env::set("HTTP_PROXY", "http://upper:3");
  env::set("http_proxy", "   ");
  // Cleared in both spellings so that the check for no value does not depend on the environment
  // the tests were started in.
  env::set("ALL_PROXY", std::nullopt);
  env::set("all_proxy", std::nullopt);
  env::set("NO_PROXY", "x.example");
  env::set("no_proxy", std::nullopt);
  ProxyEnv e = proxy_env_from_overlay();
  EXPECT_EQ(e.https_proxy, "http://lower:2");
  EXPECT_EQ(e.http_proxy, "http://upper:3");
  EXPECT_EQ(e.all_proxy, std::nullopt);
  EXPECT_EQ(e.no_proxy, "x.example");
  // This test does not use the fixture, so it has to reset the overlay itself. The checks above
  // are EXPECTs, which do not return early, so this line is reached even when one fails.
  env::reset_overlay_for_tests();
}

// A code without a known phrase gives an empty text, whether it lies in a valid range like 599 or
// outside of it like 0.
TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(reason_phrase(599), "");
  EXPECT_EQ(reason_phrase(0), "");
}

}  // namespace
