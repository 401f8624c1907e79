// What one call from a web view carries into the back end, and how it is answered.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

namespace quilm::host {

// One IPC call: the command name, its arguments (as a rule an object keyed by camelCase names) and
// the label of the window whose web view made the call ("main" for a socket client that names none).
struct Invocation {
  std::string cmd;
  nlohmann::ordered_json args;
  std::string window_label;
};

// Answers the call once: a payload, or an error text that the caller receives unchanged. May be
// called from any thread; later calls after the first are ignored. A call whose body ends the
// process simply never calls it.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

// The application's invoke handler: receives every call that is not addressed to the host itself.
using InvokeHandler = std::function<void(Invocation, Reply)>;

}  // namespace quilm::host
