/*
 * Lets one thread stop a worktree creation running on another: the registry maps each creation id
 * to a shared token, and cancelling it sets a flag, wakes blocked waits and runs the registered
 * callbacks.
 */
#include "git/worktree_creations.h"

namespace quilm::git_worktree {

void CancellationToken::cancel() {
  std::vector<std::function<void()>> waiters;
  {
    // The flag changes under the lock, so `wait_for` cannot miss the wake-up and `on_cancel`
    // cannot add a callback after the swap.
    std::lock_guard lk(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  // Run without `mu_` held, so a callback may use this token again.
  for (auto& w : waiters) w();
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return is_cancelled(); });
}

void CancellationToken::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!is_cancelled()) {
      waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::shared_ptr<CancellationToken> register_creation(WorktreeCreations& creations,
                                                     const std::string& creation_id) {
  auto token = std::make_shared<CancellationToken>();
  std::lock_guard lk(creations.mu);
  creations.tokens[creation_id] = token;
  return token;
}

void unregister_creation(WorktreeCreations& creations, const std::string& creation_id) {
  std::lock_guard lk(creations.mu);
  creations.tokens.erase(creation_id);
}

bool cancel_creation(WorktreeCreations& creations, const std::string& creation_id) {
  std::shared_ptr<CancellationToken> token;
  {
    std::lock_guard lk(creations.mu);
    auto it = creations.tokens.find(creation_id);
    if (it == creations.tokens.end()) return false;
    token = it->second;
  }
  // The copied pointer keeps the token alive if the creation unregisters meanwhile.
  token->cancel();
  return true;
}

}  // namespace quilm::git_worktree
