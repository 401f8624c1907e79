// The engines as plugins see them ("host:models"): the engine list, one engine's model catalogue,
// and the whole model catalogue of the enabled engines with its configured, custom and provider
// sources.
//
// Include only in .cpp files that use the runtime's coroutines.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/models/models.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/fwd.h"
#include "settings/config.h"
#include "settings/settings.h"

namespace quilm::plugin_host {

// `plugin_list_engines`: "host:models", then the engine core's list, every engine, unchanged.
runtime::Task<Result<Json>> plugin_list_engines(engine::EngineServices& services, std::string plugin_id);

// A model known only by its id: provider = `provider` when not empty, else the id's part before
// its first "/" (empty without one); no name, description or context window.
models::EngineModel model_option_from_id(std::string_view id, std::string_view provider);

// One list of models of one engine from one origin.
struct PluginModelSource {
  std::string id;
  std::string name;
  std::string kind;  // "cli", "configured", "custom" or "provider"
  bool authoritative = false;
  bool remote = false;
  std::vector<models::EngineModel> models;
  std::uint64_t refreshed_at = 0;
  std::optional<std::string> detail;
  friend bool operator==(const PluginModelSource&, const PluginModelSource&) = default;
};
// Keys in order: "id", "name", "kind", "authoritative", "remote", "models", "refreshedAt", "detail"
// (left out when none).
Json to_json(const PluginModelSource& s);

// The candidates in order, without blank ids and without a second model of an id already taken.
PluginModelSource model_source(std::string id, std::string name, std::string kind,
                               const std::vector<models::EngineModel>& candidates, bool authoritative,
                               bool remote, std::uint64_t refreshed_at, std::optional<std::string> detail);

// Where the catalogue reads its models: the engine's own catalogue and a provider's model list
// (blocking; the catalogue runs it on the blocking pool). The command fills them with the models
// area's catalogue and the provider model fetch.
struct CatalogReaders {
  std::function<runtime::Task<Result<models::EngineCatalog>>(std::string engine,
                                                             std::optional<std::string> workspace)>
      cli;
  std::function<Result<std::vector<std::string>>(std::string base_url, std::string api_key)> provider_models;
};

// What one catalogue call reads once at its start.
struct CatalogInputs {
  Json engines = Json::array();  // the engine core's list of EngineInfo
  config::CliConfig providers;
  settings::AppSettings settings;
  std::uint64_t refreshed_at = 0;
  std::optional<std::string> workspace;
  bool refresh_providers = false;
};

// The fixed texts of the catalogue's errors; a reader's own text (which can quote a key or an
// address with credentials) never reaches the answer.
inline constexpr std::string_view kCatalogUnavailable = "model catalog unavailable";
inline constexpr std::string_view kProviderRefreshFailed = "provider model refresh failed";

// {"engines": [{"engine": EngineInfo, "sources": [...]}], "errors": [{"engine", "sourceId"?,
// "message"}], "refreshedAt"}: the enabled engines in list order, each with its sources.
runtime::Task<Json> build_model_catalog(CatalogInputs inputs, CatalogReaders readers);

// `plugin_model_catalog`: "host:models", the engine list (its failure ends the call), the provider
// configuration and the settings read once, then the catalogue above.
runtime::Task<Result<Json>> model_catalog(engine::EngineServices& services, CatalogReaders readers,
                                          std::string plugin_id, std::optional<std::string> workspace,
                                          bool refresh_providers);
runtime::Task<Result<Json>> plugin_model_catalog(engine::EngineServices& services, std::string plugin_id,
                                                 std::optional<std::string> workspace,
                                                 std::optional<bool> refresh_providers);

// `plugin_list_engine_models`: "host:models"; the engine must be in the engine list, enabled or not
// ("unknown engine: {}"); its catalogue unchanged, or "model catalog unavailable".
runtime::Task<Result<models::EngineCatalog>> list_engine_models(engine::EngineServices& services,
                                                                CatalogReaders readers, std::string plugin_id,
                                                                std::string engine,
                                                                std::optional<std::string> workspace);
runtime::Task<Result<models::EngineCatalog>> plugin_list_engine_models(engine::EngineServices& services,
                                                                       std::string plugin_id,
                                                                       std::string engine,
                                                                       std::optional<std::string> workspace);

// The readers of the commands: the models area's catalogue on the services' database and the
// provider model fetch.
CatalogReaders default_catalog_readers(engine::EngineServices& services);

}  // namespace quilm::plugin_host
