// The update check: the newest version named by the release manifest of the configured endpoint.
// Downloading and installing a release are not done here (the headless host has no installer).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::updater {

struct LatestReleaseInfo {
  std::string version;
  std::optional<std::string> pubDate;
};
QUILM_JSON_RECORD(LatestReleaseInfo);

// GET of the first endpoint only (10 s to connect, 15 s in all). Errors: "updater endpoint not
// configured", "build http client: {}", "{endpoint}: {error}", "parse update manifest: {}",
// "update manifest missing version".
Result<LatestReleaseInfo> fetch_latest_release_info(
    const std::vector<std::string>& endpoints, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace quilm::updater
