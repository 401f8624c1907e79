#include "platform/host/main_loop.h"

#include "core/log.h"

namespace quilm::host {
namespace {
// A failing task must not take the event loop (and so the application) down with it.
void run_task(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::line("host", fmt::format("a main-thread task failed: {}", e.what()));
  } catch (...) {
    log::line("host", "a main-thread task failed");
  }
}
}  // namespace

void MainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

int MainLoop::run() {
  std::unique_lock lk(mu_);
  owner_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(lk, [&] { return exit_code_ || !queue_.empty(); });
    if (exit_code_) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    run_task(fn);
    fn = nullptr;  // the closure's captures die outside the lock too
    lk.lock();
  }
  ended_ = true;
  auto dropped = std::move(queue_);
  lk.unlock();
  dropped.clear();
  return *exit_code_;
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lk(mu_);
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

size_t MainLoop::run_pending() {
  size_t n = 0;
  std::unique_lock lk(mu_);
  if (owner_.load() == std::thread::id{}) owner_ = std::this_thread::get_id();
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    run_task(fn);
    fn = nullptr;
    ++n;
    lk.lock();
  }
  return n;
}

bool MainLoop::on_main_thread() const { return owner_.load() == std::this_thread::get_id(); }

bool MainLoop::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

}  // namespace quilm::host
