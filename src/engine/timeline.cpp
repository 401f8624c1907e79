/*
 * Builds timeline entries and holds the text and JSON readers that agent parsers share. For a tool
 * call, the raw input is normalised first and the path is then read from the normalised value; a
 * tool result becomes a patch entry that carries the call's id. Blank texts turn into none through
 * optional_string, so ids and paths are either absent or trimmed and non-empty. The functions keep
 * no state between calls.
 */
#include "engine/timeline.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "engine/json_util.h"

namespace quilm::engine {

timeline::Item assistant_event(std::string text) {
  timeline::Item item;
  item.role = "assistant";
  item.text = std::move(text);
  return item;
}

std::optional<std::string> optional_string(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> optional_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return optional_string(std::string_view(*text));
}

void push_session_id(const Json& obj, const char* key, std::vector<TimelineEvent>& events) {
  if (const std::string* v = json_util::text_at(obj, key))
    if (auto id = optional_string(std::string_view(*v)))
      events.emplace_back(timeline::SessionId{std::move(*id)});
}

// Elements without a text add neither text nor separator: texts "a" and "b" with an image between
// them give "a\nb".
std::string content_text(const Json& message) {
  const Json* content = json_util::member(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  // A flag rather than out.empty(), so an empty first text still gets its separator: "" and "b"
  // give "\nb".
  bool first = true;
  for (const Json& part : *content) {
    const std::string* t = json_util::text_at(part, "text");
    if (!t) continue;
    if (!first) out += '\n';
    first = false;
    out += *t;
  }
  return out;
}

bool is_permission_refusal(std::string_view text) {
  // Phrases must be lower-case, because they are searched in lower-cased text. The array size must
  // equal their number: a spare slot would be an empty view, which is found in every text.
  static constexpr std::array<std::string_view, 12> kPhrases = {
      "requested permissions",   "haven't granted it yet", "have not granted it yet",
      "requires approval",       "requires permission",    "permission denied",
      "blocked for security",    "blocked. for security",  "allowed working directories",
      "may only write to files", "outside the allowed",    "outside workspace"};
  const std::string lower = text::to_lower(text::trim(text));
  for (std::string_view p : kPhrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::string cli_prompt_arg(std::string_view prompt) {
  if (prompt.starts_with('-') || prompt.starts_with('@')) return " " + std::string(prompt);
  return std::string(prompt);
}

// Only the last extension is dropped: "/opt/Qoder.exe" matches, "qoder-cli" does not.
bool is_qoder_binary(std::string_view path) {
  const std::filesystem::path p{std::string(text::trim(path))};
  return text::to_lower(p.stem().string()) == "qoder";
}

// Tries error.message, then error as a plain text, then the top-level message. An error object
// without a message therefore still reaches the top-level one.
std::string codex_turn_error_text(const Json& notification) {
  if (const Json* error = json_util::member(notification, "error")) {
    if (const std::string* m = json_util::text_at(*error, "message")) return *m;
    if (error->is_string()) return error->get<std::string>();
  }
  if (const std::string* m = json_util::text_at(notification, "message")) return *m;
  return "codex turn failed";
}

bool mentions_json_flag(std::string_view text, bool require_resume) {
  if (text.find("--json") == std::string_view::npos) return false;
  return !require_resume || text.find("resume") != std::string_view::npos;
}

namespace tool {

namespace {

// Whether a trimmed text begins as a JSON value can: the parser refuses every other text at its
// first character, and its refusal is a built error text that a command line need not pay for.
bool may_open_json(std::string_view t) {
  // The text must not be empty, since front() needs a character; normalize_tool_input returns on
  // blank text before it asks.
  const char c = t.front();
  // The cast matters where char is signed: bytes from 0x80 up would be negative and the comparison
  // would fail. Such texts are left to the parser to judge.
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::optional<Json> normalize_tool_input(const std::optional<Json>& input) {
  if (!input || input->is_null()) return std::nullopt;
  const Json& v = *input;
  if (v.is_string()) {
    const std::string_view t = text::trim(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    if (!may_open_json(t)) return Json(std::string(t));
    // The recursion unwraps JSON quoted inside JSON, one layer per call. When the parsed value
    // normalises to none, the text itself is kept: the text "{}" stays "{}", while a real empty
    // object gives none.
    if (auto parsed = json::parse(t))
      if (auto normalised = normalize_tool_input(std::optional<Json>(std::move(*parsed)))) return normalised;
    return Json(std::string(t));
  }
  // Only empty containers are dropped; 0 and false are real values and stay.
  if ((v.is_array() || v.is_object()) && v.empty()) return std::nullopt;
  return v;
}

// A blank value does not end the search: a "path" of spaces falls through to "file_path".
std::optional<std::string> input_key_text(const Json& input) {
  for (const char* key : {"path", "file_path", "filePath"})
    if (const std::string* v = json_util::text_at(input, key))
      if (auto t = optional_string(std::string_view(*v))) return t;
  return std::nullopt;
}

timeline::Item tool_event_from_input(std::string name, const std::optional<Json>& input,
                                     const std::optional<std::string>& call_id) {
  timeline::Item item;
  item.role = "tool";
  item.text = std::move(name);
  item.args = normalize_tool_input(input);
  if (item.args) {
    // Read from the normalised args, so an input that arrived as the text {"file_path":"a.txt"}
    // also yields the path "a.txt".
    item.path = input_key_text(*item.args);
  }
  item.tool_call_id = optional_string(call_id);
  return item;
}

timeline::Item tool_event(std::string name, const std::optional<Json>& input) {
  return tool_event_from_input(std::move(name), input, std::nullopt);
}

timeline::Item todo_tool_event_from_input(std::string name, const std::optional<Json>& result,
                                          const std::optional<std::string>& call_id) {
  timeline::Item item;
  item.role = "tool";
  // Must come before name is moved into item.text on the next line, because the task reader looks
  // at the name.
  if (result) item.todos = todos::todos_from_tool_call(name, *result);
  item.text = std::move(name);
  item.result = result;
  item.tool_call_id = optional_string(call_id);
  item.patch = true;
  return item;
}

timeline::Item todo_tool_event(std::string name, const std::optional<Json>& result) {
  return todo_tool_event_from_input(std::move(name), result, std::nullopt);
}

}  // namespace tool
}  // namespace quilm::engine
