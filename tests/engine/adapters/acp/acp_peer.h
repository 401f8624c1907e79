// Where the scripted ACP agent of the end-to-end tests lives and the node program that runs it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace quilm::testing {

inline std::filesystem::path acp_source_dir() {
  const char* s = ::getenv("QUILM_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::current_path();
}

inline std::optional<std::filesystem::path> acp_node_program() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  return std::nullopt;
}

// The agent script, and whether node and the protocol SDK it is built on are installed.
inline std::filesystem::path acp_agent_script() { return acp_source_dir() / "tests/peers/acp_agent/agent.mjs"; }
inline bool acp_peer_installed() {
  return acp_node_program() && std::filesystem::exists(acp_source_dir() / "tests/peers/node_modules/@agentclientprotocol/sdk");
}

}  // namespace quilm::testing
