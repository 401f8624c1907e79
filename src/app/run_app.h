// The program's one entry: the command-line modes, then the desktop application.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/fwd.h"

namespace quilm::app {

enum class Mode { McpLazy, ComputerUseMcp, MemoryMcp, Desktop };

// The mode the arguments select (argv[0], the program path, counts for the flags that may stand
// anywhere): "--mcp-lazy" only as the first argument after the program path; then
// "--computer-use-mcp" and "--memory-mcp" anywhere, matched as whole arguments.
Mode select_mode(const std::vector<std::string>& argv);

// The lazy proxy's server command and arguments: what follows "--mcp-lazy --"; else the error
// "usage: --mcp-lazy -- <command> [args…]".
struct LazyCommand {
  std::string command;
  std::vector<std::string> args;
};
std::optional<LazyCommand> parse_lazy_args(const std::vector<std::string>& argv);

// Runs the program and returns its exit code (paths that end the process themselves never return).
int run_app(int argc, char** argv);

// The single-instance callback: a later start of the program shows, restores and focuses "main".
void focus_main_window(host::Host& host, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace quilm::app
