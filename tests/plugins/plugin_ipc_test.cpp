// The plugin commands through the IPC socket: the argument reading of the new commands (the first
// missing key named, optional keys given as null, mistyped values refused before the body runs),
// and the engine list behind its grant. (The commands that read the database are not served by
// this host without one; their bodies are tested directly.)
#include <gtest/gtest.h>

#include "app/served_app.h"
#include "core/env.h"
#include "settings/paths.h"
#include "support/files.h"

namespace quilm::plugins {
namespace {

class PluginIpc : public app::testing::ServedApp {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServedApp::SetUp());
    serve(nullptr);
  }
};

std::string missing(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd,
                     key);
}

TEST_F(PluginIpc, ArgumentsAreReadBeforeAnyBodyRuns) {
  struct Case {
    std::string cmd;
    Json args;
    std::string error;  // exact, or the start of the text when it ends in "…"
  };
  const Case cases[] = {
      {"plugin_http_request",
       {{"pluginId", "p.x"}, {"method", "GET"}},
       missing("plugin_http_request", "url")},
      {"plugin_http_request",
       {{"pluginId", "p.x"},
        {"method", "GET"},
        {"url", "http://a/"},
        {"headers", nullptr},
        {"body", nullptr}},
       "p.x: plugin is not installed"},
      {"plugin_document_storage_write_text_atomic",
       {{"pluginId", "p.x"}, {"relativePath", "a.md"}},
       missing("plugin_document_storage_write_text_atomic", "content")},
      {"plugin_document_storage_write_text_atomic",
       {{"pluginId", "p.x"}, {"relativePath", "a.md"}, {"content", "c"}, {"expectedVersion", nullptr}},
       "p.x: plugin is not installed"},
      {"plugin_document_storage_remove",
       {{"relativePath", "a.md"}},
       missing("plugin_document_storage_remove", "pluginId")},
      {"plugin_document_storage_list",
       {{"pluginId", "p.x"}, {"prefix", 3}},
       "invalid args `prefix` for command `plugin_document_storage_list`: …"},
      {"plugin_document_storage_select_location",
       {{"pluginId", "p.x"}},
       missing("plugin_document_storage_select_location", "kind")},
      {"plugin_document_storage_select_location",
       {{"pluginId", "p.x"}, {"kind", "Data"}},
       "unknown storage location: Data"},
      {"plugin_asset_grant_file", {{"pluginId", "p.x"}}, missing("plugin_asset_grant_file", "path")},
      {"plugin_asset_revoke_directory",
       {{"pluginId", "p.x"}},
       missing("plugin_asset_revoke_directory", "grantId")},
      {"plugin_window_set_normal_bounds",
       {{"pluginId", "p.x"}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 800}}}},
       "invalid args `bounds` for command `plugin_window_set_normal_bounds`: …"},
      {"plugin_window_set_normal_bounds",
       {{"pluginId", "p.x"}, {"bounds", {0, 0, 800, 600}}},
       "p.x: plugin is not installed"},
      {"plugin_usage_query", {{"pluginId", "p.x"}}, missing("plugin_usage_query", "query")},
      {"plugin_limits_get",
       {{"pluginId", "p.x"}, {"providers", nullptr}, {"refresh", nullptr}},
       "p.x: plugin is not installed"},
      {"plugin_limits_get",
       {{"pluginId", "p.x"}, {"refresh", "yes"}},
       "invalid args `refresh` for command `plugin_limits_get`: …"},
      {"plugin_fetch_index", Json::object(), missing("plugin_fetch_index", "force")},
      {"plugin_fetch_index",
       {{"force", false}},
       "the plugin market's address is not configured (QUILM_MARKET_BASE_URL)"},
      {"plugin_fetch_featured",
       {{"force", true}},
       "the plugin market's address is not configured (QUILM_MARKET_BASE_URL)"},
      {"plugin_fetch_market_readme", Json::object(), missing("plugin_fetch_market_readme", "id")},
      {"plugin_fetch_market_readme", {{"id", "Bad Id"}}, "…"},
      {"plugin_list_engines", Json::object(), missing("plugin_list_engines", "pluginId")},
      {"plugin_list_engine_models", {{"pluginId", "p.x"}}, missing("plugin_list_engine_models", "engine")},
      {"plugin_list_engine_models",
       {{"pluginId", "p.x"}, {"engine", "codex"}, {"workspace", nullptr}},
       "p.x: plugin is not installed"},
      {"plugin_model_catalog", {{"workspace", "/w"}}, missing("plugin_model_catalog", "pluginId")},
      {"plugin_model_catalog",
       {{"pluginId", "p.x"}, {"refreshProviders", "yes"}},
       "invalid args `refreshProviders` for command `plugin_model_catalog`: …"},
      {"plugin_model_catalog",
       {{"pluginId", "p.x"}, {"workspace", nullptr}, {"refreshProviders", nullptr}},
       "p.x: plugin is not installed"},
  };
  for (const auto& c : cases) {
    auto r = client_->call(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
          << c.cmd << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args.dump();
    }
  }
}

TEST_F(PluginIpc, TheEngineListNeedsTheModelsGrant) {
  app::testing::install_plugin(*client_, home_.path(), "win", Json::array({"host:window"}));
  auto refused = client_->call("plugin_list_engines", Json{{"pluginId", "win"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "win: missing permission host:models");

  app::testing::install_plugin(*client_, home_.path(), "mod", Json::array({"host:models"}));
  auto listed = client_->call("plugin_list_engines", Json{{"pluginId", "mod"}});
  ASSERT_TRUE(listed) << listed.error();
  auto direct = client_->call("list_engines", Json::object());
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*listed, *direct) << "the engine core's list, unchanged";
  EXPECT_FALSE(listed->empty());

  for (const char* cmd : {"plugin_model_catalog", "plugin_list_engine_models"}) {
    auto gated = client_->call(cmd, Json{{"pluginId", "win"}, {"engine", "codex"}});
    ASSERT_FALSE(gated) << cmd;
    EXPECT_EQ(gated.error(), "win: missing permission host:models") << cmd;
  }
  auto unknown = client_->call("plugin_list_engine_models", Json{{"pluginId", "mod"}, {"engine", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown engine: nope");
}

}  // namespace
}  // namespace quilm::plugins
