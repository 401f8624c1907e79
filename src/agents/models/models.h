// The model pickers' catalogues: for every engine, the models it can run in the order they are
// offered, read from the engine's own command line, configuration, host or agent, with built-in
// lists where nothing can be read.
//
// Include only in .cpp files that use the runtime's coroutines (the asynchronous pieces answer
// runtime tasks).
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/launch/claude_model.h"
#include "engine/launch/hooks.h"
#include "engine/wsl_transport.h"
#include "settings/fwd.h"

namespace quilm::models {

// One model of a picker.
struct EngineModel {
  std::string id;                               // what a run passes to the engine as its model
  std::optional<std::string> name;              // display name
  std::optional<std::string> description;       // a line under the name
  std::string provider;                         // the provider or group
  std::optional<std::uint64_t> context_window;  // tokens
  friend bool operator==(const EngineModel&, const EngineModel&) = default;
};

struct EngineCatalog {
  std::vector<EngineModel> models;
  bool authoritative = false;  // read from the engine itself rather than a built-in list
  bool remote = false;         // read on the workspace's remote machine
  friend bool operator==(const EngineCatalog&, const EngineCatalog&) = default;
};

// {"id", "name" (null when none), "description" (left out when none), "provider",
// "contextWindow" (null when none)}.
Json to_json(const EngineModel& m);
// {"models", "authoritative", "remote"}.
Json to_json(const EngineCatalog& c);

// The command: the engine's catalogue for a local workspace, or for a workspace on a remote
// machine when `workspace` names one. Errors: the engine's enabled check, the dsh host not
// answering, the qoder probes.
runtime::Task<Result<EngineCatalog>> list_engine_models(db::Db& db, std::string engine,
                                                        std::optional<std::string> workspace);
// The same catalogue whether the engine is switched on or off (a plugin may ask about a disabled
// engine); the caller checks that the engine exists.
runtime::Task<Result<EngineCatalog>> engine_catalog(db::Db& db, std::string engine,
                                                    std::optional<std::string> workspace);

// The engine's program run with fixed arguments, bounded to 15 seconds; its standard output
// (UTF-8, invalid sequences replaced) when it started and exited with 0 in time.
runtime::Task<Result<std::string>> run_model_cli(std::string program, std::vector<std::string> args);
// Both streams of such a run (pi prints its model table on standard error).
struct CliOutput {
  std::string out;
  std::string err;
};
runtime::Task<Result<CliOutput>> run_model_cli_streams(std::string program, std::vector<std::string> args);
// The same with the engine's program as the settings resolve it.
runtime::Task<Result<std::string>> run_engine_cli(std::string engine, std::vector<std::string> args);
runtime::Task<Result<CliOutput>> run_engine_cli_streams(std::string engine, std::vector<std::string> args);

// Moves the first entry with that id to the front (the others keep their order).
void put_first(std::vector<EngineModel>& models, std::string_view id);
// Moves the list's own entry with the model's id to the front, else inserts the model there.
void put_or_insert_first(std::vector<EngineModel>& models, const std::optional<EngineModel>& model);

// The `api` engine: the gateway's models for the selected account key, kept in the settings
// (customModels["api"]) for when no key or no answer is there. `fetch` gives the ids for a key.
using GatewayModelFetch = std::function<std::vector<std::string>(const std::string& key)>;
runtime::Task<EngineCatalog> api_catalog();
runtime::Task<EngineCatalog> api_catalog(std::optional<std::string> key, GatewayModelFetch fetch);
// The ids as models: blank ids and repeats left out, provider "norv".
std::vector<EngineModel> api_models(const std::vector<std::string>& ids);
// GET {gatewayBaseUrl}/models (the stored base address ends in "/v1") with the key; empty on any
// failure.
std::vector<std::string> gateway_model_ids(const std::string& key);

namespace wsl {
// The remote program of an engine: its `enginePaths` entry when it is made only of letters, digits
// and "-", ".", "/", "_", "~".
std::optional<std::string> remote_program(const engine::RemoteTransport& t, std::string_view engine);
// The remote workspace folder when it is shell-safe; "~" when none is set.
std::optional<std::string> remote_folder(const engine::RemoteTransport& t);
// The remote catalogue (authoritative and remote; empty for engines that cannot be read there).
using ScriptRunner = std::function<runtime::Task<Result<std::string>>(std::string script)>;
runtime::Task<EngineCatalog> remote_catalog(const engine::RemoteTransport& t, std::string engine,
                                            ScriptRunner run);
std::optional<EngineModel> codex_config_model(std::string_view config_text);
}  // namespace wsl

// ---- claude ----
namespace claude {
using engine::launch::ClaudeChannelSettings;
using engine::launch::ClaudeModelTable;
// settings.json and then settings.local.json of the Claude configuration folder.
ClaudeChannelSettings read_settings();
// The model table out of the Claude program's own script (cached by the file's size and time).
std::optional<ClaudeModelTable> scan_program_model_table(const std::filesystem::path& file);
// The table out of bytes already in memory (no cache).
std::optional<ClaudeModelTable> scan_model_table_bytes(std::string_view bytes);
// How many times a program file was read by the scan (the cache's misses); for tests.
std::uint64_t scan_reads_for_tests();
std::string describe_model(const ClaudeModelTable& table, std::string_view name);
std::vector<EngineModel> alias_catalog(const ClaudeChannelSettings& settings,
                                       const std::optional<ClaudeModelTable>& table);
std::vector<EngineModel> remote_alias_catalog(std::string_view settings_text, std::string_view local_text);
// The remote script's separator line and script text.
std::string remote_script(std::string_view separator);
std::vector<EngineModel> remote_catalog_from_output(std::string_view output, std::string_view separator);
}  // namespace claude
EngineCatalog claude_catalog();

// ---- codex, kimi, grok ----
// The JSON answers of the model commands: an object whose "models" member is the list. The array
// itself, or "{label}: not a JSON object" / "{label}: no models array".
Result<Json> models_array(std::string_view text, std::string_view label);
// A string member of a JSON object, or null.
const std::string* json_string_member(const Json& obj, const char* key);
// A whole non-negative number member of a JSON object (a context window, a count).
std::optional<std::uint64_t> json_count_member(const Json& obj, const char* key);
bool has_model(const std::vector<EngineModel>& models, std::string_view id);

struct TomlModelFields {
  std::vector<std::string> name_keys;
  std::vector<std::string> context_keys;
  std::optional<std::string> provider_key;
  std::string default_provider;
};
std::optional<std::string> toml_top_level_string(std::string_view text, std::string_view key);
std::vector<EngineModel> toml_model_table(const toml::table& doc, std::string_view table,
                                          const TomlModelFields& fields);

namespace codex {
Result<std::vector<EngineModel>> parse_debug_models(std::string_view text);
std::optional<EngineModel> config_model();
std::optional<EngineModel> config_model_of(std::string_view config_text);
// The local list and the configuration's model combined.
std::vector<EngineModel> combine(Result<std::vector<EngineModel>> listed,
                                 std::optional<EngineModel> configured);
}  // namespace codex
runtime::Task<EngineCatalog> codex_catalog();

namespace kimi {
std::vector<EngineModel> parse_provider_list(std::string_view text);
std::vector<EngineModel> config_models();
std::vector<EngineModel> config_models_of(std::string_view config_text);
std::optional<EngineModel> config_default_model();
std::optional<EngineModel> default_model_of(std::string_view config_text);
}  // namespace kimi
runtime::Task<EngineCatalog> kimi_catalog();

std::vector<EngineModel> grok_models_of(std::string_view config_text);
EngineCatalog grok_catalog();

// ---- pi, omp, opencode, agy ----
namespace pi {
std::vector<EngineModel> configured_models(std::string_view engine);
std::vector<EngineModel> configured_models_of(std::string_view engine, std::string_view text);
Result<std::vector<EngineModel>> parse_models_json(std::string_view text);
std::vector<EngineModel> parse_list_models_table(std::string_view text);
std::vector<EngineModel> merge_configured(std::vector<EngineModel> listed,
                                          const std::vector<EngineModel>& configured);
std::optional<std::uint64_t> parse_context_column(std::string_view text);
}  // namespace pi
runtime::Task<EngineCatalog> pi_catalog(std::string engine);

namespace opencode {
std::vector<EngineModel> parse_models(std::string_view text);
std::vector<EngineModel> fixed_models();
}  // namespace opencode
runtime::Task<EngineCatalog> opencode_catalog();

namespace agy {
std::vector<EngineModel> parse_models(std::string_view text);
std::string provider_for(std::string_view id);
std::vector<EngineModel> fixed_models();
}  // namespace agy
runtime::Task<EngineCatalog> agy_catalog();

// ---- dsh, qoder, minimax, codebuddy ----
std::vector<EngineModel> dsh_catalog(const Json& answer);
runtime::Task<Result<EngineCatalog>> dsh_engine_catalog();

// The probe of a Qoder agent program in a folder: its "session/new" reply.
using QoderProbe = std::function<runtime::Task<Result<Json>>(std::string program, std::string folder)>;
runtime::Task<Result<EngineCatalog>> qoder_catalog(std::string engine);
runtime::Task<Result<EngineCatalog>> qoder_catalog(std::string engine, std::string program, QoderProbe probe,
                                                   std::chrono::milliseconds limit);
std::vector<EngineModel> qoder_models(std::string_view engine, const Json& reply);

namespace minimax {
EngineModel probe_model_entry(const std::string& id, const std::optional<std::string>& name);
std::vector<EngineModel> fixed_models();
}  // namespace minimax
runtime::Task<EngineCatalog> minimax_catalog();
runtime::Task<EngineCatalog> minimax_catalog(std::string program, std::chrono::milliseconds limit);

namespace codebuddy {
std::optional<std::string> current_model();
std::vector<EngineModel> parse_help(std::string_view text);
EngineModel model_entry(std::string_view id);
void put_current_first(std::vector<EngineModel>& models, const std::optional<std::string>& id);
std::vector<EngineModel> fixed_models();
}  // namespace codebuddy
runtime::Task<EngineCatalog> codebuddy_catalog();

// Tests only: empties the qoder and minimax caches.
void reset_probe_caches_for_tests();

}  // namespace quilm::models
