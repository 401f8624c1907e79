#include "app/dispatch/plugin_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/dispatch/glue.h"
#include "app/event_hub.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "engine/tasks.h"
#include "plugins/market_install.h"
#include "plugins/plugins.h"

namespace quilm::app::dispatch::plugin_commands {

namespace {

// The registry is a file: read it on the blocking pool.
Result<std::vector<std::string>> checked_permissions(std::string plugin_id) {
  auto permissions = QTRY(plugin_caps::require_enabled_plugin(plugin_id));
  QTRY_VOID(plugin_caps::require_agent_grant(plugin_id, permissions));
  return permissions;
}

// Starting a run also needs a plugin that is not quarantined.
Result<std::vector<std::string>> checked_start_permissions(std::string plugin_id) {
  auto permissions = QTRY(plugin_caps::require_active_plugin(plugin_id));
  QTRY_VOID(plugin_caps::require_agent_grant(plugin_id, permissions));
  return permissions;
}

}  // namespace

runtime::Task<Result<engine::SendResult>> plugin_agent_start(
    engine::EngineServices& services, std::string plugin_id, std::string engine, std::string prompt,
    std::string workspace_path, std::optional<std::string> model, std::optional<std::string> provider_id,
    std::optional<std::string> session_id, std::optional<bool> read_only,
    std::optional<std::string> request_id) {
  QCO_RETURN_IF_ERROR(co_await runtime::on_blocking(checked_start_permissions, plugin_id));
  auto plan = glue::plan_plugin_agent_run(plugin_id, engine, std::move(model), read_only, request_id);
  if (!plan) co_return fail(std::move(plan).error());

  engine::RunRequest request;
  request.engine = std::move(engine);
  request.workspace_path = std::move(workspace_path);
  request.prompt = std::move(prompt);
  request.session_id = std::move(session_id);
  request.model = std::move(plan->model);
  request.permission = std::move(plan->permission);
  request.provider_id = std::move(provider_id);
  request.run_id = std::move(plan->run_id);
  request.allowed_tools = std::move(plan->allowed_tools);
  request.services = &services;
  request.sink = services.plugin_agent_events;
  // A named request, not a temporary inside the co_await (g++ 12 would destroy it twice).
  co_return co_await engine::start_run(std::move(request));
}

runtime::Task<Result<bool>> plugin_agent_interrupt(engine::EngineServices& services, std::string plugin_id,
                                                   std::string run_id) {
  QCO_RETURN_IF_ERROR(co_await runtime::on_blocking(checked_permissions, plugin_id));
  if (!plugin_caps::run_owned_by_plugin(plugin_id, run_id))
    co_return fail(fmt::format("{}: run id {} not owned by this plugin", plugin_id, run_id));
  co_return co_await engine::interrupt_session_task(services, std::move(run_id));
}

Result<plugins::PluginInfo> plugin_install_from_path(AppState& state, std::string path) {
  auto hub = state.event_hub;
  return plugins::plugin_install_from_path(std::move(path), [hub](const plugins::InstallProgress& p) {
    if (hub) event_sink::hub_emit(*hub, "plugin://install-progress", json::write_compact(p));
  });
}

Result<plugins::PluginInfo> plugin_install_from_marketplace(AppState& state, std::string id) {
  auto hub = state.event_hub;
  return plugins::market::install_from_marketplace(
      plugins::market::market(), plugins::plugins_dir(), plugins::registry_path(), id,
      [hub](const plugins::InstallProgress& p) {
        if (hub) event_sink::hub_emit(*hub, "plugin://install-progress", json::write_compact(p));
      });
}

}  // namespace quilm::app::dispatch::plugin_commands
