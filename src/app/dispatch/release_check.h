// The update check as a command: the release manifest named by this build's deployment values.
#pragma once

#include "account/updater.h"
#include "core/result.h"

namespace quilm::app::dispatch {

Result<updater::LatestReleaseInfo> fetch_latest_release_info();

}  // namespace quilm::app::dispatch
