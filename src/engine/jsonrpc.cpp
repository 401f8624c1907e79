#include "engine/jsonrpc.h"

#include <nlohmann/json.hpp>

namespace quilm::engine::jsonrpc {

Json request(const Json& id, std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  return m;
}

Json notification(std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  return m;
}

Json result(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error(const Json& id, std::int64_t code, const std::string& message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = std::move(err);
  return m;
}

std::optional<std::string> id_string(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace quilm::engine::jsonrpc
