#include "engine/launch/hooks.h"

#include <mutex>

#include "core/log.h"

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

void remove_staging_paths(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    // remove_all does not follow links: a link inside a staged folder (the Grok sessions link)
    // goes, its target stays.
    std::filesystem::remove_all(p, ec);
    if (ec) log::line("engine", fmt::format("failed to remove staging path {}: {}", p.string(), ec.message()));
  }
}

}  // namespace quilm::engine::launch
