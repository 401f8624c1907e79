/*
 * Builds JSON-RPC messages as layers over one shared envelope that holds the version member. Each
 * builder then adds its own members in the order they are to appear, and the overloads with params
 * extend the ones without, so a message with no params has no such member instead of a null one.
 */
#include "core/jsonrpc.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace quilm::jsonrpc {

namespace {
Json envelope() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  return m;
}
}  // namespace

Json request(const Json& id, std::string_view method) {
  Json m = envelope();
  m["id"] = id;
  m["method"] = std::string(method);
  return m;
}

Json request(const Json& id, std::string_view method, Json params) {
  Json m = request(id, method);
  m["params"] = std::move(params);
  return m;
}

Json notification(std::string_view method) {
  Json m = envelope();
  m["method"] = std::string(method);
  return m;
}

Json notification(std::string_view method, Json params) {
  Json m = notification(method);
  m["params"] = std::move(params);
  return m;
}

Json result(const Json& id, Json result) {
  Json m = envelope();
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error(const Json& id, std::int64_t code, std::string_view message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = std::string(message);
  Json m = envelope();
  m["id"] = id;
  m["error"] = std::move(err);
  return m;
}

Json reply(const Json& id, Json answer) {
  Json m = envelope();
  m["id"] = id;
  // Moves each member out of the caller's answer, so {"result": {}} with id 7 gives {"jsonrpc":
  // "2.0", "id": 7, "result": {}}. A member of the answer named like an envelope member would
  // replace it.
  for (auto& [k, v] : answer.items()) m[k] = std::move(v);
  return m;
}

}  // namespace quilm::jsonrpc
