// What the memory area offers: the bot-memory store and its approval queue, the commands of the
// front end, and the memory MCP server.
#pragma once

#include "memory/commands.h"
#include "memory/mcp_server.h"
#include "memory/pending.h"
#include "memory/store.h"
