#include "engine/todos.h"

#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/text.h"
#include "engine/json_util.h"

namespace quilm::engine {

QUILM_JSON_DEFINE(TodoItem, {"id", &R::id, skip_none}, {"content", &R::content}, {"status", &R::status},
                  {"phase", &R::phase, skip_none}, {"reason", &R::reason, skip_none},
                  {"detail", &R::detail, skip_none});

QUILM_JSON_DEFINE(TodosPayload, {"items", &R::items}, {"replace", &R::replace});

namespace todos {

// Matching is exact and case-sensitive, and anything unknown counts as pending: "done" gives
// "complete", "Done" gives "pending". The five results map to themselves, so normalising twice is
// harmless.
std::string normalize_todo_status(std::optional<std::string_view> status) {
  if (!status) return "pending";
  const std::string_view s = *status;
  if (s == "in_progress" || s == "running" || s == "active") return "active";
  if (s == "completed" || s == "complete" || s == "done") return "complete";
  if (s == "blocked") return "blocked";
  if (s == "dropped" || s == "cancelled" || s == "abandoned" || s == "deleted") return "dropped";
  return "pending";
}

namespace {

// Key a wins whenever it holds a text; b is only a fallback. The order of the keys at each call is
// therefore a choice of priority, and the text is returned untrimmed.
std::optional<std::string> first_text(const Json& obj, const char* a, const char* b) {
  if (const std::string* v = json_util::text_at(obj, a)) return *v;
  if (const std::string* v = json_util::text_at(obj, b)) return *v;
  return std::nullopt;
}

// Flattens the phases into one list in their order. Malformed phases and tasks without content are
// skipped one by one, so the rest of the list survives them.
std::optional<TodosPayload> from_phases(const Json& phases) {
  TodosPayload out{.items = {}, .replace = true};
  for (const Json& phase : phases) {
    const Json* tasks = json_util::member(phase, "tasks");
    if (!tasks || !tasks->is_array()) continue;
    const std::optional<std::string> phase_text = first_text(phase, "name", "phase");
    for (const Json& task : *tasks) {
      const std::string* content = json_util::text_at(task, "content");
      if (!content) continue;
      const std::string_view trimmed = text::trim(*content);
      if (trimmed.empty()) continue;
      const std::string* status = json_util::text_at(task, "status");
      TodoItem item;
      item.content = std::string(trimmed);
      item.status = normalize_todo_status(status ? std::optional<std::string_view>(*status) : std::nullopt);
      item.phase = phase_text;
      // The enclosing phase's name takes precedence; a task's own "phase" counts only when the
      // enclosing phase names none.
      if (!item.phase)
        if (const std::string* own = json_util::text_at(task, "phase")) item.phase = *own;
      item.reason = first_text(task, "blocker", "reason");
      item.detail = first_text(task, "detail", "description");
      out.items.push_back(std::move(item));
    }
  }
  // With no usable task the answer is none, so a caller never receives replace = true with an
  // empty list.
  if (out.items.empty()) return std::nullopt;
  return out;
}

// "Task #7 created successfully: Write the tests" -> ("7", "Write the tests").
std::optional<std::pair<std::string, std::string>> parse_created_line(std::string_view line) {
  // Checked before trimming, so even a trailing newline makes the text unusable here.
  if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
    return std::nullopt;
  std::string_view t = text::trim(line);
  constexpr std::string_view kHead = "Task #";
  constexpr std::string_view kSplit = " created successfully:";
  if (!t.starts_with(kHead)) return std::nullopt;
  t.remove_prefix(kHead.size());
  // The first match splits the line, so a subject that repeats the same words stays whole in the
  // second half.
  const size_t at = t.find(kSplit);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = text::trim(t.substr(0, at));
  std::string_view rest = t.substr(at + kSplit.size());
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return std::pair{std::string(id), std::string(text::trim(rest))};
}

std::optional<std::pair<std::string, std::string>> parse_created_object(const Json& result) {
  const Json* task = json_util::member(result, "task");
  if (!task || !task->is_object()) return std::nullopt;
  const Json* id = json_util::member(*task, "id");
  const std::string* subject = json_util::text_at(*task, "subject");
  if (!id || !subject) return std::nullopt;
  // A numeric id becomes its JSON text, so 7 and "7" both give "7". Other types of id refuse the
  // whole object.
  std::string id_text;
  if (id->is_string())
    id_text = std::string(text::trim(id->get_ref<const std::string&>()));
  else if (id->is_number())
    id_text = json::dump(*id);
  else
    return std::nullopt;
  return std::pair{std::move(id_text), std::string(text::trim(*subject))};
}

}  // namespace

// The shape of the result is tried before the tool's name: when details.phases is an array, its
// reading is final, even if it gives none. Otherwise only tools whose name contains "taskcreate"
// or "task_create", in any case, are considered.
std::optional<TodosPayload> todos_from_tool_call(std::string_view tool_name, const Json& result) {
  if (const Json* details = json_util::member(result, "details"))
    if (const Json* phases = json_util::member(*details, "phases"); phases && phases->is_array())
      return from_phases(*phases);

  const std::string lower = text::to_lower(tool_name);
  if (lower.find("taskcreate") == std::string::npos && lower.find("task_create") == std::string::npos)
    return std::nullopt;
  auto created = result.is_string() ? parse_created_line(result.get_ref<const std::string&>())
                                    : parse_created_object(result);
  // A created task needs both an id and a subject; with either one blank, nothing is reported.
  if (!created || created->first.empty() || created->second.empty()) return std::nullopt;
  TodoItem item;
  item.id = std::move(created->first);
  item.content = std::move(created->second);
  item.status = "pending";
  return TodosPayload{.items = {std::move(item)}, .replace = false};
}

std::optional<TodoItem> todo_item_from_json(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  TodoItem item;
  bool found = false;
  // The first key with a non-blank text wins: {"content":" ","title":"Fix"} gives "Fix". An
  // element with none of them is no task, whatever else it holds.
  for (const char* key : {"content", "text", "title", "task", "subject"}) {
    const std::string* v = json_util::text_at(element, key);
    if (!v) continue;
    const std::string_view t = text::trim(*v);
    if (t.empty()) continue;
    item.content = std::string(t);
    found = true;
    break;
  }
  if (!found) return std::nullopt;
  const std::string* status = json_util::text_at(element, "status");
  item.status = normalize_todo_status(status ? std::optional<std::string_view>(*status) : std::nullopt);
  item.id = first_text(element, "id", "taskId");
  if (const std::string* phase = json_util::text_at(element, "phase")) item.phase = *phase;
  // Here "reason" goes before "blocker", while from_phases asks for "blocker" first; the order
  // matters only when an element carries both.
  item.reason = first_text(element, "reason", "blocker");
  item.detail = first_text(element, "detail", "description");
  return item;
}

// The content is kept exactly as given, without trimming or a blank check.
TodoItem map_todo_item(std::string content, std::optional<std::string> phase) {
  TodoItem item;
  item.content = std::move(content);
  item.status = "pending";
  item.phase = std::move(phase);
  return item;
}

// Only plain texts in "items" count: {"phase":"Build","items":["a",3,"b"]} gives "a" and "b", both
// pending in "Build". Without usable phases the result is an empty vector.
std::vector<TodoItem> phase_list_items(const std::vector<Json>& phases) {
  std::vector<TodoItem> out;
  for (const Json& phase : phases) {
    const Json* items = json_util::member(phase, "items");
    if (!items || !items->is_array()) continue;
    const std::optional<std::string> phase_text = first_text(phase, "phase", "name");
    for (const Json& item : *items)
      if (item.is_string()) out.push_back(map_todo_item(item.get<std::string>(), phase_text));
  }
  return out;
}

}  // namespace todos
}  // namespace quilm::engine
