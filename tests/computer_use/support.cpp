/*
 * Stands in for the desktop, the overlay service and a client's request lines, so that tests can
 * run without real input. The fake desktop and the input driver it opens write into one shared
 * event list, and a test injects a failure by naming the exact line that should fail. The overlay
 * server accepts on one thread and serves each connection on another, with a mutex guarding the
 * recorded hits and the stop flag. The remaining helpers locate the program, build its environment
 * and format its JSON-RPC lines.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/text.h"

namespace quilm::computer_use::testing {
namespace {

// Holds a reference to the desktop that opened it, so that FakeDesktop must outlive the driver and
// stay at the same address.
class FakeInput final : public InputDriver {
 public:
  explicit FakeInput(FakeDesktop& d) : d_(d) {}
  Result<void> move_to(Point p) override { return d_.record(fmt::format("move {},{}", p.x, p.y)); }
  Result<void> button(Button b, KeyDirection dir) override {
    return d_.record(fmt::format("button {} {}",
                                 b == Button::left     ? "left"
                                 : b == Button::middle ? "middle"
                                                       : "right",
                                 direction(dir)));
  }
  Result<void> wheel(bool horizontal, int32_t notches) override {
    return d_.record(fmt::format("wheel {} {}", horizontal ? "h" : "v", notches));
  }
  Result<void> key(const Key& k, KeyDirection dir) override {
    return d_.record(fmt::format("key {} {}", direction(dir), key_name(k)));
  }
  Result<void> type_text(std::u32string_view t) override {
    std::string s;
    for (char32_t c : t) text::append_utf8(s, c);
    return d_.record("type " + s);
  }
  // Leaves no event, and moves do not change the position it reports: a test sets `pointer`
  // itself.
  Result<Point> pointer() override {
    if (d_.pointer_error) return fail(*d_.pointer_error);
    return d_.pointer;
  }

 private:
  static const char* direction(KeyDirection d) {
    return d == KeyDirection::press ? "press" : d == KeyDirection::release ? "release" : "click";
  }
  FakeDesktop& d_;
};

}  // namespace

std::string key_name(const Key& k) {
  // Indexed by the enumerator's integer value, so the order here must follow NamedKey.
  static const char* names[] = {"super",     "control", "alt",    "shift",    "enter",    "tab",  "escape",
                                "backspace", "delete",  "space",  "up",       "down",     "left", "right",
                                "home",      "end",     "pageup", "pagedown", "capslock", "f1",   "f2",
                                "f3",        "f4",      "f5",     "f6",       "f7",       "f8",   "f9",
                                "f10",       "f11",     "f12"};
  if (const auto* n = std::get_if<NamedKey>(&k)) return names[static_cast<int>(*n)];
  // A character key gets a prefix: U'a' becomes "char a", and clicking it records "key click char
  // a".
  std::string s = "char ";
  text::append_utf8(s, std::get<char32_t>(k));
  return s;
}

FakeDesktop::FakeDesktop() = default;

FakeDesktop FakeDesktop::single(uint32_t width, uint32_t height) {
  FakeDesktop d;
  d.list.push_back(DisplayInfo{1, "Main", 0, 0, width, height, 1.0, true});
  return d;
}

Result<void> FakeDesktop::record(std::string event) {
  events.push_back(event);
  // The whole line must match: an entry for "move 10,20" fails that move and no other.
  if (auto it = fail_on.find(event); it != fail_on.end()) return fail(it->second);
  return {};
}

Result<std::vector<DisplayInfo>> FakeDesktop::displays() {
  if (displays_error) return fail(*displays_error);
  return list;
}

Result<Image> FakeDesktop::capture(const DisplayInfo& d) {
  // Recorded before the error check, so a failed capture still shows up in the events.
  events.push_back(fmt::format("capture {}", d.id));
  if (capture_error) return fail(*capture_error);
  Image img;
  img.width = d.width;
  img.height = d.height;
  // Mid-grey RGB, three bytes a pixel: 2x2 gives 12 bytes. The cast comes first so that the
  // product is computed in size_t, not in 32 bits.
  img.pixels.assign(static_cast<size_t>(d.width) * d.height * 3, 128);
  return img;
}

Result<std::unique_ptr<InputDriver>> FakeDesktop::open_input() {
  if (input_error) return fail(*input_error);
  return std::unique_ptr<InputDriver>(std::make_unique<FakeInput>(*this));
}

void FakeDesktop::sleep_ms(uint64_t ms) {
  events.push_back(fmt::format("sleep {}", ms));
  // No real time passes. The clock moves before the callback runs, so `on_sleep` sees the time at
  // the end of the sleep.
  if (clock) clock->advance(std::chrono::milliseconds(ms));
  if (on_sleep) on_sleep();
}

void FakeDesktop::post_cursor(Point p) { events.push_back(fmt::format("cursor {},{}", p.x, p.y)); }

std::vector<std::string> FakeDesktop::effects() const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (!e.starts_with("sleep ")) out.push_back(e);
  }
  return out;
}

std::string program_path() {
  if (const char* b = std::getenv("QUILM_BUILD_DIR"))
    return std::string(b) + "/src/computer_use/quilm-computer-use";
  // The program is built beside this test executable.
  std::error_code ec;
  // With an error code a failed read yields an empty path instead of throwing, which leaves the
  // bare program name.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "quilm-computer-use").string();
}

std::string peers_dir() {
  const char* s = std::getenv("QUILM_SOURCE_DIR");
  return std::string(s ? s : ".") + "/tests/peers";
}

std::map<std::string, std::string> base_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  // The sanitizer options pass through as well, so a sanitized child runs with the same settings
  // as the test. Unset variables are left out, not passed as empty.
  for (const char* k : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
  // Applied last, so `extra` overrides an inherited value.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// ---- Child ----

// ---- OverlayServer ----

OverlayServer::OverlayServer(std::chrono::milliseconds delay) : delay_(delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    std::abort();
  // The port was left at zero, so bind picked a free one; it has to be read back for base_url().
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      // Blocks until a client connects; the destructor's shutdown makes it fail, which ends the
      // thread.
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The stop flag is checked and the worker added under one lock, so no worker is added once
      // the destructor has set the flag.
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      // A thread for each connection keeps one delayed answer from holding up the others.
      workers_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  });
}

OverlayServer::~OverlayServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The acceptor is joined first: after that nothing can grow `workers_`, and the loop below can
  // walk it without the lock.
  acceptor_.join();
  for (auto& t : workers_) t.join();
}

std::string OverlayServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<OverlayServer::Hit> OverlayServer::hits() {
  std::lock_guard lk(mu_);
  return hits_;
}

void OverlayServer::serve(int fd) {
  std::string data;
  char b[4096];
  // One request per connection (we answer with Connection: close).
  size_t head_end;
  // The head may arrive in several pieces, and the last may already carry part of the body. A
  // client that closes before the blank line leaves no hit.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return;
    data.append(b, static_cast<size_t>(n));
  }
  Hit hit;
  std::string head = data.substr(0, head_end);
  // For "POST /cursor HTTP/1.1" the spaces are at 4 and 12, so the path is the 7 characters from
  // 5.
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  hit.method = head.substr(0, sp1);
  hit.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  size_t pos = head.find("\r\n");
  // `pos` stands on the line break before a header. The last header has none after it, so `next`
  // becomes npos and ends the loop.
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      // Header names are case-insensitive in HTTP, so they are compared in lower case; values keep
      // their case.
      std::string name = text::ascii_lower(line.substr(0, colon));
      std::string value(text::trim(line.substr(colon + 1)));
      if (name == "authorization") hit.authorization = value;
      if (name == "content-type") hit.content_type = value;
      if (name == "content-length") content_length = std::stoul(value);
    }
    pos = next;
  }
  std::string body = data.substr(head_end + 4);
  // Reads only what the head's last piece did not bring. If the client closes early, the partial
  // body is still recorded.
  while (body.size() < content_length) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    body.append(b, static_cast<size_t>(n));
  }
  hit.body = body;
  {
    // Recorded before the delay and the answer, so a client that has its response, or gave up
    // waiting, finds its request in hits().
    std::lock_guard lk(mu_);
    hits_.push_back(hit);
  }
  if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

std::string initialize_line(int id, std::string_view revision) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"test","version":"1"}}}}}})",
      id, revision);
}

// The arguments are inserted as they are, so they must already be valid JSON; doubled braces in
// the format stand for single ones.
std::string call_line(int id, std::string_view tool, std::string_view arguments_json) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
      tool, arguments_json);
}

}  // namespace quilm::computer_use::testing
