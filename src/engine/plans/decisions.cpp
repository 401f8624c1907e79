// (Before the includes: the warning points into the runtime header.)
// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/plans/decisions.h"

#include "core/record.h"
#include "core/runtime_asio.h"
#include "engine/json_util.h"
#include "engine/tasks.h"
#include "settings/db.h"

namespace quilm::engine {

QUILM_JSON_DEFINE(RespondPlanReviewArgs, {"planId", &R::plan_id}, {"expectedRevision", &R::expected_revision},
                  {"decision", &R::decision}, {"feedback", &R::feedback});

namespace pr = plan_review;

namespace {

constexpr std::string_view kNotDelivered = "plan decision was NOT delivered: ";

// A delivery failure: whether the review goes back to its previous status before the error is told.
struct DeliveryFailure {
  std::string text;
  bool revert = true;
};

// Native request delivery; on success answers the run entry whose parked context is to be removed.
runtime::Task<std::expected<std::optional<RunEntry>, DeliveryFailure>> deliver_native(
    EngineServices& services, const PlanReview& review, const RespondPlanReviewArgs& args,
    const PlanDeliveryRoutes& routes) {
  using Out = std::expected<std::optional<RunEntry>, DeliveryFailure>;
  auto failure = [](std::string text, bool revert = true) {
    return Out(std::unexpect, DeliveryFailure{std::move(text), revert});
  };
  RunRegistry& registry = *services.runs;
  // The reply goes to whichever key found the entry, so that a run filed only under its session
  // id still gets its answer.
  std::string key = review.run_id ? *review.run_id : review.session_id;
  std::optional<RunEntry> entry = registry.get_run(key);
  if (!entry) {
    key = review.session_id;
    entry = registry.get_run(key);
  }
  if (!entry) co_return failure("no running session holds this plan's native request");
  std::optional<Json> context = entry->plan_reviews->get(review.plan_id);
  if (!context) co_return failure("the native plan request is no longer parked for this session");
  const Json* revision = json_util::member(*context, "revision");
  if (!revision || !revision->is_number_integer() || revision->get<std::int64_t>() != args.expected_revision)
    co_return failure("the parked native request belongs to a different plan revision");
  if (const std::string* hash = json_util::text_at(*context, "contentHash");
      hash && *hash != review.content_hash) {
    std::vector<std::pair<std::string, std::int64_t>> one{{review.plan_id, args.expected_revision}};
    (void)co_await runtime::on_blocking([&] { return pr::expire_pending(*services.db, one); });
    co_return failure("plan content changed while awaiting review; the revision was expired", false);
  }
  const Json* frames = json_util::member(*context, "frames");
  const Json* frame =
      frames ? json_util::member(*frames, args.decision == PlanDecision::Approve ? "approve" : "changes")
             : nullptr;
  if (!frame) co_return failure("the parked native context carries no reply frame for this decision");
  Json reply = take_plan_feedback(*frame, args.feedback);

  const std::string* route = json_util::text_at(*context, "route");
  Result<void> sent = fail("the parked native context does not declare a reply route");
  if (route && *route == "stdin") {
    sent = co_await write_session_stdin(services.runs, key, json_value_text(reply));
  } else if (route && *route == "http") {
    const std::string* origin = json_util::text_at(*context, "origin");
    const std::string* path = json_util::text_at(*context, "path");
    if (!origin || origin->empty() || !path || path->empty())
      sent = fail("the parked native context is missing its http origin/path");
    else if (routes.host_request)
      sent = co_await routes.host_request(*origin, *path, std::move(reply));
    else if (services.adapters.host_request)
      // The engine host of this build is the DSH host.
      sent = co_await services.adapters.host_request(*origin, *path, std::move(reply));
    else
      sent = fail("the engine host is not available in this build");
  }
  if (!sent) co_return failure(std::string(kNotDelivered) + sent.error());
  co_return std::move(entry);
}

}  // namespace

runtime::Task<Result<PlanRespondOutcome>> respond_plan_review_task(EngineServices& services,
                                                                   RespondPlanReviewArgs args,
                                                                   PlanDeliveryRoutes routes) {
  if (!services.db) co_return fail("the app database is not available");
  db::Db& db = *services.db;

  // The claim of the decision. Store work runs on the blocking pool; no lock is held across an await.
  auto step = co_await runtime::on_blocking([&] {
    return pr::record_decision(db, args.plan_id, args.expected_revision, args.decision, args.feedback);
  });
  if (!step) co_return fail(std::move(step).error());
  if (auto* conflict = std::get_if<pr::DecisionConflict>(&*step))
    co_return PlanRespondOutcome{"conflict", std::move(conflict->review)};
  const PlanReviewStatus previous = std::get<pr::DecisionProceed>(*step).previous;

  // The review as the claim left it: its delivery reads what was decided.
  auto reread = co_await runtime::on_blocking(
      [&] { return pr::get_revision(db, args.plan_id, args.expected_revision); });
  if (!reread) co_return fail(std::move(reread).error());
  if (!*reread) co_return fail("plan review vanished mid-decision");
  const PlanReview review = std::move(**reread);

  // Delivery: a next-turn review through the codex plan turn, a native one to the waiting agent;
  // a deferral delivers nothing. A delivery that fails puts the review back where it was when it can.
  std::optional<RunEntry> parked_in;
  std::optional<DeliveryFailure> failed;
  if (args.decision != PlanDecision::Defer) {
    if (review.review_kind == PlanReviewKind::NextTurn) {
      if (review.engine != "codex") {
        failed = DeliveryFailure{"no next_turn plan executor is wired for engine " + review.engine};
      } else {
        Result<void> turned = fail("the codex plan turn is not available in this build");
        if (routes.codex_turn) turned = co_await routes.codex_turn(review, args.decision, args.feedback);
        if (!turned) failed = DeliveryFailure{std::string(kNotDelivered) + turned.error()};
      }
    } else {
      auto delivered = co_await deliver_native(services, review, args, routes);
      if (delivered)
        parked_in = std::move(*delivered);
      else
        failed = std::move(delivered.error());
    }
  }
  if (failed) {
    if (failed->revert) {
      auto reverted = co_await runtime::on_blocking(
          [&] { return pr::set_status(db, args.plan_id, args.expected_revision, previous); });
      if (!reverted) co_return fail(std::move(reverted).error());
    }
    co_return fail(std::move(failed->text));
  }

  // Settled: the decision applied (an approval starts its execution) and the parked review released.
  auto applied = co_await runtime::on_blocking([&]() -> Result<void> {
    QTRY_VOID(pr::set_status_applied(db, args.plan_id, args.expected_revision, args.decision));
    if (args.decision == PlanDecision::Approve)
      QTRY_VOID(pr::set_execution(db, args.plan_id, args.expected_revision, PlanExecution::Starting));
    return {};
  });
  if (!applied) co_return fail(std::move(applied).error());
  if (parked_in) parked_in->plan_reviews->remove(args.plan_id);
  auto settled = co_await runtime::on_blocking(
      [&] { return pr::get_revision(db, args.plan_id, args.expected_revision); });
  if (!settled) co_return fail(std::move(settled).error());
  if (!*settled) co_return fail("plan review vanished mid-decision");
  co_return PlanRespondOutcome{"applied", std::move(**settled)};
}

}  // namespace quilm::engine
