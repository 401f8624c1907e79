/*
 * Pins down how raw agent data becomes timeline entries, using fixed inputs and expected values.
 * The first tests cover tool input: how text that holds JSON is unwrapped, and how a call entry
 * differs from a result patch. The others cover the small text helpers that pick, trim or classify
 * strings. No state is shared between the tests.
 */
#include "engine/timeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

using quilm::testing::J;

TEST(NormalizeToolInput, Cases) {
  struct Case {
    std::optional<Json> in;
    std::optional<Json> out;
  };
  // Text is trimmed, and parsed when it holds JSON. Empty containers and null count as absent,
  // while false and 3 are real values and stay.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json("   "), std::nullopt},
      {Json(" plain text "), Json("plain text")},
      {Json(R"( {"file_path":" a b.txt "} )"), J(R"({"file_path":" a b.txt "})")},
      {Json("\"\\\"[1]\\\"\""), J("[1]")},  // a text holding a text holding JSON: parsed twice
      {Json("{}"), Json("{}")},             // parses to nothing: the text stays
      {Json::array(), std::nullopt},
      {Json::object(), std::nullopt},
      {J("[0]"), J("[0]")},
      {Json(false), Json(false)},
      {Json(3), Json(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? json::dump(*c.in) : "<absent>");
    EXPECT_EQ(tool::normalize_tool_input(c.in), c.out);
  }
}

TEST(ToolEvent, CallEntryTakesPathFromTheParsedInput) {
  // The path is trimmed for display and lookup, but args keep the spaces inside file_path exactly
  // as the agent sent them.
  auto item = tool::tool_event_from_input("Edit", Json(R"({"file_path":"  notes.md  ","x":1})"), "  call-1 ");
  EXPECT_EQ(item.role, "tool");
  EXPECT_EQ(item.text, "Edit");
  EXPECT_EQ(item.args, J(R"({"file_path":"  notes.md  ","x":1})"));
  EXPECT_EQ(item.path, "notes.md");
  EXPECT_EQ(item.tool_call_id, "call-1");
  EXPECT_FALSE(item.result);
  EXPECT_FALSE(item.patch);

  auto empty = tool::tool_event("Edit", Json::object());
  EXPECT_FALSE(empty.args);
  EXPECT_FALSE(empty.path);
  EXPECT_FALSE(empty.todos);
  // A call id of nothing but blanks is treated as no id, not as an empty one.
  EXPECT_FALSE(tool::tool_event_from_input("x", std::nullopt, "   ").tool_call_id);
}

TEST(ToolEvent, ResultPatchNeverCarriesPathOrArgs) {
  auto patch = tool::todo_tool_event_from_input("TaskCreate", Json("Task #3 created successfully: x"), "id");
  EXPECT_TRUE(patch.patch);
  EXPECT_FALSE(patch.path);
  EXPECT_FALSE(patch.args);
  EXPECT_EQ(patch.result, Json("Task #3 created successfully: x"));
  ASSERT_TRUE(patch.todos);
  EXPECT_EQ(patch.todos->items.at(0).id, "3");
  EXPECT_EQ(patch.tool_call_id, "id");

  auto bare = tool::todo_tool_event("Bash", std::nullopt);
  EXPECT_TRUE(bare.patch);
  EXPECT_FALSE(bare.result);
  EXPECT_FALSE(bare.todos);
}

TEST(InputKeyText, FirstNonBlankOfThreeKeys) {
  // A blank "path" and a numeric "file_path" are both passed over, so the third key wins and is
  // trimmed to "f".
  EXPECT_EQ(tool::input_key_text(J(R"({"path":" ","file_path":3,"filePath":" f "})")), "f");
  EXPECT_EQ(tool::input_key_text(J(R"({"path":"p","filePath":"f"})")), "p");
  EXPECT_FALSE(tool::input_key_text(J(R"(["path"])")));
}

TEST(TimelineHelpers, TextHelpers) {
  // A leading '-' or '@' gets a space in front; the same characters further in, as in "a-b@c",
  // change nothing.
  EXPECT_EQ(cli_prompt_arg("-x"), " -x");
  EXPECT_EQ(cli_prompt_arg("@file"), " @file");
  EXPECT_EQ(cli_prompt_arg("a-b@c"), "a-b@c");
  EXPECT_EQ(cli_prompt_arg(""), "");

  // The image part has no text and adds no empty line: the result is "a\nb", not "a\n\nb".
  EXPECT_EQ(content_text(J(R"({"content":[{"text":"a"},{"type":"image"},{"text":"b"}]})")), "a\nb");
  EXPECT_EQ(content_text(J(R"({"content":"whole"})")), "whole");
  EXPECT_EQ(content_text(J(R"({"content":3})")), "");

  EXPECT_TRUE(is_permission_refusal("  Error: Permission DENIED for /x "));
  EXPECT_TRUE(is_permission_refusal("path is outside the allowed directories"));
  EXPECT_FALSE(is_permission_refusal("all good"));

  // The folder, the case and an .exe ending do not matter, but "qodercli" is a different program
  // although it starts the same.
  EXPECT_TRUE(is_qoder_binary(" /opt/Qoder/qoder.exe "));
  EXPECT_TRUE(is_qoder_binary("/usr/bin/qoder"));
  EXPECT_FALSE(is_qoder_binary("/usr/bin/qodercli"));

  EXPECT_EQ(codex_turn_error_text(J(R"({"error":{"message":"m"}})")), "m");
  EXPECT_EQ(codex_turn_error_text(J(R"({"error":"e"})")), "e");
  // An error object without a message falls through to the top-level message before the fixed text
  // is used.
  EXPECT_EQ(codex_turn_error_text(J(R"({"error":{},"message":"n"})")), "n");
  EXPECT_EQ(codex_turn_error_text(J("{}")), "codex turn failed");

  EXPECT_TRUE(mentions_json_flag("use --json", false));
  // With the second argument true, the flag alone is not enough; the text must also mention
  // resume, as the next check shows.
  EXPECT_FALSE(mentions_json_flag("use --json", true));
  EXPECT_TRUE(mentions_json_flag("resume --json", true));

  EXPECT_EQ(optional_string(std::optional<std::string>("  a ")), "a");
  EXPECT_FALSE(optional_string(std::optional<std::string>(" \t")));

  std::vector<TimelineEvent> events;
  push_session_id(J(R"({"sid":"  s1 ","blank":" "})"), "sid", events);
  push_session_id(J(R"({"blank":" "})"), "blank", events);
  push_session_id(J(R"({"n":1})"), "n", events);
  // Of the three pushes, the blank text and the missing key add no event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<timeline::SessionId>(events[0]).id, "s1");

  auto a = assistant_event("hi");
  EXPECT_EQ(a.role, "assistant");
  EXPECT_EQ(a.text, "hi");
  EXPECT_FALSE(a.patch);
}

}  // namespace
}  // namespace quilm::engine
