// The fixture of engine runs driven through the IPC socket: the host, the dispatcher and AppState
// with its sinks and engine services exactly as the setup hook builds them, with the scripted fake
// agent standing in for the agent programs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "engine/support.h"
#include "support/app_home.h"

namespace quilm::app::testing {

inline constexpr std::chrono::seconds kRunPatience{60};  // bounds every wait

class EngineRuns : public quilm::testing::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    served_ = std::make_unique<ServedHost>(home_.path());
    state_ = manage_app_state(served_->host(), nullptr);
    served_->host().state<engine::EngineServices>()->launcher = launcher_;
    served_->start();
  }
  void TearDown() override {
    // Nothing may outlive the test: end what a failed test left running, then wait for the readers.
    state_->engine_runs->kill_all_runs();
    EXPECT_TRUE(launcher_->wait_idle(kRunPatience));
    served_.reset();
    state_.reset();
    HomeTest::TearDown();
  }

  std::filesystem::path socket() const { return served_->socket(); }
  std::filesystem::path script(const std::string& name, std::string_view text) {
    auto p = home_ / name;
    engine::testing::write_file(p, text);
    return p;
  }

  std::shared_ptr<engine::testing::FakeAgentLauncher> launcher_ =
      std::make_shared<engine::testing::FakeAgentLauncher>();
  std::unique_ptr<ServedHost> served_;
  std::shared_ptr<AppState> state_;
};

}  // namespace quilm::app::testing
