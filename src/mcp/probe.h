// What a probe of an MCP entry would run, shown before anything runs, with a fingerprint of the
// whole definition: an entry from a file inside the workspace (a cloned repository's) is started
// only with the fingerprint of the plan the user confirmed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "mcp/records.h"

namespace quilm::db {
class Db;
}

namespace quilm::mcp {

struct McpProbeRequest {
  std::string entryId;
  std::optional<std::string> workspace;
  std::optional<std::string> planFingerprint;
};
QUILM_JSON_RECORD(McpProbeRequest);

struct McpProbePlan {
  std::string kind;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::string> env_keys;
  std::optional<std::string> url;  // masked
  std::vector<std::string> header_keys;
  std::string fingerprint;
};
Json to_json(const McpProbePlan& p);

Result<Json> mcp_probe_plan(db::Db& db, McpProbeRequest request);

namespace probe {

McpProbePlan build_plan(const McpServerDefinition& d);
std::string plan_fingerprint(const McpServerDefinition& d);
// Workspace-file definitions pass only with their current fingerprint: conflict "workspace MCP
// config changed since it was confirmed; confirm it again".
McpResult<void> check_confirmation(const McpServerDefinition& d, const std::optional<std::string>& fingerprint);

}  // namespace probe

}  // namespace quilm::mcp
