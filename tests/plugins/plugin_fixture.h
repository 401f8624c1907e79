// A temporary home holding the application's files, and plugins installed into it from packages
// built in the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "plugins/plugins.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/files.h"

namespace quilm::plugins::testing {

class PluginTest : public quilm::testing::HomeTest {
 protected:
  // Installs (or reinstalls) a declarative plugin with these permissions.
  void install(const std::string& id, const std::vector<std::string>& permissions) {
    Json perms = Json::array();
    for (const auto& p : permissions) perms.push_back(p);
    Json manifest = {
        {"id", id}, {"name", "N"}, {"version", "1.0.0"}, {"tier", "declarative"}, {"permissions", perms}};
    const auto pkg = home_ / ("pkg" + std::to_string(++packages_));
    quilm::testing::write(pkg / "manifest.json", manifest.dump());
    auto r = plugin_install_from_path(pkg.string(), nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  int packages_ = 0;
};

}  // namespace quilm::plugins::testing
