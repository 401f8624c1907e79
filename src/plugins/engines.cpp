#include "plugins/engines.h"

#include "engine/tasks.h"
#include "plugins/host.h"

namespace quilm::plugin_host {

runtime::Task<Result<Json>> plugin_list_engines(engine::EngineServices& services, std::string plugin_id) {
  if (auto gate = require_permission(plugin_id, "host:models"); !gate) co_return std::unexpected(gate.error());
  auto task = engine::list_engines_task(services);
  co_return co_await std::move(task);
}

}  // namespace quilm::plugin_host
