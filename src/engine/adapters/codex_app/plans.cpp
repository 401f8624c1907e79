// Plan reviews of Codex plan-mode turns, and the checks a plan decision makes before it continues
// the thread.
#include "engine/adapters/codex_app/plans.h"

#include <fmt/format.h>

#include "core/text.h"
#include "engine/adapters/codex_app/internal.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"
#include "settings/db.h"
#include "settings/db_query.h"

namespace quilm::engine::codex_app {

namespace {

using json_util::member;
using json_util::text_at;

}  // namespace

// Makes a review out of a finished plan item, and later turns the decision on it into the prompt,
// permission and mode of the next turn. raise_plan_review records the item's id and a hash of its
// text; check_reviewed_plan then looks for both in the thread's turn list, so the two must hash
// the text exactly as received. The thread id doubles as the review's session id and, through
// plan_id_for_thread, as the base of its plan id. Cuts are counted in code points, not bytes, so
// multi-byte characters stay whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    text::next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Each thread has one plan id: "t1" gives "t1/plan". Successive plans in a thread share it and are
// told apart by native item id and content hash.
std::string plan_id_for_thread(std::string_view thread_id) { return fmt::format("{}/plan", thread_id); }

std::string plan_title(std::string_view plan) {
  std::size_t start = 0;
  // Equality is allowed because start lands on size() after a trailing newline or for an empty
  // plan; substr then gives an empty line, and find ends the loop.
  while (start <= plan.size()) {
    std::size_t end = plan.find('\n', start);
    std::string_view line =
        plan.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line = text::trim_start(line);
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // "## Fix login" has two hashes and gives "Fix login", while "#tag" and seven hashes are
    // passed over. The size check must precede the index, because a bare "##" has nothing at
    // position 2.
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && (line[hashes] == ' ' || line[hashes] == '\t')) {
      std::string_view rest = text::trim(line.substr(hashes + 1));
      if (!rest.empty()) return first_chars(rest, 80);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "Codex plan";
}

void raise_plan_review(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                       const Json& params, const Json& item) {
  const std::string* id = text_at(item, "id");
  const std::string* content = text_at(item, "text");
  if (!id || !content || text::trim(*content).empty()) return;
  std::optional<std::string> thread;
  if (const std::string* t = text_at(params, "threadId")) thread = *t;
  // The notification's own thread id wins; the session id known to the stream is the fallback, and
  // without either no review can be tied to a thread.
  if (!thread) thread = state.session_id;
  if (!thread) return;
  PlanReview review;
  review.plan_id = plan_id_for_thread(*thread);
  review.engine = ctx.engine;
  review.session_id = *thread;
  review.workspace_path = run.workspace_path;
  review.run_id = ctx.run_id;
  review.title = plan_title(*content);
  review.content = *content;
  // Hashes the untrimmed text; trimming here alone would make each plan with outer whitespace look
  // changed at decision time.
  review.content_hash = plan_review::content_hash(*content);
  review.complete = true;
  review.review_kind = PlanReviewKind::NextTurn;
  review.native_plan_id = *id;
  // Stored now and used as the permission of the execution turn on approval; apply_plan_decision
  // refuses a review where it is blank.
  review.exec_permission = "auto";
  review.status = PlanReviewStatus::AwaitingReview;
  review.execution = PlanExecution::NotStarted;
  reader::dispatch_run_event(ctx, state, timeline::PlanReady{Json(nullptr), std::move(review)});
}

// The review is checked before the decision is looked at, so even a defer on a damaged review
// reports the damage first.
Result<PlanDecisionTurn> apply_plan_decision(const PlanReview& review, PlanDecision decision,
                                             const std::optional<std::string>& feedback) {
  if (review.review_kind != PlanReviewKind::NextTurn)
    return fail("codex only executes next_turn plan decisions");
  if (text::trim(review.session_id).empty()) return fail("the plan review lost its codex thread id");
  if (!review.native_plan_id || text::trim(*review.native_plan_id).empty())
    return fail("the plan review lost its native plan item id");
  PlanDecisionTurn turn;
  turn.native_plan_id = *review.native_plan_id;
  switch (decision) {
    case PlanDecision::Approve: {
      std::string_view permission = text::trim(review.exec_permission);
      if (permission.empty()) return fail("the plan review lost its execution permission snapshot");
      turn.prompt =
          "The plan has been reviewed and approved. Leave plan mode and implement it exactly as approved: do "
          "not "
          "rewrite the plan, start executing now.";
      turn.permission = std::string(permission);
      turn.mode = "default";
      return turn;
    }
    case PlanDecision::RequestChanges: {
      std::string_view text = feedback ? text::trim(*feedback) : std::string_view();
      if (text.empty()) return fail("request_changes requires non-empty feedback");
      turn.prompt = std::string(text);
      // Permission and mode both stay "plan", so the feedback leads to a revised plan and not to
      // execution.
      turn.permission = "plan";
      turn.mode = "plan";
      return turn;
    }
    case PlanDecision::Defer:
      // Leaves the switch for the failure below, which also catches a value without a case.
      break;
  }
  return fail("defer is settled locally; it never starts a codex turn");
}

Result<void> check_reviewed_plan(const Json& turns_list, const std::string& native_plan_id,
                                 const std::string& content_hash) {
  const Json* data = member(turns_list, "data");
  // This message lacks the "codex plan is stale:" prefix, so an unusable reply fails the decision
  // without expiring the review.
  if (!data || !data->is_array()) return fail("thread/turns/list returned no turn page");
  for (const Json& turn : *data) {
    const Json* items = member(turn, "items");
    // A turn without an item list is skipped, not treated as an error, since the plan may be in
    // another turn.
    if (!items || !items->is_array()) continue;
    for (const Json& item : *items) {
      const std::string* type = text_at(item, "type");
      const std::string* id = text_at(item, "id");
      // The first plan item with the reviewed id settles the check; later items are not looked at.
      if (!type || *type != "plan" || !id || *id != native_plan_id) continue;
      const std::string* text = text_at(item, "text");
      if (!text) return fail("codex plan is stale: the thread's plan item carries no text");
      if (plan_review::content_hash(*text) != content_hash)
        return fail("codex plan is stale: plan content changed while awaiting review");
      return {};
    }
  }
  return fail("codex plan is stale: the reviewed plan item is no longer in the thread");
}

std::optional<std::string> session_provider(db::Db& db, std::string_view session_id) {
  // Held in a local so that the reader lives until the query has finished.
  auto r = db.reader();
  auto found = sqlite::optional(db::query_row_string_with_params(
      *r, "SELECT provider_id FROM session_providers WHERE engine='codex' AND session_id=?1",
      {std::string(session_id)}));
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace quilm::engine::codex_app
