// What the agents report of their MCP servers while they run.
//
// Two process-wide tables, each behind its own mutex and created on first use: id (run id or
// session id) -> runtime key, filled by the run launch; runtime key -> the latest report of the
// agent's MCP servers with their tools. The run-event dispatcher stores the reports and marks an
// entry seen when its run ends or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quilm::engine::mcp_runtime {

// One MCP server as the agent reported it, with its tools.
struct ServerReport {
  std::string name;
  Json reported;                   // the agent's own record of the server
  std::vector<std::string> tools;  // the server's tools, without their "mcp__<server>__" prefix
  bool computer_use = false;       // the server is our computer-use server ("quilm-computer")
};

struct RuntimeEntry {
  std::vector<ServerReport> servers;
  std::optional<std::string> session_id;
  std::int64_t updated_at = 0;  // wall-clock milliseconds
  bool seen = false;
};

// Records id -> key when both are non-empty.
void register_session(const std::string& id, const std::string& key);
// The key registered for the id.
std::optional<std::string> key_for(std::string_view id);
// Sets the seen flag of the entry of the id's key; nothing when the id has no runtime.
void mark_session_seen(std::string_view id);
// Stores the entry under the key unless the stored one is newer.
void store_entry(const std::string& key, RuntimeEntry entry);
std::optional<RuntimeEntry> entry(std::string_view key);
// Tests: empty both tables.
void reset_for_tests();

// The servers of a report: each reported server (an object with "name", or a plain name) with the
// tools of `tools` that start with "mcp__<name>__" (compared in lower case), prefix removed.
std::vector<ServerReport> servers_from_report(const std::vector<Json>& servers,
                                              const std::vector<std::string>& tools);

}  // namespace quilm::engine::mcp_runtime
