// What the memory area offers: the bot-memory store and its approval queue, the commands of the
// front end, the memory MCP server, and the agent-memory store with its commands.
#pragma once

#include "memory/agent_commands.h"
#include "memory/agent_consolidate.h"
#include "memory/agent_extract.h"
#include "memory/agent_store.h"
#include "memory/commands.h"
#include "memory/mcp_server.h"
#include "memory/pending.h"
#include "memory/store.h"
