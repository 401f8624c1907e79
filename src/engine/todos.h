// Task lists (todos) as the agents keep them through their own tools, in the one shape the front end
// shows: five statuses, optional phase/reason/detail, and updates that either replace the whole list
// or add to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quilm::engine {

// One task. Absent optional keys are left out when written.
struct TodoItem {
  std::optional<std::string> id;
  std::string content;
  std::string status;  // "pending", "active", "complete", "blocked" or "dropped"
  std::optional<std::string> phase;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};
QUILM_JSON_RECORD(TodoItem);

// A task-list update: `replace` true means the items are the whole list.
struct TodosPayload {
  std::vector<TodoItem> items;
  bool replace = false;
  friend bool operator==(const TodosPayload&, const TodosPayload&) = default;
};
QUILM_JSON_RECORD(TodosPayload);

namespace todos {

// Maps the agents' many status words onto the five statuses (exact, case-sensitive); anything else,
// or no status, is "pending".
std::string normalize_todo_status(std::optional<std::string_view> status);

// The task list a task tool's result expresses: plan tools reporting "details.phases" with tasks
// (the whole list), task-creation tools answering "Task #<id> created successfully: <subject>" or
// {"task": {"id", "subject"}} (one added item). None for anything else.
std::optional<TodosPayload> todos_from_tool_call(std::string_view tool_name, const Json& result);

// One item from a todo element of a tool's input: content is the first non-blank trimmed text among
// "content", "text", "title", "task", "subject" (none without one); the status normalised; id from
// "id" or "taskId", reason from "reason" or "blocker", detail from "detail" or "description".
std::optional<TodoItem> todo_item_from_json(const Json& element);

// A pending item made from one task text of a phase list.
TodoItem map_todo_item(std::string content, std::optional<std::string> phase);

// The items of a phase list [{"phase"|"name", "items": [texts...]}...], in order; non-text items and
// phases without an "items" array are skipped.
std::vector<TodoItem> phase_list_items(const std::vector<Json>& phases);

}  // namespace todos
}  // namespace quilm::engine
