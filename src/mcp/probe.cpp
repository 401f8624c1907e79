#include "mcp/probe.h"

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/record.h"
#include "mcp/inventory.h"
#include "mcp/launch.h"

namespace quilm::mcp {

// clang-format off
QUILM_JSON_DEFINE(McpProbeRequest,
    {"entryId", &R::entryId},
    {"workspace", &R::workspace, json::flags::defaulted | json::flags::null_default},
    {"planFingerprint", &R::planFingerprint, json::flags::defaulted | json::flags::null_default});
// clang-format on

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json pair_list(const Pairs& pairs) {
  Json out = Json::array();
  for (const auto& [k, v] : pairs) out.push_back(Json::array({k, v}));
  return out;
}

std::vector<std::string> names(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [k, _] : pairs) out.push_back(k);
  return out;
}

}  // namespace

Json to_json(const McpProbePlan& p) {
  Json j = Json::object();
  j["kind"] = p.kind;
  j["command"] = opt_text(p.command);
  j["args"] = p.args;
  j["cwd"] = opt_text(p.cwd);
  j["envKeys"] = p.env_keys;
  j["url"] = opt_text(p.url);
  j["headerKeys"] = p.header_keys;
  j["fingerprint"] = p.fingerprint;
  return j;
}

namespace probe {

std::string plan_fingerprint(const McpServerDefinition& d) {
  Json a = Json::array();
  a.push_back(launch::transport_of(d));
  a.push_back(opt_text(d.transport));
  a.push_back(opt_text(d.command));
  a.push_back(d.args);
  a.push_back(opt_text(d.cwd));
  a.push_back(pair_list(d.env));
  a.push_back(opt_text(d.url));
  a.push_back(pair_list(d.headers));
  return ids::sha256_hex(json::dump(a));
}

McpProbePlan build_plan(const McpServerDefinition& d) {
  McpProbePlan p;
  p.kind = launch::transport_of(d);
  p.command = d.command;
  p.args = d.args;
  p.cwd = d.cwd;
  p.env_keys = names(d.env);
  if (d.url) p.url = redact_url(*d.url);
  p.header_keys = names(d.headers);
  p.fingerprint = plan_fingerprint(d);
  return p;
}

McpResult<void> check_confirmation(const McpServerDefinition& d, const std::optional<std::string>& fingerprint) {
  if (!d.workspace_file) return {};
  if (fingerprint && *fingerprint == plan_fingerprint(d)) return {};
  return std::unexpected(McpError::conflict("workspace MCP config changed since it was confirmed; confirm it again"));
}

}  // namespace probe

Result<Json> mcp_probe_plan(db::Db& db, McpProbeRequest request) {
  auto ws = resolve_workspace(request.workspace, db);
  if (!ws) return fail(error_text(ws.error()));
  auto def = find_config_entry(request.entryId, *ws);
  if (!def) return fail(error_text(def.error()));
  return to_json(probe::build_plan(*def));
}

}  // namespace quilm::mcp
