// A plan decision's turn: its own app-server and its own run, admitted like any run, driven up to
// the turn's start while the decision waits, then carried on in the background.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/codex_app/plan_turn.h"

#include <filesystem>

#include "core/ids.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/codex_app/app_server.h"
#include "engine/adapters/codex_app/plans.h"
#include "engine/launch/hooks.h"
#include "engine/launch/prepare.h"
#include "engine/launch/run_launch.h"
#include "engine/launch/staging.h"
#include "engine/resolve.h"
#include "engine/stream/staging.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/settings.h"

namespace quilm::engine::codex_app {

namespace {

namespace stdfs = std::filesystem;

// How long the resumed thread has to answer the decision's turn/start.
constexpr std::chrono::seconds kDecisionTurnStart{30};
// Matched as a prefix of the drive's error text to decide whether the review expires.
// check_reviewed_plan spells the same words out in its messages, so the two must be changed
// together.
constexpr std::string_view kStale = "codex plan is stale:";

// Blocking: the engine switch, the settings, the program, the thread's provider and the
// app-server command with the provider's environment and channel.
Result<EngineCommand> prepare_decision_command(const EngineServices& services, const CodexLaunch& launch) {
  const std::shared_ptr<db::Db>& db = services.db;
  const launch::LaunchHooks& hooks = services.hooks;
  QTRY_VOID(config::ensure_engine_enabled("codex"));
  auto loaded = settings::load_settings();
  // Settings that cannot be loaded fall back to the defaults instead of failing the decision.
  const settings::AppSettings s = loaded ? std::move(*loaded) : settings::AppSettings::default_record();
  const std::string program = resolve::resolve_engine_binary(s, "codex");

  // The thread should go on with the provider it was recorded with; without a database, a session
  // id or a row, resolve_provider is called with no requested provider.
  std::optional<std::string> recorded;
  if (db && launch.session_id) recorded = session_provider(*db, text::trim(*launch.session_id));
  // This view points into recorded, which therefore must stay unchanged until resolve_provider has
  // returned.
  std::optional<std::string_view> requested;
  if (recorded) requested = *recorded;
  std::optional<Json> provider =
      QTRY(config::resolve_provider(hooks.sync_provider_files, "codex", requested));
  launch::EnvMap env;
  if (provider) {
    // The hook is needed only when a provider was resolved, so a build without it can still run a
    // decision that has none.
    if (!hooks.provider_env) return fail("provider launch environments are not available in this build");
    env = QTRY(hooks.provider_env("codex", *provider));
  }

  RunSpec spec;
  spec.cwd = launch.workspace_path;
  spec.prompt = launch.prompt;
  spec.session_id = launch.session_id;
  spec.permission = launch.permission;
  spec.service_tier = s.codexServiceTier;
  spec.provider_id = recorded;
  if (db) {
    // If the roots cannot be listed, the run goes on without extra directories from them.
    if (auto roots = db->list_granted_roots()) spec.extra_dirs = granted_extra_dirs(*roots);
  }

  CodexEngine adapter;
  adapter.use_services(services);
  EngineCommand command = QTRY(adapter.build_session_command(spec, program));
  command.cwd = spec.cwd;
  for (const auto& [k, v] : env) command.set_env(k, v);
  if (provider) {
    // No cleanup guard owns the staged files yet, as DecisionRun is created only after this
    // function succeeds, so a failure has to remove them here.
    if (auto staged = launch::stage_channel(hooks, "codex", *provider, env, spec, command); !staged) {
      remove_staging_paths(command.staging_paths);
      return fail(std::move(staged).error());
    }
  }
  return command;
}

// Everything the decision's run owns; shared by the decision and the background task that
// carries the run on.
struct DecisionRun {
  // state is built from the launch member, not from the moved-from parameter l. That works because
  // launch is declared before state, and members are initialised in declaration order; swapping
  // the two would read an unconstructed object.
  DecisionRun(RunContext c, CodexLaunch l)
      : ctx(std::move(c)), launch(std::move(l)), state(launch.session_id) {}
  RunContext ctx;
  CodexLaunch launch;
  reader::StreamState state;
  CodexRunState rs;
  // Empty until the app-server has been spawned, which happens after admission. carry_on and the
  // conclude path dereference it without a check, so they may run only after it is set.
  std::optional<CodexAppServer> server;
  // Shared with the registry entry and with the drive and conclude calls, so that all of them look
  // at the same flag.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TaskSlot> task = std::make_shared<TaskSlot>();
  // Passed along with the run id to the registry, the cleanup guard and conclude_session, so that
  // each refers to this run's own entry.
  std::uint32_t generation = 0;
  // Removes the staged channel files and any registry entry left, when the run is dropped.
  std::shared_ptr<launch::RunCleanupGuard> cleanup;
};

// The shared pointer is taken by value so that the coroutine frame keeps the run alive after
// start_plan_decision_turn has returned.
runtime::Task<void> carry_on(std::shared_ptr<DecisionRun> run, DriveOutcome drove) {
  // conclude_session takes a result because the failed start below goes through it as well; here
  // the outcome is wrapped as a success.
  jsonrpc::RpcResult<DriveOutcome> started(std::move(drove));
  (void)co_await conclude_session(*run->server, run->ctx, run->state, run->rs, std::move(started),
                                  run->launch.session_id, run->cancelled, run->generation);
}

}  // namespace

// The review, decision and feedback are taken by value because the coroutine outlives the call
// expression; services is only a reference and must stay valid until the task completes. Failures
// before the app-server exists return directly, whereas a failed drive is first wound up through
// conclude_session.
runtime::Task<Result<void>> start_plan_decision_turn(EngineServices& services, PlanReview review,
                                                     PlanDecision decision,
                                                     std::optional<std::string> feedback) {
  // 1. The turn.
  Result<PlanDecisionTurn> turn = apply_plan_decision(review, decision, feedback);
  if (!turn) co_return fail(std::move(turn).error());
  // The blocking lambda below reads this by reference, so it is moved into the run only once that
  // call has been awaited.
  CodexLaunch launch;
  launch.workspace_path = review.workspace_path;
  launch.prompt = turn->prompt;
  launch.session_id = review.session_id;
  launch.permission = turn->permission;

  // 2. The command.
  Result<EngineCommand> prepared =
      co_await runtime::on_blocking([&] { return prepare_decision_command(services, launch); });
  if (!prepared) co_return fail(std::move(prepared).error());
  EngineCommand command = std::move(*prepared);
  co_await prepare_codex_env(command);

  // 3. Admission under a fresh run id and generation.
  auto run = std::make_shared<DecisionRun>(RunContext{.engine = "codex",
                                                      .run_id = ids::uuid_v4(),
                                                      .launch_key = std::nullopt,
                                                      .sink = services.engine_events,
                                                      .registry = services.runs,
                                                      .db = services.db,
                                                      .input_todos = services.input_todos},
                                           std::move(launch));
  run->generation = registry::next_run_generation();
  // The guard takes over the staged files before admission, so when reserve refuses, dropping the
  // run also removes them.
  run->cleanup = std::make_shared<launch::RunCleanupGuard>(
      services.runs, run->ctx.run_id, run->generation, std::move(command.staging_paths),
      std::vector<WorkspaceInjection>{}, services.hooks.release_injections);
  // A moved-from vector has no guaranteed content; clearing it makes certain that the command no
  // longer lists files the guard owns.
  command.staging_paths.clear();
  run->rs.workspace_path = run->launch.workspace_path;
  // True for requested changes, so handle_notification streams the new draft and a finished plan
  // gets its own review; an approved plan runs in "default" mode, where neither happens.
  run->rs.plan_mode = turn->mode == "plan";
  RunEntry entry = RunEntry::fresh(run->ctx.run_id, run->cancelled, run->task);
  // The generation fills the pid field, the same number the removal calls are given.
  entry.pid = run->generation;
  // Reserving before the spawn means a refused run never starts a process.
  if (auto admitted = services.runs->reserve(entry, run->launch.session_id); !admitted)
    co_return fail(std::move(admitted).error());

  // 4. The app-server.
  Result<CodexAppServer> spawned = co_await spawn_app_server(command, run->launch.workspace_path);
  if (!spawned) {
    // Gives the reservation back at once, without waiting for the guard to go with the run.
    services.runs->remove_run_entries(run->ctx.run_id, run->generation);
    co_return fail(std::move(spawned).error());
  }
  run->server = std::move(*spawned);
  run->rs.app_server_alive = true;
  services.runs->attach_input(run->ctx.run_id, run->server->stdin_channel);

  // 5. Up to the turn's start; the decision is delivered once the turn is under way.
  PlanFollowUp follow_up{turn->native_plan_id, review.content_hash, turn->mode};
  jsonrpc::RpcResult<DriveOutcome> drove = co_await drive_app_server_session(
      std::chrono::milliseconds(kDecisionTurnStart), *run->server, run->ctx, run->state, run->rs, run->launch,
      run->cancelled, std::move(follow_up));
  if (!drove) {
    // The text points into drove, which is moved into conclude_session below, so staleness has to
    // be worked out first.
    const std::string* text = drove.error().text();
    const bool stale = text && text->starts_with(kStale);
    std::optional<std::string> failure =
        co_await conclude_session(*run->server, run->ctx, run->state, run->rs, std::move(drove),
                                  run->launch.session_id, run->cancelled, run->generation);
    // Only a stale plan expires, and only the reviewed revision. The write's result is ignored, so
    // a database failure does not replace the error being reported.
    if (stale && services.db) {
      std::vector<std::pair<std::string, std::int64_t>> one{{review.plan_id, review.revision}};
      (void)co_await runtime::on_blocking([&] { return plan_review::expire_pending(*services.db, one); });
    }
    // conclude_session may have no failure text of its own, and the caller still needs a reason.
    co_return fail(failure.value_or("the codex plan turn did not start"));
  }
  runtime::Task<void> rest = carry_on(run, std::move(*drove));
  // The handle goes into the slot the registry entry was built with, which lets a holder of that
  // slot abort the background part.
  runtime::TaskHandle handle = runtime::spawn(std::move(rest));
  (void)registry::store_task_handle(*run->task, [handle] { handle.abort(); });
  // The caller gets its answer while carry_on is still running, so nothing that goes wrong later
  // can come back through this result.
  co_return Result<void>{};
}

}  // namespace quilm::engine::codex_app
