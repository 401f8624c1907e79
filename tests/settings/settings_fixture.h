// A temp HOME and application home per test, the file-only credential store, and no proxy or
// CODEX_HOME from the machine.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/fs.h"
#include "settings/paths.h"
#include "settings/proxy.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace quilm::settings::testing {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::reset_overlay_for_tests();
    env::set("HOME", home.path().string());
    env::set("CODEX_HOME", std::nullopt);
    for (auto v : proxy::kManagedVars) env::set(v, std::nullopt);
    paths::reset_for_tests();
    proxy::reset_for_tests();
    reset_codex_home_for_tests();
    reset_credentials_for_tests(/*file_only=*/true);
    ASSERT_TRUE(paths::ensure_app_home());
  }
  void TearDown() override {
    reset_credentials_for_tests(true);
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
    proxy::reset_for_tests();
    reset_codex_home_for_tests();
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path app_home() const { return paths::app_home(); }
  std::filesystem::path settings_file() const { return paths::settings_json_path(); }
  void write_settings_text(std::string_view text) {
    ASSERT_TRUE(fs::write_file_atomic(settings_file(), text));
  }

  quilm::testing::TempDir home;
};

}  // namespace quilm::settings::testing
