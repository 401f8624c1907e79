// The checks of a read-only Codex planning run (permission "plugin-read-only"): an isolated Codex
// home, an audited Codex version, a read-only sandbox without network and approvals "never". Each
// check passes or gives one English error text; none changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "engine/engine_command.h"

namespace quilm::engine::codex_read_only {

// The run's permission is exactly "plugin-read-only".
bool is_plugin_read_only(const RunSpec& spec);

// None for a read-only Codex run (its model comes from the isolated home), else the model unchanged.
std::optional<std::string> model_for_plugin_run(std::string_view engine, bool read_only,
                                                const std::optional<std::string>& model);

// The command's CODEX_HOME: "Codex read-only launch has no isolated home" when it is not set there.
Result<std::string> isolated_home(const EngineCommand& command);

// The "initialize" reply must name Codex 0.154.0 in its user agent.
Result<void> check_audited_version(const Json& initialize_reply);

// The "config/read" reply (with layers) must show the isolated home's configuration with every
// outside influence switched off.
Result<void> prepare_isolated_home(const Json& config_reply, const std::string& home);

// The thread reply must confirm the read-only sandbox without network and approvals "never".
Result<void> verify_sandbox(const Json& thread_reply);

// An absolute path with a parent folder that has no "rules" entry.
bool layer_file_without_rules(std::string_view file);

}  // namespace quilm::engine::codex_read_only
