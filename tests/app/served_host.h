// A host that serves its IPC socket and answers through the dispatcher, with its event loop on a
// thread of its own: what the front end talks to, without the rest of the application's start.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "app/dispatch/dispatcher.h"
#include "platform/allocator.h"
#include "platform/host/host.h"

namespace quilm::app::testing {

class ServedHost {
 public:
  // The socket is <app_home>/ipc.sock. Register states on host() before start().
  explicit ServedHost(const std::filesystem::path& app_home)
      : home_(app_home), host_(std::make_unique<host::Host>(host::HostOptions{.app_home = app_home})) {
    platform::tune_allocator();  // as the program does at start
    host_->set_invoke_handler([h = host_.get()](host::Invocation inv, host::Reply reply) {
      dispatch::invoke(*h, std::move(inv), std::move(reply));
    });
  }
  ServedHost(const ServedHost&) = delete;
  ServedHost& operator=(const ServedHost&) = delete;
  ~ServedHost() {
    if (loop_.joinable()) {
      host_->exit(0);
      loop_.join();
    }
  }

  // Runs the event loop; returns once the socket is served.
  void start() {
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_ = std::thread([this, ready = std::move(ready)]() mutable {
      host_->run([&ready](host::Host&, const host::RunEvent& e) {
        if (e.kind == host::RunEventKind::Ready) ready.set_value();
      });
    });
    started.wait();
  }

  host::Host& host() { return *host_; }
  std::filesystem::path socket() const { return home_ / "ipc.sock"; }

 private:
  std::filesystem::path home_;
  std::unique_ptr<host::Host> host_;
  std::thread loop_;
};

}  // namespace quilm::app::testing
