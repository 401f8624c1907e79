/*
 * Binds the updater's manifest fetch to the endpoints in this build's deployment values, so that
 * the command itself takes no arguments.
 */
#include "app/dispatch/release_check.h"

#include "app/app_config.h"

namespace quilm::app::dispatch {

Result<updater::LatestReleaseInfo> fetch_latest_release_info() {
  return updater::fetch_latest_release_info(deployment().updater_endpoints);
}

}  // namespace quilm::app::dispatch
