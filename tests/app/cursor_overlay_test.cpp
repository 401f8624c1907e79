/*
 * Drives the cursor overlay through its local HTTP channel and through direct calls, and checks
 * the window that results. Each test of the fixture runs a host on its own thread; a request to
 * /cursor sets a target, the overlay shows its window there or glides to it, and the host's Moved
 * events are collected for comparison. Since window changes happen on the host's thread, tests
 * call sync() or settle() before they look. Time for the idle check comes from a manual clock, so
 * nothing waits for real seconds.
 */
#include "app/cursor_overlay/cursor_overlay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/pets_test_host.h"
#include "core/http.h"
#include "platform/host/host.h"
#include "support/temp_dir.h"

namespace quilm::cu_overlay {
namespace {
using quilm::testing::TempDir;
using namespace std::chrono_literals;

// Sends raw bytes on a fresh connection and returns everything the server sends until it closes
// (at most 5 seconds of waiting, so a server that hangs fails the test instead of blocking it).
std::string raw_exchange(uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The text returned on failure does not start with "HTTP/1.", so status_of() turns it into -1
  // and the calling test fails on the status.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // The limit applies to each recv. MSG_NOSIGNAL on the send makes a connection the server has
  // already closed an error instead of a SIGPIPE that would end the test program.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed, a negative value a timeout or an error. All of them end the
    // loop, and what has arrived so far is returned.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

int status_of(std::string_view response) {
  // "HTTP/1.1 401 Unauthorized"
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return -1;
  // "HTTP/1.1 " is nine characters long, so the code sits at positions 9 to 11; hence the minimum
  // length of 12 above.
  return std::stoi(std::string(response.substr(9, 3)));
}

// Everything after the first blank line. The four skipped characters are the blank line itself;
// without one the body is empty.
std::string body_of(std::string_view response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(response.substr(at + 4));
}

// Owns the host, its loop thread and the overlays started by a test. The overlays get a plain
// pointer to the host, so they have to go first.
class CursorOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HostOptions o;
    o.app_home = home.path();
    o.serve_ipc = false;
    // One monitor at scale 1.0, so logical and physical positions agree and the expected numbers
    // can be read directly.
    o.monitors = std::vector<host::Monitor>{{"m0", 0, 0, 1920, 1080, 1.0}};
    host_ = std::make_unique<host::Host>(std::move(o));
    // Records only moves of the overlay's window. The handler and the test body run on different
    // threads, so moves_ is touched only under mu_.
    host_->set_window_event_handler([this](host::Window& w, host::WindowEvent& e) {
      if (w.label() != kWindowLabel || e.kind != host::WindowEventKind::Moved) return;
      std::lock_guard lk(mu_);
      moves_.push_back(e.position);
    });
    loop_ = std::thread([this] { host_->loop().run(); });
  }
  // The order matters: overlays go while their host still exists, exit() lets run() return so that
  // the join can finish, and the host is destroyed only when its thread is gone.
  void TearDown() override {
    overlays_.clear();
    host_->exit(0);
    loop_.join();
    host_.reset();
  }

  // The watchdog is off by default, so a test decides itself when idle_tick() runs. The returned
  // reference stays valid until TearDown, because overlays_ keeps the shared pointer.
  CursorOverlay& start(bool watchdog = false) {
    auto o = CursorOverlay::start(Options{.host = host_.get(), .clock = &clock, .idle_watchdog = watchdog});
    EXPECT_TRUE(o) << o.error();
    overlays_.push_back(*o);
    return *overlays_.back();
  }

  // Lets the work queued for the host's main thread finish. Without it a test could look at the
  // window before a move or hide has been carried out.
  void sync() { quilm::testing::drain_main_thread(*host_); }

  // Waits for the glide to settle on its target (bounded: a glide covers any distance in well under
  // a second of steps).
  void settle(CursorOverlay& o) {
    // At most 2000 waits of 5 ms, about ten seconds. If the glide never arrives, the loop simply
    // ends and the assertions after it report the wrong position.
    for (int i = 0; i < 2000; ++i) {
      auto m = o.motion();
      if (m.current == m.target) break;
      std::this_thread::sleep_for(5ms);
    }
    sync();
  }

  // Null when there is no window, so a test can tell a missing window from a hidden one, which
  // still has a snapshot.
  nlohmann::ordered_json window() {
    auto w = host_->get_window(kWindowLabel);
    return w ? w->snapshot() : nlohmann::ordered_json();
  }

  std::vector<host::PhysicalPosition> moves() {
    std::lock_guard lk(mu_);
    return moves_;
  }

  // Passing an empty header list leaves out the content type, and auth = false leaves out the
  // token, so each check can be provoked alone. A request without any response gives -1.
  int post(CursorOverlay& o, std::string_view path, std::string body,
           http::Headers headers = {{"Content-Type", "application/json"}}, bool auth = true) {
    http::Client c;
    http::Request r;
    r.method = "POST";
    r.url = o.url() + std::string(path);
    r.body = std::move(body);
    if (auth) headers.emplace_back("Authorization", "Bearer " + o.token());
    r.headers = std::move(headers);
    auto resp = c.send(r);
    EXPECT_TRUE(resp) << resp.error();
    return resp ? resp->status : -1;
  }

  TempDir home;
  ManualClock clock;
  std::unique_ptr<host::Host> host_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<host::PhysicalPosition> moves_;
  std::vector<std::shared_ptr<CursorOverlay>> overlays_;
};

// The step length is constant for a given distance: 100 pixels take three steps of 33.3 each, not
// steps that shrink as the target comes closer.
TEST(CursorGlide, StepsFollowTheSpeedRule) {
  // 100 pixels: three steps of a third, then the snap.
  Point p{0, 0};
  const Point target{100, 0};
  std::vector<double> xs;
  // An empty result means there is nothing left to glide. The bound inside the loop stops the test
  // if the steps never reach the target.
  while (auto next = glide_step(p, target)) {
    xs.push_back(next->x);
    p = *next;
    ASSERT_LT(xs.size(), 10u);
  }
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_NEAR(xs[0], 100.0 / 3, 1e-9);
  EXPECT_NEAR(xs[1], 200.0 / 3, 1e-9);
  EXPECT_NEAR(xs[2], 100.0, 1e-9);
  // Far away: the step is capped at half a second of travel, so 1/30 of the distance.
  auto first = glide_step({0, 0}, {0, 3000});
  ASSERT_TRUE(first);
  // At 33.3 pixels a step 3000 pixels would need 90 steps. The cap of half a second allows 30, so
  // each covers 100 pixels.
  EXPECT_NEAR(first->y, 100.0, 1e-9);
  // The remaining distance is about 0.7 pixels, which is too short for another step; the caller
  // puts the pointer on the target.
  EXPECT_FALSE(glide_step({5, 5}, {5.5, 5.5}));
}

TEST_F(CursorOverlayTest, StatusCodesOfTheControlChannel) {
  auto& o = start();
  const std::string t = o.token();
  // auth_line follows the colon directly and brings its own blank or tab, so the cases control
  // every character of the header. Connection: close is needed because raw_exchange() reads until
  // the server closes.
  auto req = [&](std::string_view method, std::string_view path, std::string_view auth_line,
                 std::string_view ct, std::string_view body) {
    std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
    if (!auth_line.empty()) r += fmt::format("Authorization:{}\r\n", auth_line);
    if (!ct.empty()) r += fmt::format("Content-Type: {}\r\n", ct);
    r += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    return r;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string good = " Bearer " + t;
  const std::string json = "application/json";
  // Each case breaks one thing. The token has to match exactly after "Bearer " (401), then come
  // the content type (415), JSON syntax (400) and the expected fields (422). A path that does not
  // exist gives 404 even without a token. In the array form the values fill the fields by
  // position.
  const Case cases[] = {
      {"no header", req("POST", "/cursor", "", json, R"({"x":1,"y":2})"), 401},
      {"lower-case scheme", req("POST", "/cursor", " bearer " + t, json, R"({"x":1,"y":2})"), 401},
      {"two blanks", req("POST", "/cursor", " Bearer  " + t, json, R"({"x":1,"y":2})"), 401},
      {"trailing blank", req("POST", "/cursor", " Bearer " + t + " ", json, R"({"x":1,"y":2})"), 401},
      {"extra character", req("POST", "/cursor", " Bearer " + t + "0", json, R"({"x":1,"y":2})"), 401},
      {"other token", req("POST", "/session", " Bearer 00000000-0000-4000-8000-000000000000", json, "{}"),
       401},
      {"other scheme", req("POST", "/session", " Basic " + t, json, R"({"active":false})"), 401},
      {"not ASCII", req("POST", "/session", " Bearer \xc3\xa9" + t, json, R"({"active":false})"), 401},
      {"no content type", req("POST", "/cursor", good, "", R"({"x":1,"y":2})"), 415},
      {"text content type", req("POST", "/cursor", good, "text/plain", R"({"x":1,"y":2})"), 415},
      {"malformed json", req("POST", "/cursor", good, json, R"({"x":1,)"), 400},
      {"missing key", req("POST", "/cursor", good, json, R"({"x":5})"), 422},
      {"wrong type", req("POST", "/session", good, json, R"({"active":"yes"})"), 422},
      {"unknown path", req("POST", "/nope", good, json, "{}"), 404},
      {"root", req("GET", "/", "", "", ""), 404},
      {"wrong method", req("GET", "/cursor", good, "", ""), 405},
      {"unknown key is fine", req("POST", "/session", good, json, R"({"active":true,"z":1})"), 200},
      {"array form", req("POST", "/session", good, json, "[true]"), 200},
      {"charset parameter",
       req("POST", "/session", good, "application/json; charset=utf-8", R"({"active":true})"), 200},
      {"tab after colon", req("POST", "/session", "\tBearer " + t, json, R"({"active":true})"), 200},
  };
  // The token is a secret: neither a refused nor an accepted request may put it into the log
  // (nor any answer carry it back).
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto resp = raw_exchange(o.port(), c.request);
    EXPECT_EQ(status_of(resp), c.status) << c.name << ": " << resp;
    // A refused request learns only the status; the empty body gives no hint which part of the
    // header was wrong.
    if (c.status == 401) {
      EXPECT_EQ(body_of(resp), "") << c.name;
    }
    EXPECT_EQ(resp.find(t), std::string::npos) << c.name;
  }
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(t), std::string::npos) << log;
  // None of the refused requests touched the pointer.
  EXPECT_EQ(o.motion().generation, 0u);
  // The accepted cases are all /session requests, and a session alone opens no window, so there
  // must be none after the whole table.
  EXPECT_FALSE(host_->get_window(kWindowLabel));
}

TEST_F(CursorOverlayTest, BearerCheckComesBeforeTheBody) {
  auto& o = start();
  // The header promises a body that never comes: the answer must not wait for it.
  auto resp = raw_exchange(o.port(),
                           "POST /cursor HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100000\r\n\r\n");
  // A server waiting for the body would run into the read timeout and give -1. The promised size
  // is also larger than the 70,000 bytes that bring a 413 elsewhere, so the token check comes
  // before the size check too.
  EXPECT_EQ(status_of(resp), 401) << resp;
}

// The same rules through the real HTTP client instead of handwritten bytes.
TEST_F(CursorOverlayTest, CurlRequests) {
  auto& o = start();
  EXPECT_EQ(post(o, "/cursor", R"({"x":5,"y":7,"z":1})"), 200);
  EXPECT_EQ(post(o, "/cursor", R"({"x":5})"), 422);
  EXPECT_EQ(post(o, "/cursor", R"({"x":5,"y":7})", {}, true), 415);
  EXPECT_EQ(post(o, "/cursor", R"({"x":5,"y":7})", {{"Content-Type", "application/json"}}, false), 401);
  EXPECT_EQ(post(o, "/session", R"({"active":false})"), 200);
  // A body over the limit is refused without being read whole.
  EXPECT_EQ(post(o, "/session", std::string(70'000, ' ')), 413);
}

TEST_F(CursorOverlayTest, FirstMoveShowsAtOnceLaterMovesGlide) {
  auto& o = start();
  EXPECT_EQ(post(o, "/session", R"({"active":true})"), 200);
  EXPECT_FALSE(host_->get_window(kWindowLabel)) << "a session alone shows nothing";

  ASSERT_EQ(post(o, "/cursor", R"({"x":500,"y":300})"), 200);
  sync();
  auto w = window();
  ASSERT_FALSE(w.is_null());
  EXPECT_EQ(w["url"], "cursor.html");
  // The window's corner lies 22 pixels left of and 17 above the requested point: 500 - 22 = 478
  // and 300 - 17 = 283. The other expected positions at scale 1.0 follow the same offset.
  EXPECT_EQ(w["x"], 478);
  EXPECT_EQ(w["y"], 283);
  EXPECT_EQ(w["width"], 64);
  EXPECT_EQ(w["height"], 64);
  quilm::testing::expect_shown_overlay_window(w);
  EXPECT_EQ(moves(), (std::vector<host::PhysicalPosition>{{478, 283}})) << "no glide on the first move";

  // 100 pixels to the right: three steps and the snap onto the target.
  ASSERT_EQ(post(o, "/cursor", R"({"x":600,"y":300})"), 200);
  settle(o);
  // The steps of 33.3 are rounded to whole pixels: 511.3 becomes 511 and 544.7 becomes 545. The
  // last one lands on 578 exactly.
  EXPECT_EQ(moves(), (std::vector<host::PhysicalPosition>{{478, 283}, {511, 283}, {545, 283}, {578, 283}}));
  EXPECT_EQ(o.motion().current, (Point{578, 283}));

  // Two moves at once: the first glide gives way, the pointer ends on the second target.
  o.move_cursor(1500, 900);
  o.move_cursor(100, 100);
  settle(o);
  // The second call replaces the target of the first, so the end position is 100 - 22 and 100 -
  // 17, with no return to the first target.
  EXPECT_EQ(o.motion().current, (Point{78, 83}));
  EXPECT_EQ(window()["x"], 78);
  EXPECT_EQ(window()["y"], 83);

  // The session ends: hidden; the next move shows it at once at its new target.
  ASSERT_EQ(post(o, "/session", R"({"active":false})"), 200);
  sync();
  // Ending the session hides the window but keeps it; hide_overlay() further down destroys it.
  EXPECT_EQ(window()["visible"], false);
  EXPECT_FALSE(o.motion().shown);
  const size_t before = moves().size();
  ASSERT_EQ(post(o, "/cursor", R"({"x":1000,"y":1000})"), 200);
  sync();
  EXPECT_EQ(window()["visible"], true);
  // Exactly one more move means the pointer jumped; a glide over this distance would have added
  // many.
  EXPECT_EQ(moves().size(), before + 1);
  EXPECT_EQ(moves().back(), (host::PhysicalPosition{978, 983}));

  // Teardown destroys the window; a later move builds a new one.
  o.hide_overlay();
  sync();
  EXPECT_FALSE(host_->get_window(kWindowLabel));
  o.move_cursor(50, 50);
  sync();
  EXPECT_EQ(window()["visible"], true);
  EXPECT_EQ(window()["x"], 28);
}

TEST_F(CursorOverlayTest, ScaledMonitorPlacesInLogicalUnits) {
  host_->set_monitors({{"hi", 0, 0, 3840, 2160, 2.0}});
  auto& o = start();
  o.move_cursor(500, 300);
  sync();
  // The offset is taken off in logical units before scaling: (500 - 22) * 2 = 956 and (300 - 17) *
  // 2 = 566. Scaling first would give 978 and 583.
  EXPECT_EQ(window()["x"], 956);
  EXPECT_EQ(window()["y"], 566);
}

// The limit is exclusive: at exactly 30 seconds since the last move the pointer stays, one
// millisecond later it is hidden.
TEST_F(CursorOverlayTest, IdleWatchdogHidesAfterThirtySeconds) {
  auto& o = start();
  o.idle_tick();  // nothing shown: nothing to do
  o.move_cursor(10, 10);
  sync();
  clock.advance(30s);
  o.idle_tick();
  EXPECT_TRUE(o.motion().shown) << "exactly 30 seconds is not idle yet";
  clock.advance(1ms);
  o.idle_tick();
  sync();
  EXPECT_FALSE(o.motion().shown);
  EXPECT_EQ(window()["visible"], false);
  // A move after the idle end shows it again at once.
  clock.advance(1s);
  o.move_cursor(40, 40);
  sync();
  EXPECT_EQ(window()["visible"], true);
  EXPECT_EQ(window()["x"], 18);
}

// Two overlays run side by side on one host, so neither the port nor the token may be shared or
// fixed.
TEST_F(CursorOverlayTest, EachStartHasItsOwnPortAndToken) {
  auto& a = start();
  auto& b = start();
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.token(), b.token());
  EXPECT_EQ(a.url(), "http://127.0.0.1:" + std::to_string(a.port()));
  ASSERT_EQ(a.token().size(), 36u);
  // In the text form of a UUID, groups of 8 and 4 digits and two hyphens come before index 14, so
  // this is the version digit: 4, a random UUID.
  EXPECT_EQ(a.token()[14], '4');
  for (char c : a.token())
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << a.token();
  // A token is only good for its own channel.
  auto resp = raw_exchange(
      b.port(), "POST /session HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                    a.token() + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  // The token is valid for a, which is still running, but b must refuse it before looking at the
  // body.
  EXPECT_EQ(status_of(resp), 401);
}

// After stop() a move must not reach the host any more: it only writes a line to standard error,
// and no window appears.
TEST_F(CursorOverlayTest, StoppedOverlayLeavesTheHostAlone) {
  auto& o = start();
  o.stop();
  ::testing::internal::CaptureStderr();
  o.move_cursor(1, 1);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[cu-overlay] overlay has no app handle (test mode)\n");
  EXPECT_FALSE(host_->get_window(kWindowLabel));
}

// The free functions work on a channel that belongs to the process. Before it is set up they
// return nothing or do nothing, so callers need no check of their own.
TEST(CursorOverlayProcess, NothingPublishedWithoutInit) {
  EXPECT_FALSE(control_url());
  EXPECT_FALSE(control_token());
  move_cursor(1, 2);  // no channel: nothing happens
  end_session();
}

}  // namespace
}  // namespace quilm::cu_overlay
