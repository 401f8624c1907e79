// The model a Claude run will use, worked out before the agent reports anything.
//
// A Claude run often names no concrete model: "default" or an alias such as "opus", which the
// Claude program turns into a model id from its settings files, its environment and the cloud
// channel it is switched to. The same resolution is done here so that the run's first event can
// carry the model.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine/engine_command.h"
#include "engine/launch/hooks.h"

namespace quilm::engine::launch {

// What a sequence of Claude settings documents says, later documents overriding earlier ones.
struct ClaudeChannelSettings {
  std::optional<std::string> settings_model;   // "model"
  std::optional<std::string> env_model;        // env ANTHROPIC_MODEL
  std::map<std::string, std::string> aliases;  // "opus" -> env ANTHROPIC_DEFAULT_OPUS_MODEL, ...
  std::map<std::string, std::string> env;      // every string of "env" seen
};

// Merges one settings document (JSON text; anything else is ignored).
void read_channel_settings(ClaudeChannelSettings& state, std::string_view document);

// The configured model (the environment's before the settings'), through the alias map, with a
// trailing "[1m]" kept.
std::optional<std::string> resolve_model_keep_1m(const ClaudeChannelSettings& state);

// The user's Claude configuration folder: CLAUDE_CONFIG_DIR, else ~/.claude.
std::filesystem::path claude_config_dir();

// The model a local Claude launch of `model` uses according to the user's own Claude settings and
// environment: "default" becomes the configured model; an alias goes through the alias map.
std::optional<std::string> resolve_launch_model(std::string_view model);

// The model the run reports: see the .cpp for the steps. `program` is the program text of the
// launch; none when the answer cannot be told.
std::optional<std::string> claude_launch_model(const LaunchHooks& hooks, const RunSpec& spec, const std::string& program,
                                               const std::optional<Json>& provider, const EnvMap& env,
                                               bool remote);

}  // namespace quilm::engine::launch
