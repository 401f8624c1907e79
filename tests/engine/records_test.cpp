// The argument and answer records of the run start, and prompt contributions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/record.h"
#include "engine/prompt_contributions.h"
#include "engine/run_start.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

using quilm::testing::J;

// Visibility defaults to "internal", so a test passes it just when it needs an entry that is not.
// The designated initializers must stay in the order in which PromptContribution declares its
// members, or this stops compiling.
PromptContribution contribution(std::string id, Placement p, std::string content,
                                std::string visibility = "internal") {
  return PromptContribution{.id = std::move(id),
                            .content = std::move(content),
                            .placement = p,
                            .visibility = std::move(visibility),
                            .persistence = "turn"};
}

TEST(PromptContributions, SystemTailBlocksFirstThenRequestTailInListOrder) {
  // List order and output order differ on purpose: s1 comes last here and first in the result.
  // "hidden" is skipped because its visibility is not "internal", and "blank" because its content
  // is whitespace alone.
  const std::vector<PromptContribution> list = {
      contribution("r1", Placement::RequestTail, "first request"),
      contribution("hidden", Placement::SystemTail, "shown to the user", "visible"),
      contribution("r2", Placement::RequestTail, "second request\n"),
      contribution("blank", Placement::SystemTail, " \n\t "),
      contribution("s1", Placement::SystemTail, "  system  "),
  };
  // Content goes out untrimmed: the spaces around "system" and the newline after "second request"
  // survive, so a block may end without a line break or with one.
  EXPECT_EQ(apply_prompt_contributions("Hi", list),
            "Hi\n\n[QUILM internal system-tail]\n  system  "
            "\n\n[QUILM internal request-tail]\nfirst request"
            "\n\n[QUILM internal request-tail]\nsecond request\n");
  // With nothing but skipped entries the prompt comes back unchanged, without even a trailing
  // blank line.
  EXPECT_EQ(apply_prompt_contributions("Hi", {list[1], list[3]}), "Hi");
}

TEST(PromptContributions, ReadingIsStrict) {
  // The surplus key "extra" is accepted, so strictness concerns missing fields and variant names,
  // not unknown keys.
  auto ok = json::read_text<PromptContribution>(
      R"({"id":"a","content":"c","placement":"request-tail","visibility":"internal","persistence":"p","extra":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->placement, Placement::RequestTail);
  // A variant may also be written as an object whose one key is the variant name and whose value
  // is null.
  auto as_map = json::read_value<PromptContribution>(
      J(R"({"id":"a","content":"c","placement":{"system-tail":null},"visibility":"v","persistence":"p"})"));
  ASSERT_TRUE(as_map) << as_map.error();
  EXPECT_EQ(as_map->placement, Placement::SystemTail);

  auto underscore = json::read_value<PromptContribution>(
      J(R"({"id":"a","content":"c","placement":"system_tail","visibility":"v","persistence":"p"})"));
  ASSERT_FALSE(underscore);
  EXPECT_EQ(underscore.error(), "unknown variant `system_tail`, expected `system-tail` or `request-tail`");
  // Both visibility and persistence are absent here, and the error names just the first of them.
  auto missing =
      json::read_value<PromptContribution>(J(R"({"id":"a","content":"c","placement":"system-tail"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `visibility`");
}

TEST(PlanFeedback, ReplacesThePlaceholderInStringsAtAnyDepth) {
  // The placeholder appears twice within one string, as an object key, inside an array and in a
  // nested object.
  const Json frame = J(
      R"({"a":"x __QUILM_PLAN_FEEDBACK__ y __QUILM_PLAN_FEEDBACK__","__QUILM_PLAN_FEEDBACK__":[1,"__QUILM_PLAN_FEEDBACK__",{"b":"__QUILM_PLAN_FEEDBACK__"}],"n":null})");
  // String values change, while the key of the same text, the number and the null stay. Comparing
  // dumped text also fixes the key order, which must follow the input.
  EXPECT_EQ(json::dump(take_plan_feedback(frame, "ok")),
            R"({"a":"x ok y ok","__QUILM_PLAN_FEEDBACK__":[1,"ok",{"b":"ok"}],"n":null})");
  // Without feedback the placeholder becomes empty text, so the marker itself does not stay in the
  // message; the space before it does.
  EXPECT_EQ(take_plan_feedback(J(R"({"m":"fix: __QUILM_PLAN_FEEDBACK__"})"), std::nullopt),
            J(R"({"m":"fix: "})"));
}

TEST(JsonValueText, StringsAsTextOthersCompact) {
  EXPECT_EQ(json_value_text(Json("a \"q\"")), "a \"q\"");
  EXPECT_EQ(json_value_text(Json(12)), "12");
  EXPECT_EQ(json_value_text(J(R"({ "a" : [1, 2] })")), R"({"a":[1,2]})");
}

TEST(SendMessageArgs, ReadsObjectsWithDefaultsAndNulls) {
  // An explicit null (sessionId) and an absent key (runId) both read as no value, and absent
  // contributions read as an empty list.
  auto args = json::read_text<SendMessageArgs>(
      R"({"engine":"claude","workspacePath":"/w","prompt":"p","sessionId":null,"computerUse":true,"imagePaths":["a.png"]})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_FALSE(args->run_id);
  EXPECT_FALSE(args->session_id);
  EXPECT_TRUE(args->prompt_contributions.empty());
  EXPECT_EQ(args->computer_use, true);
  EXPECT_EQ(args->image_paths, (std::vector<std::string>{"a.png"}));

  auto missing = json::read_text<SendMessageArgs>(R"({"engine":"claude","prompt":"p"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `workspacePath`")) << missing.error();

  auto not_object = json::read_value<SendMessageArgs>(Json("text"));
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().find("struct SendMessageArgs"), std::string::npos) << not_object.error();
}

TEST(SendMessageArgs, ArrayFormTakesElementsByPosition) {
  // Elements 0-4 and 7-11 are required (null allowed); 5, 6, 12 and 13 may be left off the end.
  auto twelve = json::read_value<SendMessageArgs>(
      J(R"(["run-1","codex","/w",null,"p",[],null,null,"m",null,null,null])"));
  // Twelve elements end at index 11, the last required one, so native_compact (12) and memory_bot
  // (13) fall back to their defaults. The null at index 6 leaves computer_use empty.
  ASSERT_TRUE(twelve) << twelve.error();
  EXPECT_EQ(twelve->run_id, "run-1");
  EXPECT_EQ(twelve->model, "m");
  EXPECT_FALSE(twelve->computer_use);

  auto full = json::read_value<SendMessageArgs>(
      J(R"(["r","codex","/w","s","p",[],true,["i"],"m","e","auto","prov",true,"bot"])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->memory_bot, "bot");
  EXPECT_EQ(full->native_compact, true);

  auto short_array = json::read_value<SendMessageArgs>(J(R"(["r","codex","/w",null,"p"])"));
  ASSERT_FALSE(short_array);
  // The reported length is the index of the first required element that is missing, not the
  // array's size: five elements fill 0-4, 5 and 6 may default, and 7 is where reading stops.
  EXPECT_EQ(short_array.error(), "invalid length 7, expected struct SendMessageArgs with 14 elements");
  auto long_array = json::read_value<SendMessageArgs>(
      J(R"(["r","codex","/w","s","p",[],true,["i"],"m","e","auto","prov",true,"bot",1])"));
  ASSERT_FALSE(long_array);
  // Here the number is the real size, 15, one more than the 14 fields.
  EXPECT_EQ(long_array.error(), "invalid length 15, expected fewer elements in array");
}

TEST(SendResult, WritesBothKeysAlways) {
  // An empty session id is written as null instead of being left out, so a reader can rely on the
  // key being there.
  EXPECT_EQ(json::write_compact(SendResult{.run_id = "r", .session_id = std::nullopt}),
            R"({"runId":"r","sessionId":null})");
  EXPECT_EQ(json::write_compact(SendResult{.run_id = "r", .session_id = "s"}),
            R"({"runId":"r","sessionId":"s"})");
}

}  // namespace
}  // namespace quilm::engine
