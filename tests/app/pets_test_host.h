// A headless host running its event loop on a thread of its own, with one IPC client connected,
// so a test sees the events that the application's web views would receive.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/ipc_client.h"

namespace quilm::testing {

// Waits until everything posted to the host's main thread so far has run, and then the tasks those
// posted in turn (a window reports its move in a task of its own).
inline void drain_main_thread(host::Host& h) {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    auto f = done.get_future();
    h.run_on_main_thread([&] { done.set_value(); });
    f.wait();
  }
}

class RunningHost {
 public:
  using Json = nlohmann::ordered_json;
  struct Event {
    std::string name;
    Json payload;
  };

  explicit RunningHost(const std::filesystem::path& app_home,
                       std::vector<host::Monitor> monitors = {{"m0", 0, 0, 1920, 1080, 1.0}}) {
    host::HostOptions o;
    o.app_home = app_home;
    o.monitors = std::move(monitors);
    host_ = std::make_unique<host::Host>(std::move(o));
  }
  ~RunningHost() {
    client_.reset();  // the client leaves first, as a web view closes before its application
    if (thread_.joinable()) {
      host_->exit(0);
      thread_.join();
    }
  }

  host::Host& host() { return *host_; }

  // Runs the loop and connects the client; the client is registered before this returns.
  void start() {
    std::promise<void> ready;
    auto f = ready.get_future();
    host_->set_setup([&ready](host::Host&) -> Result<void> {
      ready.set_value();
      return {};
    });
    thread_ = std::thread([this] { host_->run(nullptr); });
    f.wait();
    auto c = host::IpcClient::connect(host_->socket_path());
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    drain();
  }

  // Waits until everything posted to the main thread so far has run.
  void sync() { drain_main_thread(*host_); }

  // The events that reached the client so far: a round trip through the socket puts every event
  // emitted before it ahead of its answer.
  std::vector<Event> drain() {
    std::vector<Event> out;
    auto r = client_->call("host", "windows", Json::object(), std::chrono::seconds(10),
                           [&](const std::string& name, const Json& payload) {
                             out.push_back({name, payload});
                           });
    EXPECT_TRUE(r && *r) << (r ? "closed" : r.error());
    return out;
  }

  // Names only, for tests that look at the sequence.
  std::vector<std::string> drain_names() {
    std::vector<std::string> names;
    for (auto& e : drain()) names.push_back(e.name);
    return names;
  }

  Json window(std::string_view label) {
    auto w = host_->get_window(label);
    return w ? w->snapshot() : Json();
  }

 private:
  std::unique_ptr<host::Host> host_;
  std::thread thread_;
  std::optional<host::IpcClient> client_;
};

// The flags both overlay windows share: shown, transparent, undecorated, fixed size, on top of
// everything and letting clicks through.
inline void expect_shown_overlay_window(const nlohmann::ordered_json& w) {
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["ignoreCursorEvents"], true);
  EXPECT_EQ(w["alwaysOnTop"], true);
  EXPECT_EQ(w["transparent"], true);
  EXPECT_EQ(w["decorations"], false);
  EXPECT_EQ(w["resizable"], false);
}

}  // namespace quilm::testing
