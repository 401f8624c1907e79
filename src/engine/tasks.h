// The engine core's asynchronous entry points: the run start, the launch step, writes to a live
// agent's standard input, pending-reply waits, and the bodies of the engine commands.
//
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/plan_review.h"
#include "engine/run_start.h"

namespace quilm::engine {

// A reserved run as the launch step receives it.
struct LaunchInput {
  RunRequest request;
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<TaskSlot> task;
  bool native_compact = false;
  bool computer_use = false;
};

// Turns a reserved run into a running agent and answers once its driver or reader task runs. The
// task that owns the run removes its registry entries at the end of the run.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual runtime::Task<Result<SendResult>> launch(LaunchInput input) = 0;
};

// The launch of this build's engines (engine/launch/run_launch.h): launch preparation, then the
// engine's session driver or the agent's command line handed to the output reader.
runtime::Task<Result<SendResult>> launch_run(LaunchInput input);

// The shared run start: live-session reuse for chat runs of "claude", the run id check, the
// reservation (at most 64 live runs), the launch. Answers once the agent has been started.
runtime::Task<Result<SendResult>> start_run(RunRequest request);

// The body of `send_message`: a chat run of the front end on "engine://event".
runtime::Task<Result<SendResult>> send_message_task(EngineServices& services, SendMessageArgs args);

// Writes one message and a newline to the standard input of the run filed under `key`, on the
// blocking pool. "the session is no longer accepting input", "the session's stdin is already
// closed", "write to the session's stdin: <error>". Takes the registry shared, so that a detached
// writer task may outlive whoever spawned it.
runtime::Task<Result<void>> write_session_stdin(std::shared_ptr<RunRegistry> registry, std::string key,
                                                std::string message);

// Waits for a pending RPC reply at most `timeout`.
struct ReplyOutcome {
  enum class Status { received, closed, timed_out };
  Status status = Status::timed_out;
  Result<Json> reply = Json();  // the reply (or its error text) when received
};
runtime::Task<ReplyOutcome> await_reply(ReplyReceiver receiver, std::chrono::milliseconds timeout);

// ---- engine commands ----

// `live_runs`: the given ids that are running (not parked), in the given order. Never fails.
std::vector<std::string> live_runs_task(EngineServices& services, std::vector<std::string> run_ids);

// `interrupt_session`: interrupts by session id or run id on the blocking pool; true when a live run
// was found and is being stopped, false when nothing was running.
runtime::Task<Result<bool>> interrupt_session_task(EngineServices& services, std::string id);

// `list_engines`: the engine list (a JSON array of engine infos) built on the blocking pool; a failed
// task gives "engine detection task failed: <why>". Engine detection is not in this build.
runtime::Task<Result<Json>> list_engines_task(EngineServices& services);

// `list_plan_reviews`: every revision of the session's plans (the plan-review store's answer).
Result<std::vector<PlanReview>> list_plan_reviews(EngineServices& services, std::string engine,
                                                  std::string session_id);

// `answer_question`: hands the user's answers to the waiting agent (engine/stream/questions.h).
runtime::Task<Result<void>> answer_question_task(EngineServices& services, std::string session_id,
                                                 std::string request_id, std::optional<Json> answers);

}  // namespace quilm::engine
