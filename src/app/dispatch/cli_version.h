// The CLI lifecycle of the engines the application offers: version status, the update plan and
// the npm update run with its progress events.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/process.h"

namespace quilm::app::dispatch::cli {

// The argument trimmed of white space at both ends, when it is an offered engine id
// (engine::ENGINE_IDS); otherwise "未知引擎：{}" with the argument exactly as received.
Result<std::string> check_engine(std::string_view engine);

struct CliVersionStatus {
  std::string engine;
  bool installed = false;
  std::optional<std::string> local_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> update_kind;
};
QUILM_JSON_RECORD(CliVersionStatus);

struct CliUpdatePlan {
  std::string engine;
  std::string action;  // "update" or "install"
  std::string kind;    // "npm", "native" or "none"
  std::vector<std::string> command;
  std::string manualCommand;
  std::optional<std::string> terminalCommand;
  bool canRun = false;
  std::vector<std::string> blockers;
  std::string platform;
};
QUILM_JSON_RECORD(CliUpdatePlan);

struct UpdateResult {
  bool ok = true;
  std::optional<std::string> version;
};
QUILM_JSON_RECORD(UpdateResult);

// ---- the pieces -------------------------------------------------------------------------------

// The npm package of an engine's CLI, from a fixed table; none for every other engine.
std::optional<std::string_view> npm_package_for_engine(std::string_view engine_id);
// "npm", "native" or none, from the engine and the path its CLI resolves to.
std::optional<std::string> detect_install_kind(std::string_view engine_id, const std::string& executable);
enum class InstallKind { npm, native, other };
InstallKind parse_install_kind(std::string_view kind);

using Version = std::array<uint64_t, 3>;
std::optional<uint64_t> leading_number(std::string_view text);
std::optional<Version> parse_version(std::string_view text);
// Both texts parse and the latest triple is greater.
bool is_newer(const std::optional<std::string>& local, const std::optional<std::string>& latest);

// At most this much of each stream is kept from a timed run.
inline constexpr size_t kOutputCap = (size_t(1) << 20) + 1;

struct ProcessOutput {
  std::string out;
  std::string err;
  std::optional<int> code;
  bool timed_out = false;
};
// Runs the command with empty standard input; at the limit its process group and tree are killed.
// Each stream is read to its end, keeping kOutputCap bytes (decoded lossily as UTF-8).
Result<ProcessOutput> run_with_timeout(std::vector<std::string> argv, std::chrono::milliseconds limit);

// Runs `program --version` (10 seconds). `ran`: it could be started; `version`: the first non-empty
// line of its standard output, trimmed; standard error is not read for it.
struct ProbeResult {
  std::optional<std::string> version;
  bool ran = false;
};
ProbeResult probe_cli_version(const std::string& program,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));
// `npm view <package> version` (15 seconds): the first non-empty line, or none.
std::optional<std::string> npm_latest_version(const std::optional<std::string>& package,
                                              std::chrono::milliseconds limit = std::chrono::seconds(15));
// The npm program found on the search path (or the bare "npm") and the install arguments; the
// package comes only from the fixed table.
std::pair<std::string, std::vector<std::string>> build_update_command(std::string_view package);

enum class ShellKind { posix, fish, powershell, cmd, other };
ShellKind shell_kind(std::string_view shell_path);

inline constexpr std::string_view kSentinel = "__QUILM_CLI_DONE__";
// The vendor's install scripts: (shell script URL, PowerShell script URL).
std::pair<std::string, std::string> native_installer_url(std::string_view engine_id);
// The line for the built-in terminal, ending in the sentinel and the exit status where the shell
// family allows it. curl takes https only, so a redirect cannot downgrade the script's download.
std::string terminal_install_command(std::string_view engine_id, ShellKind shell);
std::string manual_install_command(std::string_view engine_id);

// ---- the update run ---------------------------------------------------------------------------

struct ProgressEmitter {
  std::shared_ptr<event_sink::EventSink> sink;
  std::string run_id;
  std::string engine;
};
void push_progress(const ProgressEmitter& e, std::string_view phase, std::optional<std::string> line,
                   std::optional<bool> exit_ok);
void flush_progress(const ProgressEmitter& e);
// Reads one stream line by line, pushing each line (cut to 1000 characters) as a record of
// `stream`; keeps up to 1 MiB of whole lines for the failure message.
std::string stream_update_output(int fd, std::string_view stream, const ProgressEmitter& e);
// The end of `text` within `limit` bytes, starting on a character boundary, trimmed.
std::string output_tail(std::string_view text, size_t limit);

// The npm run of an update: "started", the output lines, "finished"; then the probe of
// `executable` on success. Errors are the user-facing texts.
Result<UpdateResult> run_npm_update(const std::string& npm, const std::vector<std::string>& args,
                                    const std::string& executable, const ProgressEmitter& e,
                                    std::chrono::milliseconds limit = std::chrono::seconds(420));

// ---- the commands -----------------------------------------------------------------------------

Result<CliVersionStatus> cli_version_status(const std::string& engine);
Result<CliUpdatePlan> cli_update_plan(const std::string& engine);
Result<UpdateResult> cli_update(const std::string& engine, const std::string& run_id, AppState& state);

}  // namespace quilm::app::dispatch::cli
