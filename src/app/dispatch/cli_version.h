// The CLI version check and the CLI update of the engines the application offers.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quilm::app {
struct AppState;
}

namespace quilm::app::dispatch::cli {

// The engines the application offers; the version check and the update accept only these.
inline constexpr std::string_view kOfferedEngines[] = {"api", "hermes"};

// The argument trimmed of white space at both ends, when it is an offered engine id; otherwise
// "未知引擎：{}" with the argument exactly as received.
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

// Runs `program --version` (at most 10 seconds; on the limit its process tree is ended and what it
// printed so far still counts). `ran`: it could be started and waited for; `version`: the first
// non-empty line of its standard output, trimmed.
struct ProbeResult {
  std::optional<std::string> version;
  bool ran = false;
};
ProbeResult probe_cli_version(const std::string& program);

// The program that runs an offered engine's CLI.
std::string engine_program(const std::string& engine_id);

// The engine check, then the version probe of the engine's program. Neither offered engine has an
// npm package or an install kind, so there is never a published version to compare with.
Result<CliVersionStatus> cli_version_status(const std::string& engine);

// Neither offered engine has an install kind, so the update always declines (after the engine
// check). `run_id` and the state are read by the command but take no part in the answer.
Result<void> cli_update(const std::string& engine, const std::string& run_id, AppState& state);

}  // namespace quilm::app::dispatch::cli
