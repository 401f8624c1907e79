#include "engine/launch/hooks.h"

#include <exception>

#include "core/log.h"

namespace quilm::engine::launch {

void release_injections(const InjectionRelease& release, const std::vector<WorkspaceInjection>& injections) {
  if (injections.empty() || !release) return;
  // Called from guards on every way out of a run: a failure is logged, never thrown on.
  try {
    release(injections);
  } catch (const std::exception& e) {
    log::info("engine", "failed to release workspace MCP entries: {}", e.what());
  }
}

}  // namespace quilm::engine::launch
