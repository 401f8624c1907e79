// The relay client's tests: a manual clock that tells which waits were set, and one connection task
// over a relay slot of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "core/time.h"
#include "relay/relay.h"
#include "support/agent_server.h"
#include "support/loopback_http.h"
#include "support/wait.h"
#include "web/server.h"

namespace quilm::relay::testing {

using namespace std::chrono_literals;
using quilm::testing::AgentServer;
using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using quilm::testing::wait_until;

// A manual clock that writes down each wait set on it (its length from the moment it was set), so
// a test moves time on only once the task waits for what the test expects.
class StepClock final : public Clock {
 public:
  int64_t wall_ms() const override { return inner_.wall_ms(); }
  time_point steady() const override { return inner_.steady(); }
  Timer at(time_point when, std::function<void()> fire) const override {
    {
      std::lock_guard lk(mu_);
      set_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - inner_.steady()));
    }
    cv_.notify_all();
    return inner_.at(when, std::move(fire));
  }
  // Waits until a wait of length `d` has been set (and takes it off the list); false after a minute.
  bool wait_set(std::chrono::milliseconds d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] {
      for (auto it = set_.begin(); it != set_.end(); ++it)
        if (*it == d) {
          set_.erase(it);
          return true;
        }
      return false;
    });
  }
  void advance(std::chrono::milliseconds d) { inner_.advance(d); }

 private:
  ManualClock inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::deque<std::chrono::milliseconds> set_;
};

// One connection task of generation 7 in a slot of its own, on a StepClock.
class ConnectionTask {
 public:
  ConnectionTask() { status_->handle = RelayHandle{RelayInfo{}, stop_, kGeneration}; }
  ~ConnectionTask() { stop(); }

  RelayContext context() {
    RelayContext ctx;
    ctx.status = status_;
    ctx.emit_relay = [this] { ++emits; };
    ctx.timings.clock = &clock;
    ctx.timings.on_control_frame = [this] { ++control_frames; };
    ctx.ca_file = ca_file;
    ctx.limits = limits;
    return ctx;
  }
  void start(const std::string& agent_url, uint16_t port = 1) {
    task_ = runtime::spawn(run_agent_connection(context(), agent_url, stop_, kGeneration, port));
  }
  // Starts against `service` with the key "K" and streams to local `port`: the service's end of
  // the connection once the task says it is connected, else null (and the test fails).
  std::shared_ptr<AgentServer::Conn> connect(AgentServer& service, uint16_t port = 1) {
    start(service.address() + "/agent?key=K", port);
    auto conn = service.next_connection();
    if (!conn) {
      ADD_FAILURE() << "no connection reached the service";
      return nullptr;
    }
    if (!wait_connected(true)) {
      ADD_FAILURE() << "the task never said it was connected: " << error().value_or("no error");
      return nullptr;
    }
    return conn;
  }
  // Sets the stop signal and waits for the task's end; false when it did not end.
  bool stop() {
    stop_->set();
    return !task_ || quilm::testing::wait_until([&] { return task_.finished(); });
  }
  bool finished() const { return task_.finished(); }
  RelayInfo info() {
    std::lock_guard lk(status_->mu);
    return status_->handle ? status_->handle->info : RelayInfo{};
  }
  std::optional<std::string> error() { return info().error; }
  bool wait_error(const std::string& want) {
    return quilm::testing::wait_until([&] { return error() == want; });
  }
  bool wait_connected(bool want) {
    return quilm::testing::wait_until([&] { return info().connected == want; });
  }

  static constexpr uint64_t kGeneration = 7;
  StepClock clock;
  std::atomic<int> emits{0};
  std::atomic<int> control_frames{0};
  std::string ca_file;
  RelayLimits limits;

 private:
  std::shared_ptr<RelayStatus> status_ = std::make_shared<RelayStatus>();
  std::shared_ptr<web::StopFlag> stop_ = std::make_shared<web::StopFlag>();
  runtime::TaskHandle task_;
};

// A loopback port nothing listens on.
uint16_t closed_port();

// Frames the way the service writes them.
std::string open_frame(uint64_t id, bool ws, std::string method, std::string path,
                       Json headers = Json::object());
std::string body_frame(uint64_t id, std::string_view bytes);
std::string end_frame(uint64_t id);
std::string data_frame(uint64_t id, std::string_view bytes, std::optional<bool> text);
std::string close_frame(uint64_t id);

}  // namespace quilm::relay::testing
