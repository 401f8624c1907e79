// The CLI configuration, <app home>/config.json: which provider each engine runs with.
//
// Every command that changes the file holds the `ConfigStore` lock from its load to the end of its
// save; readers take no lock (the file is replaced atomically, so they see the old or the new one).
// Credential values inside provider entries are written empty and kept in the credential store.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::config {

// The engines that have a section, in the order the file lists them.
inline constexpr std::array<std::string_view, 14> kEngineIds = {
    "api", "claude", "kimi",     "grok",  "codex",    "pi",      "omp",
    "dsh", "agy",    "opencode", "qoder", "qoder-cn", "minimax", "codebuddy"};

inline constexpr std::string_view kDisabled = "__disabled__";
inline constexpr std::string_view kLocalSettingsJson = "__local_settings_json__";
inline constexpr std::string_view kLocalConfigToml = "__local_config_toml__";

struct ProviderSection {
  Json providers = Json::object();  // provider id -> provider entry, in the order shown
  std::optional<std::string> current;
  std::optional<std::string> disabled_from;  // written only when present

  bool operator==(const ProviderSection&) const = default;
};

struct CliConfig {
  std::array<ProviderSection, kEngineIds.size()> sections;
  // Other top-level keys of the file, kept in the order read and written after the sections.
  Json extra = Json::object();

  // The engine's section, or none for an id that has none ("hermes", "Claude", ...).
  ProviderSection* section_mut(std::string_view engine);
  const ProviderSection* section(std::string_view engine) const;

  bool operator==(const CliConfig&) const = default;
};

// The JSON form with credential values as they are (for the front end).
Json to_json(const CliConfig& c);
// Reads config.json's text; errors end with " at line L column C".
Result<CliConfig> cli_config_from_text(std::string_view text);

// Whether a provider entry's field holds a credential: "apiKey" at the top, every string under
// "settingsConfig"."auth", and environment variables (in "env" and "settingsConfig"."env") whose
// name has a part KEY, APIKEY, TOKEN, SECRET, PASSWORD, PASSWD or CREDENTIALS (ANTHROPIC_AUTH_TOKEN,
// OPENAI_API_KEY, HF_TOKEN, AWS_BEARER_TOKEN_BEDROCK; not MAX_TOKENS). `pointer` is the JSON
// pointer of the field inside the entry ("/apiKey", "/settingsConfig/env/OPENAI_API_KEY").
bool is_credential_field(std::string_view pointer);
// Calls `f(pointer, value)` for every credential string of a provider entry (the fields
// `is_credential_field` names), `pointer` as above. The one walk that the credential store and the
// masks of a remote client's answers both take.
using CredentialVisit = std::function<void(const std::string& pointer, Json& value)>;
void visit_provider_credentials(Json& entry, const CredentialVisit& f);
// The same over the JSON form of the whole configuration (`to_json`): every provider entry's
// credentials and the file's own top-level ones ("api_key", "apiKey", "token"), `pointer` from the
// root ("/claude/providers/p1/apiKey", "/token").
void visit_config_credentials(Json& config_json, const CredentialVisit& f);
// `key` as one token of a JSON pointer ("~" as "~0", "/" as "~1").
std::string pointer_token(std::string_view key);

// config.json as stored: the default (14 empty sections) when missing or blank, else
// "read {}: {}" or "parse {}: {}". Credential fields written empty take the stored values.
Result<CliConfig> load_cli_config();
// Writes config.json (credentials to the store, empty in the file) atomically.
Result<void> save_cli_config(const CliConfig& c);

// Brings an engine's own configuration files in line with its section after a change; `before`
// is the section as it was. The provider layer (agents) supplies it; the application hands it to
// the store and to the engine's launch hooks at start. Empty: "provider file sync is not
// available in this build".
using SyncProviderFiles = std::function<Result<void>(std::string_view engine, const ProviderSection& before)>;

// The lock around every edit of config.json, and the provider file sync those edits run. A holder
// that fails (error or exception) releases the lock; it has no poisoned state, so one failure
// never blocks later commands.
class ConfigStore {
 public:
  ConfigStore() = default;
  explicit ConfigStore(SyncProviderFiles sync) : sync_(std::move(sync)) {}

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  [[nodiscard]] const SyncProviderFiles& sync() const { return sync_; }

 private:
  std::mutex mu_;
  const SyncProviderFiles sync_;
};

// The provider commands. Each returns nothing or the error text.
Result<CliConfig> get_cli_config();
Result<void> upsert_provider(ConfigStore& store, std::string_view engine, std::string_view id, Json json);
Result<void> delete_provider(ConfigStore& store, std::string_view engine, std::string_view id);
Result<void> reorder_providers(ConfigStore& store, std::string_view engine,
                               const std::vector<std::string>& ids);
Result<void> set_current_provider(ConfigStore& store, std::string_view engine, std::string_view id);
Result<void> set_engine_enabled(ConfigStore& store, std::string_view engine, bool enabled);

// The provider entry a run of `engine` launches with (a copy), or none for the engine's own
// configuration. `requested` counts when it is not blank.
Result<std::optional<Json>> resolve_provider(const SyncProviderFiles& sync, std::string_view engine,
                                             std::optional<std::string_view> requested);
// "engine {} is disabled" while the engine is switched off.
Result<void> ensure_engine_enabled(std::string_view engine);
// Once at start, before the settings load: the former version's "api" section, when config.json
// does not exist yet.
void migrate_legacy_config();

}  // namespace quilm::config
