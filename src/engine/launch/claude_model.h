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

// What a sequence of Claude settings documents says about models, later documents overriding
// earlier ones. Only strings that are not blank count; they are kept trimmed.
struct ClaudeChannelSettings {
  std::optional<std::string> anthropic_model;           // env ANTHROPIC_MODEL
  std::optional<std::string> model;                     // "model"
  std::map<std::string, std::string> alias_overrides;   // "opus" -> env ANTHROPIC_DEFAULT_OPUS_MODEL, ...
  std::map<std::string, std::string> channel_switches;  // env CLAUDE_CODE_USE_BEDROCK / _VERTEX / _FOUNDRY
  friend bool operator==(const ClaudeChannelSettings&, const ClaudeChannelSettings&) = default;
};

// Merges one settings document (JSON text; anything else is ignored).
void read_channel_settings(ClaudeChannelSettings& state, std::string_view document);

// The configured model (the environment's before the settings'), through the alias overrides,
// with a trailing "[1m]" kept.
std::optional<std::string> resolve_model_keep_1m(const ClaudeChannelSettings& state);

// The user's Claude configuration folder: CLAUDE_CONFIG_DIR, else ~/.claude.
std::filesystem::path claude_config_dir();

// settings.json and then settings.local.json of the Claude configuration folder.
ClaudeChannelSettings read_user_settings();

// Whether `name` is one of the Claude program's five aliases ("default", "opus", "fable",
// "sonnet", "haiku").
bool is_claude_alias(std::string_view name);

// The model a local Claude launch of `model` uses according to the user's own Claude settings:
// "default" becomes the configured model (or stays "default" when none is configured); an alias
// goes through the overrides. None for a blank name.
std::optional<std::string> resolve_launch_model(std::string_view model);

// The concrete model id a launch of `name` runs with: "default" becomes the configured model,
// else the table's best; an override replaces the name; an alias then goes through the table,
// per provider channel when the settings switch one on. None when that cannot be told.
std::optional<std::string> launch_channel_model(std::string_view name, const ClaudeChannelSettings& settings,
                                                const std::optional<ClaudeModelTable>& table);

// The model the run reports: see the .cpp for the steps. `program` is the program text of the
// launch; none when the answer cannot be told.
std::optional<std::string> claude_launch_model(const LaunchHooks& hooks, const RunSpec& spec,
                                               const std::string& program,
                                               const std::optional<Json>& provider, const EnvMap& env,
                                               bool remote);

}  // namespace quilm::engine::launch
