// What an engine adapter builds a command line from, and the command line it builds.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace quilm::engine {

// The checked description of one run, as launch preparation completes it. Optional texts are
// absent rather than blank.
struct RunSpec {
  std::filesystem::path cwd;                      // the workspace
  std::string prompt;                             // with the internal contributions appended
  std::vector<std::string> image_paths;           // pasted or attached images
  std::vector<std::filesystem::path> extra_dirs;  // granted folders beyond the workspace
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> permission;
  std::optional<std::string> provider_id;
  std::optional<std::string> memory_bot;
  std::optional<std::vector<std::string>> tool_constraints;
  bool native_compact = false;
  bool computer_use = false;
};

// One MCP server entry that was put into an agent's workspace configuration for a run, given
// back when the run ends.
struct WorkspaceInjection {
  std::string path;    // the configuration file
  std::string server;  // the entry's key under "mcpServers"
  bool created_file = false;
  friend bool operator==(const WorkspaceInjection&, const WorkspaceInjection&) = default;
};

// An agent command line with everything that belongs to its run.
struct EngineCommand {
  std::string program;
  std::vector<std::string> args;
  // Changes to the child's environment in order: a value sets the variable, none removes it.
  // A name appears at most once (set_env and remove_env replace an earlier change).
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  // Written to the child's standard input first; the input is closed afterwards unless
  // keep_stdin_open is set.
  std::optional<std::string> stdin_text;
  bool keep_stdin_open = false;
  // Files and folders of this run, removed when it ends.
  std::vector<std::filesystem::path> staging_paths;
  // MCP entries put into workspace files for this run, released when it ends.
  std::vector<WorkspaceInjection> computer_use_injections;
  // The session a new run starts under when the build chose its id (the agent is told it on the
  // command line); the launch registers and reports it like a resumed session's id.
  std::optional<std::string> session_id;

  void set_env(std::string name, std::string value);
  void remove_env(std::string name);
  // The change for `name`: absent when the command does not touch it; an empty optional inside
  // when it removes it.
  std::optional<std::optional<std::string>> env_change(std::string_view name) const;
  // Appends `flag` and then the value, when there is one.
  void add_option(std::string_view flag, const std::optional<std::string>& value);
  // The argument list with the program in front.
  std::vector<std::string> argv() const;

  friend bool operator==(const EngineCommand&, const EngineCommand&) = default;
};

// Adds the records to the command's list, in order.
void append_injections(std::vector<WorkspaceInjection>& list, const std::vector<WorkspaceInjection>& records);

// A local agent's whole environment: ours (with the overlay), then the command's changes, then
// the agents' PATH.
std::map<std::string, std::string> child_environment(const EngineCommand& command);

}  // namespace quilm::engine
