// What the MCP area reads of the runs' MCP state: the runtime maps that the launch and the stream
// reader keep (run sessions by key, the servers each agent reported).
#pragma once

#include "engine/stream/mcp_runtime.h"
