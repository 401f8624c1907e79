// The engine commands whose arguments the dispatcher reads one by one but whose engine body takes
// them as one record.
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/task.h"
#include "engine/plan_review.h"
#include "engine/run_start.h"
#include "settings/fwd.h"

namespace quilm::app::dispatch::engine_commands {

// `send_message`: the fourteen arguments in their reading order become one SendMessageArgs for
// engine::send_message_task. Answers once the agent has been started (or the prompt was handed to a
// parked session); the run's output follows on "engine://event".
runtime::Task<Result<engine::SendResult>> send_message(
    engine::EngineServices& services, std::string engine, std::string workspace_path,
    std::optional<std::string> session_id, std::string prompt,
    std::vector<engine::PromptContribution> prompt_contributions, std::optional<bool> native_compact,
    std::optional<std::vector<std::string>> image_paths, std::optional<std::string> model,
    std::optional<std::string> effort, std::optional<std::string> permission,
    std::optional<std::string> provider_id, std::optional<std::string> run_id,
    std::optional<bool> computer_use, std::optional<std::string> memory_bot);

// `live_runs`: engine::live_runs_task on the command's own task. It only takes two short registry
// locks, so it is not worth a hop to the blocking pool (where a plain body would be run).
runtime::Task<std::vector<std::string>> live_runs(engine::EngineServices& services,
                                                  std::vector<std::string> run_ids);

// `import_attachments`: the paths are guarded against the registered workspaces, the granted roots
// and the pasted-images folder of `db`.
std::vector<std::string> import_attachments(db::Db& db, std::vector<std::string> paths);

// `respond_plan_review`: the four arguments become one RespondPlanReviewArgs for
// engine::respond_plan_review_task with this build's delivery routes.
runtime::Task<Result<engine::PlanRespondOutcome>> respond_plan_review(engine::EngineServices& services,
                                                                      std::string plan_id,
                                                                      std::int64_t expected_revision,
                                                                      engine::PlanDecision decision,
                                                                      std::optional<std::string> feedback);

}  // namespace quilm::app::dispatch::engine_commands
