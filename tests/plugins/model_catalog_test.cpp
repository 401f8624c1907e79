// The model catalogue as plugins see it: the sources of each enabled engine in their order, the
// fixed error texts that stand for a failed catalogue or provider refresh (never the reader's own
// text, which can quote a key), and the engine-models command behind its grant.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "agents/provider_files.h"
#include "core/runtime_asio.h"
#include "engine/adapters/wiring.h"
#include "engine/run_start.h"
#include "plugin_fixture.h"
#include "plugins/engines.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/loopback_http.h"

namespace quilm::plugin_host {
namespace {

using models::EngineCatalog;
using models::EngineModel;

EngineModel model(std::string id, std::string provider = "") {
  return EngineModel{.id = std::move(id), .provider = std::move(provider)};
}

TEST(PluginModelSource, ModelsFromIdsAndTheirAssembly) {
  struct IdCase {
    std::string id, label, provider;
  };
  const IdCase ids[] = {
      {"vendor/model-a", "", "vendor"},
      {"model-a", "", ""},
      {"vendor/model-a", "custom", "custom"},
      {"a/b/c", "", "a"},
      {"/lead", "", ""},
  };
  for (const auto& c : ids) {
    const EngineModel m = model_option_from_id(c.id, c.label);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.provider, c.provider) << c.id << " / " << c.label;
    EXPECT_FALSE(m.name || m.description || m.context_window) << c.id;
  }

  // The first of each id stays, in order; blank ids go; ids are compared exactly.
  const PluginModelSource s = model_source("x:custom", "Custom models", "custom",
                                           {model("a"), model("a", "other"), model(" "), model(""),
                                            model("\t\n"), model("A"), model("b"), model("a ")},
                                           false, false, 42, std::nullopt);
  std::vector<std::string> kept;
  for (const auto& m : s.models) kept.push_back(m.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "A", "b", "a "}));
  EXPECT_EQ(s.models.front().provider, "") << "the first occurrence is the one kept";

  const Json j = to_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "authoritative", "remote", "models",
                                            "refreshedAt"}));
  EXPECT_EQ(j["refreshedAt"], 42);
  const Json with_detail = to_json(model_source("p", "P", "provider", {}, false, false, 1, "note"));
  EXPECT_EQ(with_detail.back(), "note");
}

// A provider service: "/v1/models" answers two ids; anything else (or every path of a failing
// service) answers 500 with a body that quotes the key it was sent.
struct ProviderService {
  explicit ProviderService(bool ok)
      : http([ok](const quilm::testing::SeenRequest& req, quilm::testing::LoopbackHttp::Reply& reply) {
          if (ok && req.target == "/v1/models") {
            reply.respond(200, R"({"data":[{"id":"fetched-1"},{"id":"fetched-2"},{"id":"fetched-1"}]})",
                          {{"Content-Type", "application/json"}});
          } else {
            reply.respond(500, "bad key " + req.header("x-api-key"));
          }
        }) {}
  quilm::testing::LoopbackHttp http;
};

class ModelCatalog : public plugins::testing::PluginTest {
 protected:
  // claude: a working catalogue, a configured default, custom models and three providers;
  // codex: a failing catalogue; kimi: disabled; grok: a remote catalogue, whose settings entries
  // do not count.
  CatalogInputs inputs(bool refresh) {
    CatalogInputs in;
    in.engines =
        Json::array({Json{{"id", "claude"}, {"enabled", true}, {"available", false}},
                     Json{{"id", "codex"}, {"enabled", true}}, Json{{"id", "kimi"}, {"enabled", false}},
                     Json{{"id", "grok"}, {"enabled", true}}});
    in.settings.defaultModels = {{"claude", "vendor/model-x"}, {"grok", "g-default"}, {"kimi", "k"}};
    in.settings.customModels = {{"claude", {"a", "a", " "}}, {"grok", {"g"}}};
    in.providers.section_mut("claude")->providers = Json{
        {"__local_settings_json__", Json{{"model", "never"}}},
        {"good", Json{{"name", "Good"},
                      {"baseUrl", good_.http.base()},
                      {"apiKey", "sk-good-secret"},
                      {"model", "g1"}}},
        {"bad",
         Json{{"baseUrl", "http://user:sk-userinfo-secret@127.0.0.1:" + std::to_string(bad_.http.port())},
              {"apiKey", "sk-bad-secret"},
              {"model", "b1"}}},
        {"plain", Json{{"name", "Plain"}, {"baseUrl", "  "}}},
        {"__disabled__", Json::object()},
    };
    in.providers.section_mut("grok")->providers =
        Json{{"gp", Json{{"baseUrl", good_.http.base()}, {"model", "x"}}}};
    in.refreshed_at = 1'700'000'000'123;
    in.refresh_providers = refresh;
    in.workspace = "/work/space";
    return in;
  }
  CatalogReaders readers() {
    engine::EngineServices services = engine::adapters::services_with_adapters();
    CatalogReaders r = default_catalog_readers(services);
    r.cli = [this](std::string engine,
                   std::optional<std::string> workspace) -> runtime::Task<Result<EngineCatalog>> {
      return cli(std::move(engine), std::move(workspace), &asked_);
    };
    return r;
  }
  static runtime::Task<Result<EngineCatalog>> cli(std::string engine, std::optional<std::string> workspace,
                                                  std::vector<std::string>* asked) {
    asked->push_back(engine + "@" + workspace.value_or(""));
    if (engine == "codex" || engine == "hermes") co_return fail("codex exited: token sk-cli-secret rejected");
    if (engine == "grok")
      co_return EngineCatalog{.models = {model("remote-1")}, .authoritative = true, .remote = true};
    co_return EngineCatalog{.models = {model("m1"), model("m1"), model(""), model("m2")},
                            .authoritative = true};
  }
  static std::vector<std::string> ids_of(const Json& list, std::string_view key = "id") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[std::string(key)].get<std::string>());
    return out;
  }
  ProviderService good_{true};
  ProviderService bad_{false};
  std::vector<std::string> asked_;
  config::ConfigStore store_{provider_files::provider_file_sync()};
};

TEST_F(ModelCatalog, EachEnabledEngineWithItsSourcesInOrder) {
  const Json r = runtime::block_on(build_model_catalog(inputs(true), readers()));

  EXPECT_EQ(r["refreshedAt"], 1'700'000'000'123);
  std::vector<std::string> engines;
  for (const auto& e : r["engines"]) engines.push_back(e["engine"]["id"]);
  EXPECT_EQ(engines, (std::vector<std::string>{"claude", "codex", "grok"}))
      << "a disabled engine is left out";
  EXPECT_EQ(asked_,
            (std::vector<std::string>{"claude@/work/space", "codex@/work/space", "grok@/work/space"}));
  EXPECT_EQ(r["engines"][0]["engine"], (Json{{"id", "claude"}, {"enabled", true}, {"available", false}}))
      << "the engine's info unchanged";

  const Json& claude = r["engines"][0]["sources"];
  EXPECT_EQ(ids_of(claude), (std::vector<std::string>{"claude:cli", "claude:configured", "claude:custom",
                                                      "good", "bad", "plain"}));
  EXPECT_EQ(ids_of(claude, "kind"),
            (std::vector<std::string>{"cli", "configured", "custom", "provider", "provider", "provider"}));
  EXPECT_EQ(ids_of(claude, "name"), (std::vector<std::string>{"CLI", "Configured default", "Custom models",
                                                              "Good", "Provider", "Plain"}));
  for (const auto& s : claude) EXPECT_EQ(s["refreshedAt"], 1'700'000'000'123) << s["id"];
  EXPECT_EQ(ids_of(claude[0]["models"]), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(claude[0]["authoritative"]);
  EXPECT_FALSE(claude[0]["remote"]);
  EXPECT_EQ(
      claude[1]["models"],
      Json::array({Json{
          {"id", "vendor/model-x"}, {"name", nullptr}, {"provider", "vendor"}, {"contextWindow", nullptr}}}));
  EXPECT_EQ(ids_of(claude[2]["models"]), (std::vector<std::string>{"a"}))
      << "a, a and a blank make one model";
  EXPECT_EQ(ids_of(claude[3]["models"]), (std::vector<std::string>{"fetched-1", "fetched-2"}))
      << "the refreshed list replaces g1";
  EXPECT_EQ(claude[3]["models"][0]["provider"], "good") << "the provider's key is the label";
  EXPECT_FALSE(claude[3].contains("detail"));
  EXPECT_EQ(ids_of(claude[4]["models"]), (std::vector<std::string>{"b1"}))
      << "a failed refresh keeps the configured model";
  EXPECT_EQ(claude[4]["detail"], "provider refresh failed; returning configured models");
  EXPECT_TRUE(claude[5]["models"].empty());
  EXPECT_EQ(claude[5]["detail"], "no refresh endpoint configured; returning configured models");

  const Json& codex = r["engines"][1]["sources"];
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0]["id"], "codex:cli");
  EXPECT_TRUE(codex[0]["models"].empty());
  EXPECT_FALSE(codex[0]["authoritative"]);

  const Json& grok = r["engines"][2]["sources"];
  ASSERT_EQ(grok.size(), 1u) << "a remote catalogue is the engine's only source";
  EXPECT_TRUE(grok[0]["remote"]);
  EXPECT_TRUE(grok[0]["authoritative"]);

  EXPECT_EQ(
      r["errors"],
      (Json::array(
          {Json{{"engine", "claude"}, {"sourceId", "bad"}, {"message", "provider model refresh failed"}},
           Json{{"engine", "codex"}, {"message", "model catalog unavailable"}}})));
  EXPECT_EQ(r.dump().find("sk-"), std::string::npos)
      << "no key and no reader's text reaches the answer: " << r.dump();
  EXPECT_EQ(r.dump().find("never"), std::string::npos) << "the local settings entry is not a provider";

  auto seen = good_.http.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().header("x-api-key"), "sk-good-secret")
      << "the provider's key goes to its own service";
  EXPECT_FALSE(bad_.http.requests().empty()) << "the failing service was asked";
}

TEST_F(ModelCatalog, WithoutRefreshNoProviderIsContacted) {
  const Json r = runtime::block_on(build_model_catalog(inputs(false), readers()));
  const Json& claude = r["engines"][0]["sources"];
  ASSERT_EQ(claude.size(), 6u);
  EXPECT_EQ(ids_of(claude[3]["models"]), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(ids_of(claude[4]["models"]), (std::vector<std::string>{"b1"}));
  for (const auto& s : claude) EXPECT_FALSE(s.contains("detail")) << s["id"];
  EXPECT_EQ(r["errors"].size(), 1u) << "only codex's catalogue";
  EXPECT_TRUE(good_.http.requests().empty());
  EXPECT_TRUE(bad_.http.requests().empty());
}

TEST_F(ModelCatalog, TheCommandsBehindTheirGrant) {
  engine::EngineServices services;
  engine::adapters::install(services);
  install("win", {"host:window"});
  install("mod", {"host:models"});
  // The engine core lists "api" and "hermes"; "api" is switched off in config.json.
  ASSERT_TRUE(config::set_engine_enabled(store_, "api", false));

  struct Case {
    std::string plugin, engine, error;
  };
  const Case refused[] = {
      {"nobody", "claude", "nobody: plugin is not installed"},
      {"win", "claude", "win: missing permission host:models"},
      {"mod", "nope", "unknown engine: nope"},
      {"mod", "API", "unknown engine: API"},
      {"mod", "hermes", "model catalog unavailable"},
  };
  for (const auto& c : refused) {
    auto r = runtime::block_on(list_engine_models(services, readers(), c.plugin, c.engine, std::nullopt));
    ASSERT_FALSE(r) << c.plugin << " " << c.engine;
    EXPECT_EQ(r.error(), c.error) << c.plugin << " " << c.engine;
  }
  asked_.clear();
  auto disabled = runtime::block_on(list_engine_models(services, readers(), "mod", "api", "/w"));
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(asked_, (std::vector<std::string>{"api@/w"})) << "a disabled engine still answers its catalogue";
  EXPECT_EQ(disabled->models.size(), 4u) << "the catalogue unchanged (its repeat and blank too)";

  // Through the models area itself (not the scripted readers): the switched-off "api" answers its
  // catalogue (no account, so an empty, non-authoritative list) instead of a refusal.
  auto db = db::Db::open(paths::app_db_path());
  ASSERT_TRUE(db) << db.error();
  services.db = *db;
  auto real = runtime::block_on(plugin_list_engine_models(services, "mod", "api", std::nullopt));
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(json::dump(models::to_json(*real)), R"({"models":[],"authoritative":false,"remote":false})");
  services.db = nullptr;

  auto gate = runtime::block_on(model_catalog(services, readers(), "win", std::nullopt, false));
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error(), "win: missing permission host:models");

  asked_.clear();
  auto whole = runtime::block_on(model_catalog(services, readers(), "mod", std::nullopt, false));
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::string> engines;
  for (const auto& e : (*whole)["engines"]) engines.push_back(e["engine"]["id"]);
  EXPECT_EQ(engines, (std::vector<std::string>{"hermes"})) << "api is switched off";
  EXPECT_EQ(asked_, (std::vector<std::string>{"hermes@"}));
  EXPECT_EQ((*whole)["errors"],
            Json::array({Json{{"engine", "hermes"}, {"message", "model catalog unavailable"}}}));
  for (const auto& e : (*whole)["engines"]) {
    for (const auto& s : e["sources"]) EXPECT_EQ(s["refreshedAt"], (*whole)["refreshedAt"]);
  }
}

}  // namespace
}  // namespace quilm::plugin_host
