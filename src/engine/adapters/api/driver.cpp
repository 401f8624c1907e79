// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/api/driver.h"

#include "core/runtime_asio.h"
#include "engine/adapters/api/api_task.h"
#include "engine/launch/session_driver.h"
#include "settings/settings.h"

namespace quilm::engine::openai_api {

namespace {

runtime::Task<void> drive(launch::SessionRun run) {
  // Held to the end of the run: the staging files and the registry entries go with it.
  std::shared_ptr<launch::RunCleanupGuard> cleanup = std::move(run.cleanup);
  ApiRun api;
  api.ctx = run.ctx;
  api.workspace_path = run.workspace_path;
  api.prompt = run.spec.prompt;
  api.session_id = run.spec.session_id;
  api.generation = run.generation;
  api.image_paths = run.spec.image_paths;
  api.model = run.spec.model;
  api.effort = run.spec.effort;
  api.permission = run.spec.permission;
  api.cancelled = run.cancelled;
  if (run.services) api.memory = run.services->memory;
  if (run.services) api.install_skill = run.services->install_skill;
  ApiTaskOptions options;
  options.load = mcp_bridge::default_load_options(
      run.ctx.db.get(), run.services ? run.services->hooks.mcp_bridge_servers : mcp_bridge::ServerSource{});
  options.connect.client_version = std::string(settings::kAppVersion);
  co_await run_api_task(std::move(api), std::move(options));
}

}  // namespace

void add_api_session_driver(launch::SessionDrivers& drivers) { drivers.add("api", drive); }

}  // namespace quilm::engine::openai_api
