// What one call from a web view carries into the back end, and how it is answered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
  // Set once the connection that made the call has closed: a call still queued then is dropped
  // instead of run for nobody (a client that wrote many requests and left must not keep the main
  // thread busy). Null for callers that cannot go away.
  std::shared_ptr<const std::atomic<bool>> caller_gone;

  bool abandoned() const { return caller_gone && caller_gone->load(); }
};

// Answers the call once: a payload, or an error text that the caller receives unchanged. May be
// called from any thread; later calls after the first are ignored. A call whose body ends the
// process simply never calls it.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

// The application's invoke handler: receives every call that is not addressed to the host itself.
using InvokeHandler = std::function<void(Invocation, Reply)>;

}  // namespace quilm::host
