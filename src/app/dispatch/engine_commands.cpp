/*
 * Adapts calls that arrive as separate arguments to engine functions, most of which want one
 * record. The coroutines own their arguments by value and move them into a named record or
 * straight into the engine call, whose result they return unchanged. The engine services are held
 * only by reference, so they must outlive each task. Importing attachments is the exception: it is
 * a plain synchronous call that works from the database.
 */
#include "app/dispatch/engine_commands.h"

#include "core/runtime_asio.h"
#include "engine/adapters/plans.h"
#include "engine/images.h"
#include "engine/tasks.h"
#include "settings/workspace_guard.h"

namespace quilm::app::dispatch::engine_commands {

runtime::Task<Result<engine::SendResult>> send_message(
    engine::EngineServices& services, std::string engine, std::string workspace_path,
    std::optional<std::string> session_id, std::string prompt,
    std::vector<engine::PromptContribution> prompt_contributions, std::optional<bool> native_compact,
    std::optional<std::vector<std::string>> image_paths, std::optional<std::string> model,
    std::optional<std::string> effort, std::optional<std::string> permission,
    std::optional<std::string> provider_id, std::optional<std::string> run_id,
    std::optional<bool> computer_use, std::optional<std::string> memory_bot) {
  engine::SendMessageArgs args;
  // Fields are filled by name because model, effort, permission, provider_id and run_id share one
  // type: a swapped pair would still compile. The parameter order is the order the arguments are
  // read in, so the two must change together.
  args.run_id = std::move(run_id);
  args.engine = std::move(engine);
  args.workspace_path = std::move(workspace_path);
  args.session_id = std::move(session_id);
  args.prompt = std::move(prompt);
  args.prompt_contributions = std::move(prompt_contributions);
  args.native_compact = native_compact;
  args.image_paths = std::move(image_paths);
  args.model = std::move(model);
  args.effort = std::move(effort);
  args.permission = std::move(permission);
  args.provider_id = std::move(provider_id);
  args.computer_use = computer_use;
  args.memory_bot = std::move(memory_bot);
  // A named record, not a temporary inside the co_await (g++ 12 would destroy it twice).
  co_return co_await engine::send_message_task(services, std::move(args));
}

runtime::Task<std::vector<std::string>> live_runs(engine::EngineServices& services,
                                                  std::vector<std::string> run_ids) {
  // There is no co_await here, so the task finishes without suspending and the registry work runs
  // on whichever thread resumes it.
  co_return engine::live_runs_task(services, std::move(run_ids));
}

std::vector<std::string> import_attachments(db::Db& db, std::vector<std::string> paths) {
  // The allowed roots are fetched anew for each call, so a workspace added or removed since the
  // last import counts at once.
  return engine::images::import_attachments(paths, files::allowed_roots(db));
}

runtime::Task<Result<engine::PlanRespondOutcome>> respond_plan_review(engine::EngineServices& services,
                                                                      std::string plan_id,
                                                                      std::int64_t expected_revision,
                                                                      engine::PlanDecision decision,
                                                                      std::optional<std::string> feedback) {
  engine::RespondPlanReviewArgs args;
  args.plan_id = std::move(plan_id);
  args.expected_revision = expected_revision;
  args.decision = decision;
  args.feedback = std::move(feedback);
  engine::PlanDeliveryRoutes routes;
  // Only the codex_turn route is set; the rest of the record keeps its defaults. The lambda is not
  // a coroutine itself: it passes on what start_plan_decision_turn returns, so nothing started
  // there refers back to the closure.
  routes.codex_turn = [&services](engine::PlanReview review, engine::PlanDecision d,
                                  std::optional<std::string> fb) {
    return engine::codex_app::start_plan_decision_turn(services, std::move(review), d, std::move(fb));
  };
  co_return co_await engine::respond_plan_review_task(services, std::move(args), std::move(routes));
}

}  // namespace quilm::app::dispatch::engine_commands
