// The sixteen tools: names, descriptions, input schemas and the handler behind each.
#pragma once

#include <string_view>
#include <vector>

#include "computer_use/desktop.h"
#include "computer_use/tools.h"

namespace quilm::computer_use {

struct ToolEntry {
  std::string_view name;
  std::string_view description;
  const Json* input_schema;  // cached for the life of the process
  ToolResult (*handler)(Desktop& desktop, const Json& arguments);
};

// The catalogue in listing order (names ascending byte by byte).
std::vector<ToolEntry> tool_router();

// The MCP Tool object: exactly "name", "description" and "inputSchema".
Json tool_object(const ToolEntry& e);

}  // namespace quilm::computer_use
