// One IPC call as the host hands it to the application, and the channel that answers it.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

namespace quilm::platform::host {

struct Invocation {
  std::string cmd;
  nlohmann::ordered_json args;
  std::string window_label;
};

// Answers the call: a JSON value, or an error text. Called at most once per call.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

}  // namespace quilm::platform::host
