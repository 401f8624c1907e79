// Providers as the agents see them: how a provider entry of config.json turns into the variables
// of an agent run, the Grok configuration with a provider written into it, and the one-time move of
// the agents' own configuration files back from what an earlier provider writer left in them.
//
// The sections themselves (`config::CliConfig::section`, the "__disabled__" marker) belong to the
// provider store in settings/config.h; everything here reads entries, never the store's file.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/config.h"

namespace quilm::provider_files {

// ---- the vocabulary ----------------------------------------------------------------------------

// One pair of an engine's field table: a provider entry field and the variable that carries it
// (empty: the engine has no variable for the field).
struct ProviderEnvField {
  std::string_view field;
  std::string_view variable;
};
using EngineProviderFields = std::array<ProviderEnvField, 3>;  // "baseUrl", "apiKey", "model"

// The engines whose provider fields travel in variables, each with its three pairs.
struct EngineProviderFieldsRow {
  std::string_view engine;
  EngineProviderFields fields;
};
extern const std::array<EngineProviderFieldsRow, 5> ENGINE_PROVIDER_FIELDS;

// A well-known provider id with the variable of its API key (none for a provider without one).
struct KnownProviderEnvKey {
  std::string_view id;
  std::optional<std::string_view> variable;
};
extern const std::array<KnownProviderEnvKey, 38> KNOWN_PROVIDER_ENV_KEYS;
// The first row whose id equals `id` exactly.
const KnownProviderEnvKey* known_provider_env_key(std::string_view id);

extern const std::array<std::string_view, 4> BLOCKED_ENV_PREFIXES;
extern const std::array<std::string_view, 28> BLOCKED_ENV_KEYS;

// What a model catalogue needs of a configured provider.
struct ProviderSummary {
  std::string name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  bool operator==(const ProviderSummary&) const = default;
};

// A JSON string whose trimmed text is not empty, trimmed.
std::optional<std::string> trimmed_string(const Json* value);
// The entry's "settingsConfig"."env" and its "env", in that order (null pointers when missing).
std::pair<const Json*, const Json*> env_sources(const Json& entry);
EngineProviderFields engine_env_fields(std::string_view engine);
// The entry's own field, else the engine's variable for it in the entry's environment objects.
std::optional<std::string> provider_value(std::string_view engine, const Json& entry, std::string_view field);
// "settingsConfig"."auth"."OPENAI_API_KEY", else the Codex "apiKey" value.
std::optional<std::string> codex_api_key(const Json& entry);
// Names a provider may never set in an agent's environment (ASCII case ignored).
bool is_blocked_env_key(std::string_view key);
ProviderSummary provider_from_settings_config(std::string_view engine, const Json& entry);

// ---- launch environment and the Grok configuration ---------------------------------------------

using LaunchEnv = std::map<std::string, std::string>;

// The variables that carry the provider into a run of `engine`. A blocked name is left out with
// one line "[provider_files] refusing to inject blocked env key: <key>" on standard error.
LaunchEnv provider_launch_env(std::string_view engine, const Json& entry);

// The user's Grok config.toml text ("" when there is none) with the provider's endpoints, default
// model and model table written into it; "Invalid legacy Grok config TOML" or "Grok config {key}
// must be a table".
Result<std::string> render_grok_config(std::string_view existing, const Json& entry);

// ---- engine configuration files and the legacy migration ---------------------------------------

struct ProviderFileTarget {
  std::filesystem::path path;    // the engine's own configuration file
  std::filesystem::path backup;  // its slot in <app home>/provider-backups/<engine>
  bool operator==(const ProviderFileTarget&) const = default;
};

// "toml" for a path with the extension "toml", else "json".
std::string_view config_format(const std::filesystem::path& path);

std::vector<ProviderFileTarget> file_targets(std::string_view engine);
// The file's text, none when it does not exist, or "read {path}: {error}".
Result<std::optional<std::string>> read_optional(const std::filesystem::path& path);

// The prefix of the conflict error; the compact JSON {"path", "backup"} follows it.
inline constexpr std::string_view kMigrationConflict = "QUILM_PROVIDER_MIGRATION_CONFLICT:";

// What the earlier provider writer made of `base` (the backup's text, or the empty document) for
// the entry; an error when the base or the entry cannot be rendered.
Result<std::string> legacy_render(std::string_view engine, const ProviderFileTarget& target,
                                  std::optional<std::string_view> base, const Json& entry);

// Restores each of the engine's configuration files that still holds exactly what the earlier
// writer produced for one of the section's providers, and marks each file as done. Runs once per
// file; later calls read only the markers. Calls run one after another.
Result<void> migrate_legacy_provider_files(std::string_view engine, const config::ProviderSection& section);

// The provider store's file sync (config::ConfigStore, the launch hooks): the migration above.
config::SyncProviderFiles provider_file_sync();

}  // namespace quilm::provider_files
