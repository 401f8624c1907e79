// The event loop that owns the main thread: closures posted from any thread run there, one at a
// time, in the order they were posted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quilm::host {

class MainLoop {
 public:
  // Queues `fn` to run on the loop's thread. Posting after the loop has ended drops the closure.
  void post(std::function<void()> fn);

  // Runs posted closures on the calling thread (which becomes the main thread) until `quit`;
  // returns the code given to `quit`. Closures still queued at that point are dropped.
  int run();

  // Ends `run` after the closure now running returns. The first code wins.
  void quit(int code);

  // Runs every closure queued now (and those they post) on the calling thread, then returns how many
  // ran. For tests, which drive the loop without a thread of its own.
  size_t run_pending();

  bool on_main_thread() const;
  bool ended() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool ended_ = false;
  // Read without the lock: every call from a socket's thread asks it.
  std::atomic<std::thread::id> owner_{};
};

}  // namespace quilm::host
