/*
 * Looks up an engine's driver by id and answers nullopt when the table is absent, the id is
 * unlisted or its function is empty.
 */
#include "engine/launch/session_driver.h"

#include "core/runtime_asio.h"

namespace quilm::engine::launch {

std::optional<SessionDriver> session_driver(const EngineServices& services, std::string_view engine) {
  if (!services.session_drivers) return std::nullopt;
  auto it = services.session_drivers->by_engine.find(engine);
  if (it == services.session_drivers->by_engine.end() || !it->second) return std::nullopt;
  return it->second;
}

}  // namespace quilm::engine::launch
