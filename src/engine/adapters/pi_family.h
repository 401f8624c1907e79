// The pi family's configuration files as the front end reads and writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine/adapters/pi/pi_family_env.h"

// What the transcript readers use of the pi family's message shapes (defined with the adapter).
namespace quilm::engine::pi_family {
std::optional<std::string> image_block_data_url(std::string_view engine_id, const Json& block);
std::string join_with_middle_dot(std::string_view name, const std::optional<std::string>& intent);
}  // namespace quilm::engine::pi_family
