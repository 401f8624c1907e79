// The agent's child process of a run entry (engine/registry.h names it only), behind its lock.
#pragma once

#include <mutex>
#include <utility>

#include "platform/process.h"

namespace quilm::engine {

struct SharedChild {
  explicit SharedChild(platform::Child c) : child(std::move(c)) {}
  std::mutex mu;
  platform::Child child;
};

}  // namespace quilm::engine
