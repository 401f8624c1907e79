// The agent-memory table and its indexes: part of the database's schema batch, and run again by
// the agent-memory store before its first use (every statement carries IF NOT EXISTS).
#pragma once

#include <string_view>

namespace quilm::db {

inline constexpr std::string_view kAgentMemorySchema = R"sql(
CREATE TABLE IF NOT EXISTS agent_memory (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL DEFAULT 'global',
  kind TEXT NOT NULL DEFAULT 'semantic',
  content TEXT NOT NULL,
  keywords TEXT NOT NULL DEFAULT '',
  importance INTEGER NOT NULL DEFAULT 5,
  status TEXT NOT NULL DEFAULT 'active',
  superseded_by TEXT,
  source TEXT NOT NULL DEFAULT 'model',
  origin_session TEXT NOT NULL DEFAULT '',
  access_count INTEGER NOT NULL DEFAULT 0,
  last_accessed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_memory_scope_status ON agent_memory(scope, status);
CREATE INDEX IF NOT EXISTS idx_agent_memory_kind ON agent_memory(kind);
)sql";

}  // namespace quilm::db
