#include "engine/jsonrpc.h"

#include <nlohmann/json.hpp>

namespace quilm::engine::jsonrpc {

std::optional<std::string> id_string(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace quilm::engine::jsonrpc
