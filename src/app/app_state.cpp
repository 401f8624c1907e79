#include "app/app_state.h"

namespace quilm::app {

void BackgroundChild::set_event_task(std::shared_ptr<void> task) {
  std::lock_guard lk(event_task_mu_);
  event_task_ = std::move(task);
}

void BackgroundChild::drop_event_task() {
  // Released outside the lock: dropping the reader may run its own clean-up.
  std::shared_ptr<void> dropped;
  std::lock_guard lk(event_task_mu_);
  dropped.swap(event_task_);
}

bool BackgroundChild::has_event_task() const {
  std::lock_guard lk(event_task_mu_);
  return event_task_ != nullptr;
}

}  // namespace quilm::app
