// Follow-up screenshots after actions and the `sequence` tool, over a recording desktop.
#include "computer_use/sequence.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace quilm::computer_use {
namespace {

using testing::FakeDesktop;
using V = std::vector<std::string>;

// Builds the parameters through read_params, so the tests cover the decoding of the steps too.
// screenshot_after is left out of the JSON unless given, which leaves its default in force: the
// batch then ends with a screenshot.
SequenceParams batch(const char* actions_json, std::optional<bool> screenshot_after = std::nullopt) {
  Json args = {{"actions", Json::parse(actions_json)}};
  if (screenshot_after) args["screenshot_after"] = *screenshot_after;
  auto p = read_params<SequenceParams>(args);
  EXPECT_TRUE(p) << p.error();
  return *p;
}

// Reduces a result to one string per content part, with "<image>" for the image, so that order and
// number of parts can be compared without the picture data.
std::vector<std::string> texts(const Json& result) {
  std::vector<std::string> out;
  for (const Json& part : result["content"])
    out.push_back(part["type"] == "text" ? part["text"].get<std::string>() : "<image>");
  return out;
}

// The pause has to come before the capture, and the event list pins that order.
TEST(SequenceTest, FollowUpScreenshotComesAfterAPause) {
  FakeDesktop d = FakeDesktop::single(1920, 1080);
  Json r = with_followup_screenshot(d, "Left click ×1 done.", std::nullopt);
  EXPECT_EQ(texts(r), (V{"Left click ×1 done.", "<image>", "Screen after the action (1568×882 px)."}));
  EXPECT_EQ(r["isError"], false);
  EXPECT_EQ(d.events, (V{"sleep 250", "capture 1"}));

  // The action has happened: a failed capture is only reported.
  Json failed = with_followup_screenshot(d, "Typed 2 chars.", 42);
  // No display has id 42, so the image and its caption give way to one line of text, and the
  // result still counts as a success.
  EXPECT_EQ(texts(failed), (V{"Typed 2 chars.", "(follow-up screenshot failed: no display with id 42)"}));
  EXPECT_EQ(failed["isError"], false);
}

// The same two steps run twice, first written as objects and then as arrays, and must give the
// same report.
TEST(SequenceTest, RunsStepsAndReportsEachLine) {
  FakeDesktop d = FakeDesktop::single(1920, 1080);
  // Coordinates are in pixels of the scaled 1568×882 image: 784 × 1920 / 1568 = 960 and 441 × 1080
  // / 882 = 540, the move expected below.
  auto r = sequence_tool(d, batch(R"([{"type":"left_click","x":784,"y":441},{"type":"key","key":"enter"}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), (V{"Executed 2 actions:\n1. Left click ×1 done.\n2. Pressed enter.", "<image>",
                          "Screen after the action (1568×882 px)."}));
  // A pause of 50 follows both steps, but the longer pause and the capture occur once, after the
  // whole batch.
  EXPECT_EQ(d.events, (V{"cursor 960,540", "move 960,540", "button left click", "sleep 50", "cursor 5,6",
                         "key click enter", "sleep 50", "sleep 250", "capture 1"}));

  // The desktop keeps adding to its events, so the capture of the first batch must go before the
  // second is counted.
  d.events.clear();
  auto quiet = sequence_tool(d, batch(R"([["left_click", 1, 1], ["key", "enter"]])", false));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(texts(*quiet), (V{"Executed 2 actions:\n1. Left click ×1 done.\n2. Pressed enter."}));
  EXPECT_EQ(std::count(d.events.begin(), d.events.end(), "capture 1"), 0);
}

TEST(SequenceTest, EveryStepKindRunsItsAction) {
  // This screen is small enough to need no scaling, so the coordinates in the report equal those
  // in the steps.
  FakeDesktop d = FakeDesktop::single(1280, 800);
  // Two steps carry an edge case: "hé" is three bytes but counts as 2 chars, and a wait of 20000
  // is cut to 10000 ms.
  auto r = sequence_tool(d, batch(R"([
      ["right_click", 1, 2], ["double_click", 3, 4], ["mouse_move", 5, 6], ["drag", 7, 8, 9, 10],
      ["scroll", 0, 2], ["type", "hé"], ["wait", 20000]])",
                                  false));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      texts(*r)[0],
      "Executed 7 actions:\n1. Right click ×1 done.\n2. Double click ×2 done.\n3. Mouse moved to (5, 6).\n"
      "4. Dragged from (7, 8) to (9, 10).\n5. Scrolled by (0, 2).\n6. Typed 2 chars.\n7. Waited 10000 ms.");
  // The scroll step turns the wheel where the pointer already is: no move before it.
  auto e = d.effects();
  auto wheel = std::find(e.begin(), e.end(), "wheel v 2");
  ASSERT_NE(wheel, e.end());
  // The button release ends the drag, the step just before the scroll; a pointer move in between
  // would show up here instead.
  EXPECT_EQ(*(wheel - 1), "button left release");
}

// A failing step ends the batch with an error that names its number and lists the steps already
// done, since those cannot be undone. Neither the later steps nor the follow-up screenshot run.
TEST(SequenceTest, StopsAtTheFirstFailingStep) {
  FakeDesktop d = FakeDesktop::single(1920, 1080);
  auto r = sequence_tool(d, batch(R"([["left_click", 10, 10], ["key", "foo"], ["type", "never"]])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kInternalError);
  EXPECT_EQ(r.error().message, "step 2 failed: unknown key 'foo'\ncompleted steps:\n1. Left click ×1 done.");
  for (const auto& e : d.events) EXPECT_FALSE(e.starts_with("type") || e.starts_with("capture")) << e;

  // When the very first step fails, the heading for the completed steps stays, with nothing after
  // it.
  auto first = sequence_tool(d, batch(R"([["key", "fn+x"]])"));
  EXPECT_EQ(
      first.error().message,
      "step 1 failed: 'fn' is not a modifier; only cmd/ctrl/alt/shift may precede the final key\ncompleted "
      "steps:\n");
}

// Tries both ends of the allowed range: 0 steps are refused, 32 accepted and 33 refused.
TEST(SequenceTest, BatchSizeLimits) {
  FakeDesktop d = FakeDesktop::single(100, 100);
  EXPECT_EQ(sequence_tool(d, batch("[]")).error().message, "actions must not be empty");
  Json many = Json::array();
  for (int i = 0; i < 32; ++i) many.push_back(Json::array({"wait", 0}));
  // The temporary string from dump() lives until the end of the full expression, so the pointer
  // stays valid while batch() parses it.
  EXPECT_TRUE(sequence_tool(d, batch(many.dump().c_str(), false)));
  many.push_back(Json::array({"wait", 0}));
  d.events.clear();
  EXPECT_EQ(sequence_tool(d, batch(many.dump().c_str())).error().message,
            "too many actions (max 32); split the batch");
  // The size is checked before any step runs, so an oversized batch leaves no event behind.
  EXPECT_TRUE(d.events.empty());
}

// The steps carry no display of their own; the batch's display_id decides both how coordinates are
// mapped and which screen is captured. On display 2, which starts at x = 1920, the image point 784
// becomes 960 + 1920 = 2880.
TEST(SequenceTest, StepsUseTheBatchDisplay) {
  FakeDesktop d;
  d.list = {{1, "L", 0, 0, 1920, 1080, 1.0, true}, {2, "R", 1920, 0, 1920, 1080, 1.0, false}};
  SequenceParams p = batch(R"([["mouse_move", 784, 441]])");
  p.display_id = 2;
  auto r = sequence_tool(d, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r)[0], "Executed 1 actions:\n1. Mouse moved to (2880, 540).");
  EXPECT_EQ(d.events.back(), "capture 2");
}

}  // namespace
}  // namespace quilm::computer_use
