// The plan decision command of the dispatcher carries a codex review to the codex turn of this
// build (not to the engine core's "not available" answer).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "app/dispatch/engine_commands.h"
#include "core/runtime_asio.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/plan_review.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/paths.h"

namespace quilm::app::dispatch::engine_commands {
namespace {

// Stores a codex review, approves it through the command, and tells from the error's text which
// code answered. The switched-off provider makes the turn stop before any codex program is needed.
TEST(RespondPlanReviewCommand, ACodexReviewGoesToTheCodexTurn) {
  quilm::testing::PrivateHome home;
  ASSERT_TRUE(paths::ensure_app_home());
  // A switched-off codex answers from the turn's own first check.
  quilm::testing::write_file(paths::config_json_path(),
                             R"({"codex": {"providers": {}, "current": "__disabled__"}})");
  engine::EngineServices services;
  engine::adapters::install(services);
  services.hooks.sync_provider_files = [](std::string_view, const config::ProviderSection&) {
    return Result<void>{};
  };
  auto opened = db::Db::open(home.root() / "app.db");
  ASSERT_TRUE(opened) << opened.error();
  services.db = *opened;

  engine::PlanReview r;
  r.plan_id = "t-1/plan";
  r.engine = "codex";
  r.session_id = "t-1";
  r.workspace_path = home.root().string();
  r.content = "the plan";
  // Taken from the content just set, so the two must change together.
  r.content_hash = engine::plan_review::content_hash(r.content);
  r.complete = true;
  r.review_kind = engine::PlanReviewKind::NextTurn;
  r.native_plan_id = "item-p";
  r.exec_permission = "auto";
  r.status = engine::PlanReviewStatus::AwaitingReview;
  // No revision is set on the review; the command and the lookup below both address it as revision
  // 1.
  ASSERT_TRUE(engine::plan_review::upsert_revision(*services.db, r));

  auto answered = runtime::block_on(
      respond_plan_review(services, "t-1/plan", 1, engine::PlanDecision::Approve, std::nullopt));
  ASSERT_FALSE(answered);
  // The whole text is compared because any other refusal would also be an error.
  EXPECT_EQ(answered.error(), "plan decision was NOT delivered: engine codex is disabled");
  auto row = engine::plan_review::get_revision(*services.db, "t-1/plan", 1);
  ASSERT_TRUE(row && *row);
  // A decision that was not delivered leaves the review open, so it can be answered again.
  EXPECT_EQ((*row)->status, engine::PlanReviewStatus::AwaitingReview);
}

}  // namespace
}  // namespace quilm::app::dispatch::engine_commands
