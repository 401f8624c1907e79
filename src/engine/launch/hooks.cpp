#include "engine/launch/hooks.h"

#include <mutex>

#include "engine/stream/reader.h"

namespace quilm::engine::launch {

namespace {
struct HookSlot {
  std::mutex mu;
  LaunchHooks hooks;
};
HookSlot& slot() {
  static HookSlot s;
  return s;
}
}  // namespace

void set_launch_hooks(LaunchHooks hooks) {
  reader::set_injection_releaser(hooks.release_injections);
  std::lock_guard lk(slot().mu);
  slot().hooks = std::move(hooks);
}

LaunchHooks launch_hooks() {
  std::lock_guard lk(slot().mu);
  return slot().hooks;
}

void release_injections(const std::vector<WorkspaceInjection>& injections) {
  if (injections.empty()) return;
  auto hooks = launch_hooks();
  if (hooks.release_injections) hooks.release_injections(injections);
}

}  // namespace quilm::engine::launch
