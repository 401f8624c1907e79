// Test doubles and peers for the computer-use tests: a recording desktop with a manual clock,
// the real program as a child process, an Xvfb server and a recording overlay server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "computer_use/desktop.h"
#include "computer_use/session.h"
#include "support/child.h"
#include "support/xvfb.h"

namespace quilm::computer_use::testing {

// Records every effect as one line ("cursor 10,20", "move 10,20", "button left click",
// "wheel v 3", "key press control", "key click a", "type abc", "sleep 250", "capture 1").
// `fail_on` maps an event line to the error its operation returns (the event is still recorded).
class FakeDesktop final : public Desktop {
 public:
  std::vector<DisplayInfo> list;
  std::optional<std::string> displays_error;
  std::optional<std::string> capture_error;
  std::optional<std::string> input_error;
  std::map<std::string, std::string> fail_on;
  Point pointer{5, 6};
  std::optional<std::string> pointer_error;
  ManualClock* clock = nullptr;    // advanced by sleep_ms when set
  std::function<void()> on_sleep;  // runs inside every sleep (a tool "in progress")
  std::vector<std::string> events;

  FakeDesktop();
  // One primary display of the given size at (0, 0).
  static FakeDesktop single(uint32_t width, uint32_t height);

  Result<std::vector<DisplayInfo>> displays() override;
  Result<Image> capture(const DisplayInfo& d) override;
  Result<std::unique_ptr<InputDriver>> open_input() override;
  void sleep_ms(uint64_t ms) override;
  void post_cursor(Point p) override;

  // The events without the sleeps (most tests look at effects only).
  std::vector<std::string> effects() const;
  Result<void> record(std::string event);
};

std::string key_name(const Key& k);

// The built program, from QUILM_BUILD_DIR.
std::string program_path();
// tests/peers, from QUILM_SOURCE_DIR.
std::string peers_dir();

// A child process with pipes on its three standard streams and an explicit environment.
using Child = quilm::testing::PipedChild;

// The environment a program under test gets: PATH and HOME only, plus `extra`.
std::map<std::string, std::string> base_env(const std::map<std::string, std::string>& extra = {});

using quilm::testing::Xvfb;

// A loopback HTTP server that records each request and answers 200 (or waits `delay` first).
class OverlayServer {
 public:
  struct Hit {
    std::string method, path, authorization, content_type, body;
  };
  explicit OverlayServer(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~OverlayServer();
  std::string base_url() const;
  std::vector<Hit> hits();

 private:
  void serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::chrono::milliseconds delay_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<Hit> hits_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// JSON-RPC helpers for raw-line tests.
std::string initialize_line(int id, std::string_view revision = "2025-06-18");
std::string call_line(int id, std::string_view tool, std::string_view arguments_json = "{}");

}  // namespace quilm::computer_use::testing
