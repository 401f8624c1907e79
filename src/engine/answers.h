// The frame builders of answers to parked questions. Each engine with its own driver builds its
// agent's answer frame from the value parked under its route key; the application hands the
// builders to the engine in its services. The routes that the engine's own code answers (not a frame
// on standard input) have deliverers instead.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/fwd.h"

namespace quilm::engine {

// What a builder gets:
//   extui: `session_id` is the run's key and `method` the context's "method" text;
//   codexAppAsync: `request_id` is the fresh id the app server's reply will carry.
struct AnswerRequest {
  const Json& value;
  const std::optional<Json>& answers;
  const std::string& session_id;
  const std::string& request_id;
  const std::string& method;
};
using AnswerBuilder = std::function<Result<std::string>(const AnswerRequest& request)>;
// Route key -> builder. A route without one answers "answering questions of <engine> is not
// available in this build".
using AnswerBuilders = std::map<std::string, AnswerBuilder, std::less<>>;

// A parked question whose answer is delivered by the engine's own code instead of a frame written
// to the agent's standard input.
struct AnswerDelivery {
  std::shared_ptr<RunRegistry> registry;
  const std::string& session_id;
  const std::string& request_id;
  const Json& value;  // the context's value under the route key (null when absent)
  const std::optional<Json>& answers;
};
using AnswerDeliverer = std::function<runtime::Task<Result<void>>(const AnswerDelivery& delivery)>;
// Route key ("extui", "opencode", "dsh") -> deliverer.
using AnswerDeliverers = std::map<std::string, AnswerDeliverer, std::less<>>;

}  // namespace quilm::engine
