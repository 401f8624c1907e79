// Computer use on the desktop side.
//
// Agents drive the screen through our second program, quilm-computer-use, an MCP server they
// start themselves. Here we describe that server as an MCP server entry ("quilm-computer", with the
// cursor overlay's address and token in its environment), put such entries where agents read
// them (a JSON fragment for launchers that pass MCP configuration on the command line, or an entry
// in <workspace>/.omp/mcp.json), keep books of those injections so that each entry leaves the file
// with the last run that holds it (or at the next start, after a crash), run the driver in place
// of the desktop application for "--computer-use-mcp", and keep the "computer use is active" flag
// with its Escape shortcut.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/fwd.h"

namespace quilm::host {
enum class ShortcutState;
}  // namespace quilm::host

namespace quilm::computer_use {

inline constexpr std::string_view kServerName = "quilm-computer";
inline constexpr std::string_view kDriverName = "quilm-computer-use";
inline constexpr std::string_view kInjectionsFile = "computer-use-injections.json";
// What a workspace file that we create starts with: the published schema of the agent's MCP
// configuration, for editors that validate it.
inline constexpr std::string_view kOmpMcpSchema =
    "https://raw.githubusercontent.com/can1357/oh-my-pi/main/packages/coding-agent/src/config/"
    "mcp-schema.json";

// One MCP server entry that a launcher puts into an agent's configuration.
struct ServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in order
  bool operator==(const ServerSpec&) const = default;
};

// One injection of a run, given back when the run ends.
struct InjectionHandle {
  std::string path;    // the configuration file
  std::string server;  // the entry's key under "mcpServers"
  bool created_file = false;
  bool operator==(const InjectionHandle&) const = default;
};

// One line of the record file: how many live runs hold the entry `server` in the file `path`.
struct InjectionRecord {
  std::string path;
  bool created_file = false;  // the file did not exist before we first injected into it
  uint32_t count = 0;
  std::string server = std::string(kServerName);
  bool operator==(const InjectionRecord&) const = default;
};
QUILM_JSON_RECORD(InjectionRecord);

// The server name (for the launchers that name it).
inline std::string server_name() { return std::string(kServerName); }

// <directory of the running executable>/quilm-computer-use, when that file exists. Errors:
// "resolve own exe for computer use: {}", "{exe}: executable has no parent directory",
// "computer use driver not found at {path} — reinstall Velamor to restore it".
Result<std::filesystem::path> resolve_driver_path();
// The same lookup in a given folder.
Result<std::filesystem::path> resolve_driver_path_in(const std::filesystem::path& exe_dir);

// The "quilm-computer" entry: the driver, no arguments, and QUILM_CU_CONTROL and QUILM_CU_TOKEN
// while the cursor overlay's control channel runs (else no environment).
Result<ServerSpec> server_spec();
// {"command", "args", "env"?}: "env" only when there is at least one pair.
//
// The computer-use entry's environment holds the overlay's bearer token. Command lines are
// readable by every user of the machine (/proc/<pid>/cmdline), so a launcher hands such a fragment
// to its agent as a file (write_mcp_config_file), never as an argument.
Json server_json(const ServerSpec& spec);
// Writes {"mcpServers": {name: server_json(spec), …}} to `path` with mode 0600.
Result<void> write_mcp_config_file(const std::filesystem::path& path, const std::vector<ServerSpec>& specs);

// Adds each spec to <workspace>/.omp/mcp.json (creating the file when needed) unless the file has
// an entry of that name of its own, and counts it in the record file. Fails without writing
// anything when the file cannot be read or parsed or its "mcpServers" is not an object.
Result<std::vector<InjectionHandle>> inject_workspace_config(const std::filesystem::path& workspace,
                                                             const std::vector<ServerSpec>& specs);
// Gives the handles of one run back: an entry leaves its file with the last run holding it, and a
// file that we created goes with its last entry when it holds nothing else. Never fails.
void release_injections(const std::vector<InjectionHandle>& handles);
// At start-up: takes out every entry that the record file still lists (runs of an earlier process
// that ended without giving their handles back), then empties the record file.
void cleanup_stale_injections();
// Removes `names` from the file's "mcpServers"; deletes the file (and then its folder, when empty)
// instead of writing it back when `may_delete` is set and nothing but "$schema" and an empty
// "mcpServers" is left. Failures are ignored.
void remove_from_config_file(const std::filesystem::path& path, const std::vector<std::string>& names,
                             bool may_delete);

// The record file in the application home.
std::filesystem::path injections_file_path();
// Reads the record file: a missing or unusable file is an empty list; a record that does not fit
// is passed over alone (the others are kept).
std::vector<InjectionRecord> load_injections();
// Writes the record file through a temporary file and a rename; failures are ignored.
void save_injections(const std::vector<InjectionRecord>& records);

// The same operations on an explicit record file, for tests and for a second application home.
Result<std::vector<InjectionHandle>> inject_workspace_config_at(const std::filesystem::path& records_file,
                                                                const std::filesystem::path& workspace,
                                                                const std::vector<ServerSpec>& specs);
void release_injections_at(const std::filesystem::path& records_file,
                           const std::vector<InjectionHandle>& handles);
void cleanup_stale_injections_at(const std::filesystem::path& records_file);
std::vector<InjectionRecord> load_injections_at(const std::filesystem::path& records_file);
void save_injections_at(const std::filesystem::path& records_file,
                        const std::vector<InjectionRecord>& records);

// "--computer-use-mcp": runs the driver with our standard streams and returns its exit code (1 with
// a "[computer-use] …" line on standard error when it cannot be found or started).
int run_driver_passthrough();
int run_driver_passthrough_at(const std::filesystem::path& driver);

// ---- the active flag and the Escape shortcut ----

// Whether computer use is active in the front end.
bool is_active();
// Clears the flag and unregisters Escape (at quit and when the main window goes).
void deactivate(host::Host& host);
// The global-shortcut handler: a press while computer use is active sends "computeruse://escape"
// to the application's web views.
void on_global_shortcut(host::Host& host, const std::string& shortcut, host::ShortcutState state);

// Sets the flag (before anything can fail) and registers Escape while active; the outcome of the
// registration is not looked at.
Result<void> set_active(host::Host& host, bool active);

// Commands.
Result<void> computer_use_set_active(host::Host& host, bool active);
Result<void> computer_use_open_permission_settings(std::string_view kind);

}  // namespace quilm::computer_use
