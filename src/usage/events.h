// How the usage statistics reach the front end. The application fills it once at start-up with its
// event hub; until then scans run and store their results but send nothing.
#pragma once

#include <functional>
#include <string_view>

#include "core/json.h"

namespace quilm::usage_stats {

struct Events {
  std::function<void(std::string_view event, const Json& payload)> emit;
  explicit operator bool() const { return static_cast<bool>(emit); }
};

inline constexpr std::string_view kScanProgressEvent = "usage-stats://scan-progress";
inline constexpr std::string_view kChangedEvent = "usage-stats://changed";

}  // namespace quilm::usage_stats
