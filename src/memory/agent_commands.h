// The agent-memory commands of the desktop front end. Each call opens a database of its own and
// runs as a plain blocking body (the dispatcher runs it on the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quilm::memory::agent_commands {

Result<Json> agent_memory_list(std::optional<std::string> kind, std::optional<std::string> status,
                               std::optional<std::string> q, std::optional<std::uint32_t> limit);
Result<Json> agent_memory_get(std::string id);
Result<Json> agent_memory_search(std::string q, std::optional<std::uint32_t> topk);
Result<Json> agent_memory_add(std::string content, std::optional<std::string> kind,
                              std::optional<std::string> keywords, std::optional<std::int64_t> importance);
Result<void> agent_memory_set_status(std::string id, bool expired);
Result<void> agent_memory_delete(std::string id);
Result<Json> agent_memory_counts();
// Runs whether or not the background consolidation is switched on.
Result<std::string> agent_memory_consolidate();

}  // namespace quilm::memory::agent_commands
