// The one vocabulary in which the engine core hears every agent: `TimelineEvent`.
//
// An adapter's line parser turns each output line of a command-line agent into zero or more of these,
// each session driver turns its protocol messages into them, and the run-event dispatcher consumes
// them one by one. The alternatives keep their order: the index of an alternative is part of the
// vocabulary (`TimelineEvent::index()`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "engine/plan_review.h"
#include "engine/todos.h"

namespace quilm::engine {

namespace timeline {

// A piece of answer text being streamed.
struct Delta {
  std::string text;
};
// A piece of reasoning text.
struct Thinking {
  std::string text;
};
// A complete timeline entry: a message, a tool call, or (patch) the completion of an earlier tool
// call with the same tool call id.
struct Item {
  std::string role;  // "assistant", "tool", ...
  std::string text;  // for a tool entry, the tool name
  std::optional<std::string> path;
  std::optional<TodosPayload> todos;
  std::optional<std::string> tool_call_id;
  std::optional<Json> args;
  std::optional<Json> result;
  bool patch = false;
};
// The agent's session id, once known.
struct SessionId {
  std::string id;
};
// A token-usage report in the engine's own shape.
struct Usage {
  Json value;
};
// A model message starts (true) or stops (false).
struct MessageBoundary {
  bool started = false;
};
// The run failed.
struct Error {
  std::string text;
};
// A problem worth showing that does not end the run.
struct Warn {
  std::string text;
};
// An error to report only if the stream then ends without a result; none withdraws an earlier
// one (a later turn went well).
struct PendingError {
  std::optional<std::string> text;
};
// The agent retries a failed request.
struct Retry {
  std::string message;
  std::uint64_t attempt = 0;
  std::uint64_t max = 0;
};
// The agent refused a tool call for lack of permission.
struct PermissionDenied {
  std::string message;
  std::optional<std::string> tool;
  std::optional<std::string> path;
  std::optional<std::string> tool_use_id;
};
// The agent asks the user and waits.
struct Question {
  std::string request_id;
  std::optional<std::string> tool_use_id;
  Json input;
};
// A question is no longer pending.
struct QuestionSettled {
  std::string request_id;
};
// Plan text being written; `replace` means the text replaces the draft so far.
struct PlanDraft {
  std::string plan_id;
  std::string text;
  bool replace = false;
};
// A finished plan awaiting review, with what the engine needs to resume after the decision.
struct PlanReady {
  Json native_payload;
  PlanReview review;
};
// A plan review left the pending state.
struct PlanReviewSettled {
  std::string plan_id;
  std::string status;
  std::int64_t revision = 0;
};
// The agent started (active) or finished compacting its context.
struct Compaction {
  std::optional<std::string> reason;
  bool active = false;
};
// The agent's stream ended.
struct EndOfStream {};
// Control requests of the Claude command line, answered on its standard input.
struct ToolPermissionRequest {
  std::string request_id;
  std::string tool_name;
};
struct ElicitationRequest {
  std::string request_id;
};
struct UnsupportedControlRequest {
  std::string request_id;
  std::string subtype;
};
// The turn finished.
struct Done {
  std::optional<std::string> session_id;
  std::optional<Json> usage;
};
// The model / effort the agent says it uses.
struct Model {
  std::string model;
};
struct Effort {
  std::string effort;
};
// The run's launch parameters, dispatched first by the stream reader. `comparison_model` is absent
// when the launch carries none, and holds an empty optional when it carries null.
struct Launch {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::optional<std::string>> comparison_model;
  bool reports_served = false;
};
// What the serving side reports it actually used.
struct Served {
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
// The MCP servers (as reported) and tool names of the agent's "init" message.
struct McpInit {
  std::vector<Json> servers;
  std::vector<std::string> tools;
};
// How many background tasks the agent still runs.
struct BackgroundTasks {
  std::uint64_t count = 0;
};

}  // namespace timeline

using TimelineEvent =
    std::variant<timeline::Delta, timeline::Thinking, timeline::Item, timeline::SessionId, timeline::Usage,
                 timeline::MessageBoundary, timeline::Error, timeline::Warn, timeline::PendingError,
                 timeline::Retry, timeline::PermissionDenied, timeline::Question, timeline::QuestionSettled,
                 timeline::PlanDraft, timeline::PlanReady, timeline::PlanReviewSettled, timeline::Compaction,
                 timeline::EndOfStream, timeline::ToolPermissionRequest, timeline::ElicitationRequest,
                 timeline::UnsupportedControlRequest, timeline::Done, timeline::Model, timeline::Effort,
                 timeline::Launch, timeline::Served, timeline::McpInit, timeline::BackgroundTasks>;

static_assert(std::variant_size_v<TimelineEvent> == 28);

// ---- entry builders and the text helpers the engine parsers share ----

// An answer message: role "assistant", that text, nothing else.
timeline::Item assistant_event(std::string text);

// Trimmed; blank gives none.
std::optional<std::string> optional_string(const std::optional<std::string>& text);
std::optional<std::string> optional_string(std::string_view text);

// Appends SessionId when obj[key] is a text that is not blank (trimmed).
void push_session_id(const Json& obj, const char* key, std::vector<TimelineEvent>& events);

// A message's "content" as one text: the text itself, or the "text" texts of an array's elements
// joined with "\n"; otherwise empty.
std::string content_text(const Json& message);

// Whether a tool result's text reports a refused permission.
bool is_permission_refusal(std::string_view text);

// The prompt as the print-mode command lines pass it: one leading space when it begins with "-" or
// "@", so the agent never reads it as an option or a file reference.
std::string cli_prompt_arg(std::string_view prompt);

// Whether the program is the Qoder IDE launcher rather than its agent program: the file name of the
// trimmed path without its extension, lower-cased, is "qoder".
bool is_qoder_binary(std::string_view path);

// The text of a failed Codex turn notification.
std::string codex_turn_error_text(const Json& notification);

// Whether an agent's help text mentions "--json" (and "resume" too when asked).
bool mentions_json_flag(std::string_view text, bool require_resume);

namespace tool {

// A tool's input as the timeline keeps it: null and blank or empty values give none; a text that
// holds JSON is parsed (and normalised again), other texts stay texts.
std::optional<Json> normalize_tool_input(const std::optional<Json>& input);

// The first of "path", "file_path", "filePath" that holds a non-blank text, trimmed.
std::optional<std::string> input_key_text(const Json& input);

// A tool call entry from the tool's input (todos from the transcript reader registered below).
timeline::Item tool_event_from_input(std::string name, const std::optional<Json>& input,
                                     const std::optional<std::string>& call_id);
timeline::Item tool_event(std::string name, const std::optional<Json>& input);

// A tool result patch: completes the call entry with the same id; todos from the task tools' results.
timeline::Item todo_tool_event_from_input(std::string name, const std::optional<Json>& result,
                                          const std::optional<std::string>& call_id);
timeline::Item todo_tool_event(std::string name, const std::optional<Json>& result);

// The task list a tool call's (normalised) input expresses is read by the transcript extraction,
// which sits above the engine; the application hands its reader to runs in the engine services,
// and the run-event dispatcher applies it to tool calls that carry no task list.
using InputTodosReader = std::optional<TodosPayload> (*)(const Json& args);

}  // namespace tool
}  // namespace quilm::engine
