// docs/commands.md, rendered from the command table: every command with its kind, reach, owner,
// arguments and whether its body is in this build.
#pragma once

#include <string>

namespace quilm::app::dispatch {

std::string command_list_markdown();

}  // namespace quilm::app::dispatch
