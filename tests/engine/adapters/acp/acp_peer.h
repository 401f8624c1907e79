// Where the scripted ACP agent of the end-to-end tests lives and the node program that runs it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "engine/support.h"
#include "support/programs.h"

namespace quilm::testing {

inline std::optional<std::filesystem::path> acp_node_program() { return find_node(); }

// The agent script, and whether node and the protocol SDK it is built on are installed.
inline std::filesystem::path acp_agent_script() { return source_dir() / "tests/peers/acp_agent/agent.mjs"; }
inline bool acp_peer_installed() {
  return acp_node_program() &&
         std::filesystem::exists(source_dir() / "tests/peers/node_modules/@agentclientprotocol/sdk");
}

// The events of one run as the front end sees them, as (kind, data).
inline std::vector<std::pair<std::string, Json>> acp_run_events(const engine::testing::CollectingSink& sink,
                                                                const std::string& run_id) {
  std::vector<std::pair<std::string, Json>> out;
  for (const Json& e : sink.of_run(run_id)) out.emplace_back(e.at("kind").get<std::string>(), e.at("data"));
  return out;
}

// The scripted agent's log, in order: its {"pid"} line, every {"in": message} it received and every
// {"reply": message} to its own requests.
inline std::vector<Json> acp_agent_log(const std::filesystem::path& log) {
  std::vector<Json> out;
  std::ifstream f(log);
  for (std::string line; std::getline(f, line);)
    if (auto v = json::parse(line)) out.push_back(*v);
  return out;
}
inline pid_t acp_agent_pid(const std::filesystem::path& log) {
  for (const Json& e : acp_agent_log(log))
    if (e.contains("pid")) return e["pid"].get<pid_t>();
  return 0;
}

}  // namespace quilm::testing
