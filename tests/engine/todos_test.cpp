#include "engine/todos.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/record.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

using quilm::testing::J;

// Matching is case-sensitive: "DONE" is not "done" and falls back to "pending", as do the empty
// and the absent status.
TEST(TodoStatus, MapsTheAgentsWordsExactly) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {"in_progress", "active"}, {"running", "active"},    {"active", "active"},
      {"completed", "complete"}, {"complete", "complete"}, {"done", "complete"},
      {"blocked", "blocked"},    {"dropped", "dropped"},   {"cancelled", "dropped"},
      {"abandoned", "dropped"},  {"deleted", "dropped"},   {"In_Progress", "pending"},
      {"DONE", "pending"},       {"", "pending"},          {std::nullopt, "pending"},
      {"pending", "pending"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(todos::normalize_todo_status(in), want) << (in ? *in : "<none>");
}

struct ToolCase {
  const char* name;
  const char* tool;
  const char* result;    // JSON text
  const char* expected;  // JSON text of the payload, or nullptr for none
};

// A phase list yields a payload with replace true, while a single created task yields replace
// false. In a phase task, blocker or reason fills reason, and description or detail fills detail.
// Phases that hold just blank tasks end the search: the valid "task" object beside them is not
// used as a fallback.
TEST(TodosFromToolCall, Cases) {
  const ToolCase cases[] = {
      {"phases replace the list", "plan",
       R"({"details":{"phases":[{"name":"Build","tasks":[{"content":"  write code ","status":"in_progress","blocker":"b","description":"d"},{"content":"test","status":"done","reason":"r","detail":"x"}]}]}})",
       R"({"items":[{"content":"write code","status":"active","phase":"Build","reason":"b","detail":"d"},{"content":"test","status":"complete","phase":"Build","reason":"r","detail":"x"}],"replace":true})"},
      {"phase text falls back to the phase key, then to the task's own", "plan",
       R"({"details":{"phases":[{"phase":"P1","tasks":[{"content":"a"}]},{"tasks":[{"content":"b","phase":"own"}]},{"name":"no tasks"}]}})",
       R"({"items":[{"content":"a","status":"pending","phase":"P1"},{"content":"b","status":"pending","phase":"own"}],"replace":true})"},
      {"blank tasks give nothing, even for a task-creation tool", "TaskCreate",
       R"({"details":{"phases":[{"name":"x","tasks":[{"content":"  "}]}]},"task":{"id":1,"subject":"s"}})",
       nullptr},
      {"created line", "TaskCreate", R"("Task #7 created successfully: Write the tests")",
       R"({"items":[{"id":"7","content":"Write the tests","status":"pending"}],"replace":false})"},
      {"created line with extra colons and spaces", "mcp__tasks__task_create",
       R"("  Task # 12  created successfully:: subject  ")",
       R"({"items":[{"id":"12","content":"subject","status":"pending"}],"replace":false})"},
      {"created line with a line break", "TaskCreate", R"("Task #7 created successfully: a\nb")", nullptr},
      {"created line without the marker", "TaskCreate", R"("Task #7 made")", nullptr},
      {"structured task with a number id", "TaskCreate", R"({"task":{"id":12,"subject":"  spaced  "}})",
       R"({"items":[{"id":"12","content":"spaced","status":"pending"}],"replace":false})"},
      {"structured task with a text id", "taskcreate", R"({"task":{"id":" a1 ","subject":"s"}})",
       R"({"items":[{"id":"a1","content":"s","status":"pending"}],"replace":false})"},
      {"structured task with an empty subject", "TaskCreate", R"({"task":{"id":"1","subject":"  "}})",
       nullptr},
      {"other tools give nothing", "Read", R"("Task #7 created successfully: x")", nullptr},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = todos::todos_from_tool_call(c.tool, J(c.result));
    if (!c.expected) {
      // The message is evaluated just when the check fails, so *got is not read while it is empty.
      EXPECT_FALSE(got.has_value()) << json::write_compact(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The comparison is made on compact text, so a field written as null instead of being left out
    // would fail it.
    EXPECT_EQ(json::write_compact(*got), json::dump(J(c.expected)));
  }
}

TEST(TodoItem, LeavesAbsentKeysOutAndReadsBack) {
  TodoItem item{.id = std::nullopt, .content = "c", .status = "pending"};
  // The missing id must not appear at all, not even as null.
  EXPECT_EQ(json::write_compact(item), R"({"content":"c","status":"pending"})");
  TodosPayload p{.items = {item}, .replace = true};
  EXPECT_EQ(json::to_value(p), J(R"({"items":[{"content":"c","status":"pending"}],"replace":true})"));
  // Reading the written text back must give an equal payload, which shows that leaving keys out
  // loses nothing.
  auto back = json::read_text<TodosPayload>(json::write_compact(p));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(PhaseListItems, OnePendingItemPerText) {
  // The number 3 is skipped, "phase" wins over "name" when both are given, and an entry without
  // items adds nothing. That leaves "a" and "b" under "Plan" and "c" under "P".
  const Json list =
      J(R"([{"name":"Plan","items":["a",3,"b"]},{"phase":"P","name":"N","items":["c"]},{"phase":"x"}])");
  auto items = todos::phase_list_items(list.get<std::vector<Json>>());
  ASSERT_EQ(items.size(), 3u);
  // Comparing with map_todo_item ties both ways of building an item together, so a change to one
  // shows up here.
  EXPECT_EQ(items[0], todos::map_todo_item("a", "Plan"));
  EXPECT_EQ(items[1].content, "b");
  EXPECT_EQ(items[2].phase, "P");
  EXPECT_EQ(items[2].status, "pending");
  EXPECT_FALSE(items[2].id);
}

}  // namespace
}  // namespace quilm::engine
