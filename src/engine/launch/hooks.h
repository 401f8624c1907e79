// What launching a run needs from parts of the application that live above the engine core
// (providers, computer-use injections, the Claude program's model table). The hooks are part of
// the engine services that the application fills at start-up; an empty hook makes the step that
// needs it answer an honest "… is not available in this build" error, or do nothing where the
// step has no failure.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapter.h"
#include "engine/engine_command.h"
#include "engine/mcp/server_source.h"
#include "engine/stream/staging.h"
#include "settings/fwd.h"

namespace quilm::engine::launch {

using EnvMap = std::map<std::string, std::string>;

// The model table the Claude program carries in its own script.
struct ClaudeModelTable {
  std::optional<std::string> best;                                            // the program's own pick
  std::map<std::string, std::string> aliases;                                 // alias -> model
  std::map<std::pair<std::string, std::string>, std::string> channel_models;  // (alias, channel) -> model
  std::map<std::string, std::string> display_names;                           // model -> display name
  friend bool operator==(const ClaudeModelTable&, const ClaudeModelTable&) = default;
};

// Gives a run's workspace MCP entries back.
using InjectionRelease = std::function<void(const std::vector<WorkspaceInjection>&)>;

struct LaunchHooks {
  // The launch environment of a provider entry for an engine (the key under the engine's
  // variable, base addresses, model variables).
  std::function<Result<EnvMap>(std::string_view engine, const Json& provider)> provider_env;
  // The Grok configuration text with a legacy provider written into it.
  std::function<Result<std::string>(const std::string& config_text, const Json& provider)>
      grok_legacy_provider;
  // Configures a Codex command for a provider channel: the Codex adapter's own configuration
  // (engine::adapters::install fills it when it is empty; a test may put another in its place).
  std::function<Result<void>(EngineCommand& command, const Json& provider, const EnvMap& env,
                             const RunSpec& spec)>
      apply_codex_channel;
  // Brings an engine's own configuration files in line with its provider section before a run
  // reads it (config::SyncProviderFiles; the provider layer's).
  std::function<Result<void>(std::string_view engine, const config::ProviderSection& before)>
      sync_provider_files;
  // Reads the model table out of the Claude program at that path.
  std::function<std::optional<ClaudeModelTable>(const std::filesystem::path& program)> claude_model_table;
  // Gives a run's workspace MCP injections back.
  InjectionRelease release_injections;
  // The MCP servers an engine's run in that workspace starts on demand (the MCP area's selection
  // over the agent's own entries); empty: none are.
  std::function<Result<std::vector<McpMount>>(std::string_view engine,
                                              const std::filesystem::path& workspace)>
      on_demand_mcp;
  // The Claude-style MCP entries of a workspace for the api engine's bridge (the MCP area's
  // reader); empty: the bridge has no servers.
  mcp_bridge::ServerSource mcp_bridge_servers;
};

// Releases the injections through the hook (nothing when it is not filled or the list is empty).
void release_injections(const InjectionRelease& release, const std::vector<WorkspaceInjection>& injections);

}  // namespace quilm::engine::launch
