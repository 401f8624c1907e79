// The registry of running worktree creations and their cancellation tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilm::git_worktree {

// A "cancelled" flag shared by a worktree creation, its git runs and the registry, and a waiting
// point that wakes everyone waiting on it.
class CancellationToken {
 public:
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Blocks until cancelled or `timeout`; returns whether it was cancelled.
  bool wait_for(std::chrono::milliseconds timeout);
  // Calls `fn` once when the token is cancelled (at once when it already is).
  void on_cancel(std::function<void()> fn);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> waiters_;
};
using CreationCancelToken = CancellationToken;

// The tokens by creation id, behind their lock; only the three functions below reach them.
class WorktreeCreations {
 public:
  // How many creations are registered.
  std::size_t size() const {
    std::lock_guard lk(mu);
    return tokens.size();
  }

 private:
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<CancellationToken>> tokens;

  friend std::shared_ptr<CancellationToken> register_creation(WorktreeCreations& creations,
                                                              const std::string& creation_id);
  friend void unregister_creation(WorktreeCreations& creations, const std::string& creation_id);
  friend bool cancel_creation(WorktreeCreations& creations, const std::string& creation_id);
};

// A fresh token under `creation_id`, replacing an earlier one of that id.
std::shared_ptr<CancellationToken> register_creation(WorktreeCreations& creations,
                                                     const std::string& creation_id);
void unregister_creation(WorktreeCreations& creations, const std::string& creation_id);
// Tells the creation registered under `creation_id` to stop; false when there is none. The entry
// stays: the creation removes it when it ends.
bool cancel_creation(WorktreeCreations& creations, const std::string& creation_id);

}  // namespace quilm::git_worktree
