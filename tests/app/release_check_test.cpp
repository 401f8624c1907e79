#include "app/dispatch/release_check.h"

#include <gtest/gtest.h>

#include "app/app_config.h"

namespace quilm::app::dispatch {
namespace {

// This build names no release manifest: the check says so rather than asking some made-up host.
TEST(ReleaseCheck, TheShippedConfigurationNamesNoEndpoint) {
  EXPECT_TRUE(deployment().updater_endpoints.empty());
  EXPECT_TRUE(generate_app_config().updater_endpoints.empty());
  EXPECT_EQ(fetch_latest_release_info().error(), "updater endpoint not configured");
}

}  // namespace
}  // namespace quilm::app::dispatch
