// The engines as plugins see them ("host:models").
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime_asio.h"

namespace quilm::engine {
struct EngineServices;
}

namespace quilm::plugin_host {

// `plugin_list_engines`: "host:models", then the engine core's list, every engine, unchanged.
runtime::Task<Result<Json>> plugin_list_engines(engine::EngineServices& services, std::string plugin_id);

}  // namespace quilm::plugin_host
