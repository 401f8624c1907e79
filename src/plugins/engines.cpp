/*
 * Answers plugins' questions about engines and their models; the entry points check the
 * "host:models" permission before they do anything else. The catalogue works in two stages:
 * model_catalog gathers the engine list, provider configuration and settings into one
 * CatalogInputs, then build_model_catalog turns that into JSON and reaches outside data only
 * through the two CatalogReaders functions. Each source is made by model_source and written by
 * to_json, so all origins share the same filtering and keys. During a build a failing reader adds
 * a row to "errors" and the build goes on, while list_engine_models fails the whole call.
 */
#include "plugins/engines.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "agents/provider_files.h"
#include "agents/provider_models.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/run_start.h"
#include "engine/tasks.h"
#include "plugins/host.h"

namespace quilm::plugin_host {

runtime::Task<Result<Json>> plugin_list_engines(engine::EngineServices& services, std::string plugin_id) {
  if (auto gate = require_permission(plugin_id, "host:models"); !gate)
    co_return std::unexpected(gate.error());
  auto task = engine::list_engines_task(services);
  co_return co_await std::move(task);
}

// The id is kept whole, prefix included. With an empty provider, "a/b/c" gives provider "a" and
// "b" leaves the field at its default; with provider "p", "a/b/c" gets "p" and the slash is not
// looked at.
models::EngineModel model_option_from_id(std::string_view id, std::string_view provider) {
  models::EngineModel m;
  m.id = std::string(id);
  if (!provider.empty()) {
    m.provider = std::string(provider);
  } else if (auto slash = id.find('/'); slash != std::string_view::npos) {
    m.provider = std::string(id.substr(0, slash));
  }
  return m;
}

Json to_json(const PluginModelSource& s) {
  Json models = Json::array();
  // The local array is also called models, but lookup of a name before :: considers only
  // namespaces, types and templates, so models::to_json still reaches the namespace.
  for (const auto& m : s.models) models.push_back(models::to_json(m));
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["authoritative"] = s.authoritative;
  j["remote"] = s.remote;
  j["models"] = std::move(models);
  j["refreshedAt"] = s.refreshed_at;
  if (s.detail) j["detail"] = *s.detail;
  return j;
}

PluginModelSource model_source(std::string id, std::string name, std::string kind,
                               const std::vector<models::EngineModel>& candidates, bool authoritative,
                               bool remote, std::uint64_t refreshed_at, std::optional<std::string> detail) {
  PluginModelSource s{.id = std::move(id),
                      .name = std::move(name),
                      .kind = std::move(kind),
                      .authoritative = authoritative,
                      .remote = remote,
                      .refreshed_at = refreshed_at,
                      .detail = std::move(detail)};
  // The set holds ids already taken, so the first candidate of an id wins: "a", "", "b", "a"
  // becomes "a", "b".
  std::unordered_set<std::string> seen;
  for (const auto& m : candidates) {
    // Trimming only decides whether an id is blank. The id is stored and compared untrimmed, so "
    // a" and "a" count as two models.
    if (text::trim(m.id).empty()) continue;
    if (!seen.insert(m.id).second) continue;
    s.models.push_back(m);
  }
  return s;
}

namespace {

Json catalog_error(std::string_view engine, std::optional<std::string_view> source,
                   std::string_view message) {
  Json e = Json::object();
  e["engine"] = engine;
  // Only provider failures carry a source id; a failed CLI read passes none and the key is left
  // out.
  if (source) e["sourceId"] = *source;
  e["message"] = message;
  return e;
}

// The provider entries of one engine in stored order, without the section's own markers.
std::vector<std::pair<std::string, const Json*>> provider_entries(const config::CliConfig& providers,
                                                                  std::string_view engine) {
  // The pointers lead into the JSON held by providers, so the result is usable only while that
  // configuration lives and stays unchanged. Keys are copied.
  std::vector<std::pair<std::string, const Json*>> out;
  const config::ProviderSection* section = providers.section(engine);
  if (!section || !section->providers.is_object()) return out;
  for (const auto& [key, entry] : section->providers.items()) {
    if (key == config::kLocalSettingsJson || key == config::kDisabled) continue;
    out.emplace_back(key, &entry);
  }
  return out;
}

}  // namespace

// Both parameters are taken by value, so the coroutine frame owns them. The loops keep references
// and pointers into inputs across co_await, which would dangle if the caller's objects were
// borrowed instead.
runtime::Task<Json> build_model_catalog(CatalogInputs inputs, CatalogReaders readers) {
  const std::uint64_t t = inputs.refreshed_at;
  Json engines = Json::array();
  Json errors = Json::array();
  if (inputs.engines.is_array()) {
    for (const Json& info : inputs.engines) {
      // An entry without "enabled" counts as disabled and gets no row at all, not an empty one.
      if (!info.is_object() || info.value("enabled", false) != true) continue;
      const std::string engine = info.value("id", std::string());
      std::vector<PluginModelSource> sources;

      // Both arguments are copied rather than moved: engine names the sources and errors further
      // down, and the next engine needs the workspace again.
      auto cli_task = readers.cli(engine, inputs.workspace);
      Result<models::EngineCatalog> cli = co_await std::move(cli_task);
      if (cli) {
        sources.push_back(model_source(engine + ":cli", "CLI", "cli", cli->models, cli->authoritative,
                                       cli->remote, t, std::nullopt));
      } else {
        // A failed read still yields an empty source, so the first source of each row is
        // "<engine>:cli" whether or not the read worked.
        sources.push_back(model_source(engine + ":cli", "CLI", "cli", {}, false, false, t, std::nullopt));
        errors.push_back(catalog_error(engine, std::nullopt, kCatalogUnavailable));
      }

      // Local sources are left out only when the CLI read succeeded and its catalogue is remote.
      // After a failed read they are still listed, so the plugin has the configured models to fall
      // back on.
      if (!(cli && cli->remote)) {
        // A blank default model still produces this source, but model_source drops the candidate
        // and the list is empty.
        if (auto it = inputs.settings.defaultModels.find(engine); it != inputs.settings.defaultModels.end()) {
          sources.push_back(model_source(engine + ":configured", "Configured default", "configured",
                                         {model_option_from_id(it->second, "")}, false, false, t,
                                         std::nullopt));
        }
        if (auto it = inputs.settings.customModels.find(engine); it != inputs.settings.customModels.end()) {
          std::vector<models::EngineModel> custom;
          for (const auto& id : it->second) custom.push_back(model_option_from_id(id, ""));
          sources.push_back(model_source(engine + ":custom", "Custom models", "custom", custom, false, false,
                                         t, std::nullopt));
        }
        for (const auto& [key, entry] : provider_entries(inputs.providers, engine)) {
          const provider_files::ProviderSummary p =
              provider_files::provider_from_settings_config(engine, *entry);
          std::vector<models::EngineModel> candidates;
          // The entry's key is passed as the provider, so a model "x/y" under key "p" belongs to
          // "p", not to "x".
          if (p.model) candidates.push_back(model_option_from_id(*p.model, key));
          std::optional<std::string> detail;
          if (inputs.refresh_providers) {
            if (p.base_url && !text::trim(*p.base_url).empty()) {
              // The closure owns copies of the reader, the address and the key, because it runs on
              // the blocking pool and not in this coroutine. A missing key is passed on as an
              // empty string.
              auto fetch = [f = readers.provider_models, base = *p.base_url,
                            api_key = p.api_key.value_or("")] { return f(base, api_key); };
              Result<std::vector<std::string>> fetched = co_await runtime::on_blocking(std::move(fetch));
              if (fetched) {
                // A successful fetch replaces the configured model instead of adding to it: with
                // "m1" configured and "m2", "m3" fetched, the source lists only "m2" and "m3".
                candidates.clear();
                for (const auto& id : *fetched) candidates.push_back(model_option_from_id(id, key));
              } else {
                // The candidates are untouched here, so the configured model stays listed. The key
                // used as sourceId equals this source's id, which lets a plugin match the error to
                // its source.
                detail = "provider refresh failed; returning configured models";
                errors.push_back(catalog_error(engine, key, kProviderRefreshFailed));
              }
            } else {
              // Having no address is not a failure: the plugin gets this note on the source and no
              // row in "errors".
              detail = "no refresh endpoint configured; returning configured models";
            }
          }
          sources.push_back(
              model_source(key, p.name, "provider", candidates, false, false, t, std::move(detail)));
        }
      }

      Json listed = Json::array();
      for (const auto& s : sources) listed.push_back(to_json(s));
      Json row = Json::object();
      // The row carries the whole engine entry unchanged, whereas "engine" in an error row is just
      // the id.
      row["engine"] = info;
      row["sources"] = std::move(listed);
      engines.push_back(std::move(row));
    }
  }
  Json result = Json::object();
  result["engines"] = std::move(engines);
  result["errors"] = std::move(errors);
  result["refreshedAt"] = t;
  co_return result;
}

runtime::Task<Result<Json>> model_catalog(engine::EngineServices& services, CatalogReaders readers,
                                          std::string plugin_id, std::optional<std::string> workspace,
                                          bool refresh_providers) {
  if (auto gate = require_permission(plugin_id, "host:models"); !gate)
    co_return std::unexpected(gate.error());
  auto list_task = engine::list_engines_task(services);
  QCO_ASSIGN_OR_RETURN(Json engines, co_await std::move(list_task));

  // Both reads share one job on the blocking pool, so file access does not hold up the coroutine's
  // thread. Each result is checked separately below, so one can fail without losing the other.
  auto read = [] { return std::pair{config::get_cli_config(), settings::load_settings()}; };
  auto [providers, app_settings] = co_await runtime::on_blocking(std::move(read));
  // The time is taken after the files are read and before a model reader runs. It becomes
  // "refreshedAt" of the result and of each source, so it marks the start of the build, not its
  // end.
  CatalogInputs inputs{.engines = std::move(engines),
                       .refreshed_at = now_millis(),
                       .workspace = std::move(workspace),
                       .refresh_providers = refresh_providers};
  // An unreadable file leaves its part of the catalogue empty: only the gate and the engine list
  // fail the call as a whole.
  if (providers) inputs.providers = std::move(*providers);
  if (app_settings) inputs.settings = std::move(*app_settings);
  auto build = build_model_catalog(std::move(inputs), std::move(readers));
  co_return co_await std::move(build);
}

runtime::Task<Result<Json>> plugin_model_catalog(engine::EngineServices& services, std::string plugin_id,
                                                 std::optional<std::string> workspace,
                                                 std::optional<bool> refresh_providers) {
  // An unset refresh flag counts as false, so provider model lists are fetched only on an explicit
  // true.
  auto task = model_catalog(services, default_catalog_readers(services), std::move(plugin_id),
                            std::move(workspace), refresh_providers.value_or(false));
  co_return co_await std::move(task);
}

runtime::Task<Result<models::EngineCatalog>> list_engine_models(engine::EngineServices& services,
                                                                CatalogReaders readers, std::string plugin_id,
                                                                std::string engine,
                                                                std::optional<std::string> workspace) {
  if (auto gate = require_permission(plugin_id, "host:models"); !gate)
    co_return std::unexpected(gate.error());
  auto list_task = engine::list_engines_task(services);
  QCO_ASSIGN_OR_RETURN(const Json engines, co_await std::move(list_task));
  const bool known = engines.is_array() && std::ranges::any_of(engines, [&](const Json& info) {
                       return info.is_object() && info.value("id", std::string()) == engine;
                     });
  // This stands before the reader call, so an id outside the list never reaches readers.cli. A
  // list that is not an array makes every id unknown.
  if (!known) co_return fail("unknown engine: " + engine);
  auto cli_task = readers.cli(engine, std::move(workspace));
  Result<models::EngineCatalog> catalog = co_await std::move(cli_task);
  if (!catalog) co_return fail(std::string(kCatalogUnavailable));
  co_return std::move(*catalog);
}

runtime::Task<Result<models::EngineCatalog>> plugin_list_engine_models(engine::EngineServices& services,
                                                                       std::string plugin_id,
                                                                       std::string engine,
                                                                       std::optional<std::string> workspace) {
  auto task = list_engine_models(services, default_catalog_readers(services), std::move(plugin_id),
                                 std::move(engine), std::move(workspace));
  co_return co_await std::move(task);
}

namespace {

// A plain coroutine rather than a capturing coroutine lambda: its frame owns its arguments.
runtime::Task<Result<models::EngineCatalog>> models_area_catalog(std::shared_ptr<db::Db> db,
                                                                 std::string engine,
                                                                 std::optional<std::string> workspace) {
  // Readers can be created without a database; the failure shows only on use. build_model_catalog
  // turns it into an empty CLI source with an error row, list_engine_models into its fixed text.
  if (!db) co_return fail("the app database is not available");
  auto task = models::engine_catalog(*db, std::move(engine), std::move(workspace));
  co_return co_await std::move(task);
}

}  // namespace

CatalogReaders default_catalog_readers(engine::EngineServices& services) {
  CatalogReaders r;
  // The closure holds its own copy of the database pointer and no reference to services. It hands
  // copies on to models_area_catalog, so the returned task does not depend on the closure staying
  // alive.
  r.cli = [db = services.db](std::string engine, std::optional<std::string> workspace) {
    return models_area_catalog(db, std::move(engine), std::move(workspace));
  };
  // The explicit return type is needed because the two return statements yield different types.
  // Only the model ids of the fetched list are passed on.
  r.provider_models = [](std::string base_url, std::string api_key) -> Result<std::vector<std::string>> {
    auto listed = provider_models::fetch_model_list(base_url, api_key);
    if (!listed) return std::unexpected(listed.error());
    return std::move(listed->models);
  };
  return r;
}

}  // namespace quilm::plugin_host
