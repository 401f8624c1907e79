// A Codex run's provider channel and the API-key variables its model providers read.
//
// Secrets of a channel never reach the command line: the configuration overrides name environment
// variables, and the values travel in the child's environment.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "engine/engine_command.h"

namespace quilm::engine::codex_provider_env {

// The base address of a channel that names none.
inline constexpr std::string_view kDefaultOpenAiBase = "https://api.openai.com/v1";

// Turns the selected provider (its "/settingsConfig/config" TOML text and "model") and its
// environment ("OPENAI_API_KEY", "OPENAI_BASE_URL") into "-c" overrides and child variables.
Result<void> apply_channel_config(EngineCommand& command, const Json& provider,
                                  const std::map<std::string, std::string>& provider_env,
                                  const RunSpec& spec);

// The env_key names of the providers under "model_providers" of a TOML text (valid variable names
// only); empty for a text that is not TOML.
std::set<std::string> model_providers_entry(std::string_view toml_text);

// The env_key variables the run's providers read that neither the command nor this process has.
// Blocking (reads the Codex configuration).
std::vector<std::string> missing_provider_keys(const EngineCommand& command);

}  // namespace quilm::engine::codex_provider_env
