// A hermetic hub for each test: a temporary HOME holding the engines' folders and a hub home.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/env.h"
#include "skills_hub/hub.h"
#include "skills_hub/targets.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::skills_hub::testing {

namespace stdfs = std::filesystem;

// The i-th skills folder of a target.
inline stdfs::path root_of(std::string_view target, size_t i = 0) {
  return core::skills_roots(*core::find_target(target)).at(i);
}

class HubTest : public ::testing::Test {
 protected:
  quilm::testing::TempDir dir;
  stdfs::path home = dir / "home";
  stdfs::path hub = dir / "hub";

  void SetUp() override {
    stdfs::create_directories(home);
    env::set("HOME", home.string());
    env::set("QUILM_SKILLS_HUB_HOME", hub.string());
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "KIMI_CODE_HOME", "GROK_HOME",
                          "PI_CODING_AGENT_DIR", "OMP_CODING_AGENT_DIR", "DSH_HOME", "ANTIGRAVITY_HOME",
                          "GEMINI_DIR", "XDG_CONFIG_HOME", "HERMES_HOME"})
      env::set(v, std::nullopt);
  }
  void TearDown() override { env::reset_overlay_for_tests(); }

  // A skill folder with a SKILL.md naming it.
  static void make_skill(const stdfs::path& folder, std::string_view name, std::string_view extra = "") {
    quilm::testing::write(folder / "SKILL.md", "---\nname: " + std::string(name) + "\ndescription: about " +
                                                   std::string(name) + "\n---\n" + std::string(extra));
  }
};

}  // namespace quilm::skills_hub::testing
