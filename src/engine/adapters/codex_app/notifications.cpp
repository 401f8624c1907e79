// App-server notifications to timeline events.
#include <fmt/format.h>

#include "core/text.h"
#include "engine/adapters/codex_app/app_server.h"
#include "engine/adapters/codex_app/internal.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"

namespace quilm::engine::codex_app {

namespace {

using json_util::member;
using json_util::text_at;

// Turns app-server notifications into timeline events and keeps notes about them on the run.
// handle_notification picks a branch by method name; item notifications go on to item_event, which
// treats messages, reasoning and plans itself and looks up the rest in kTools. The ids
// stream_delta leaves in CodexRunState let item_event skip the text of a completed item that was
// already streamed, so deltas have to be handled before the completion of their item. Only the end
// of a turn yields an outcome other than ignore.
void dispatch(const RunContext& ctx, reader::StreamState& state, TimelineEvent e) {
  reader::dispatch_run_event(ctx, state, std::move(e));
}

// Text deltas of the answer or of the reasoning.
void stream_delta(const RunContext& ctx, reader::StreamState& state, const Json& params,
                  std::optional<std::string>& current, bool thinking) {
  const std::string* delta = text_at(params, "delta");
  // Returning before the id is stored matters: an item whose deltas were all empty is not marked
  // as streamed, so its completion still delivers the full text.
  if (!delta || delta->empty()) return;
  // A delta without an itemId is still shown, but the stored id stays as it was.
  if (const std::string* item = text_at(params, "itemId")) current = *item;
  if (thinking)
    dispatch(ctx, state, timeline::Thinking{*delta});
  else
    dispatch(ctx, state, timeline::Delta{*delta});
}

// The string elements of an array that are not blank.
void collect_texts(const Json* array, std::vector<std::string>& out) {
  if (!array || !array->is_array()) return;
  for (const Json& v : *array)
    if (v.is_string() && !text::trim(v.get_ref<const std::string&>()).empty())
      out.push_back(v.get<std::string>());
}

// One kind of tool item: the type string to match, the fields copied into the event when it
// starts, and the fields copied when it completes.
struct ToolShape {
  const char* type;
  std::initializer_list<const char*> input;
  std::initializer_list<const char*> result;
};

// The braced lists live as long as this table because they are initialised with it; assigning a
// temporary list to a ToolShape later would leave it dangling. For fileChange the input keys
// belong to each element of "changes", not to the item itself. An item type without a row here
// produces no event.
const ToolShape kTools[] = {
    {"commandExecution", {"command", "cwd"}, {"aggregatedOutput", "exitCode"}},
    {"fileChange", {"path", "kind", "diff"}, {"status"}},
    {"mcpToolCall", {"server", "tool", "arguments"}, {"result", "error", "status"}},
    {"dynamicToolCall", {"namespace", "tool", "arguments"}, {"success", "contentItems"}},
    {"webSearch", {"query", "action"}, {"results"}},
    {"imageGeneration", {"revisedPrompt"}, {"status", "savedPath", "failure"}},
};

// Start and completion both compute the name from the item, so it has to come out the same for
// both. The last return covers whatever type has no branch above, so a new row in kTools needs its
// own branch or it is shown as image_generation.
std::string tool_name(std::string_view type, const Json& item) {
  if (type == "commandExecution") {
    const std::string* c = text_at(item, "command");
    std::string_view command = c ? text::trim(*c) : std::string_view();
    return command.empty() ? std::string("tool") : first_chars(command, 120);
  }
  if (type == "fileChange") return "apply_patch";
  if (type == "mcpToolCall") {
    const std::string* t = text_at(item, "tool");
    return t ? *t : std::string("mcp");
  }
  if (type == "dynamicToolCall") {
    const std::string* t = text_at(item, "tool");
    return t ? *t : std::string("tool");
  }
  if (type == "webSearch") return "web_search";
  return "image_generation";
}

void tool_item(const RunContext& ctx, reader::StreamState& state, const ToolShape& shape, const Json& item,
               bool started) {
  const std::string name = tool_name(shape.type, item);
  // A completion gives one event per item, even for fileChange: three changes produce three start
  // events and then a single result with the status.
  if (!started) {
    dispatch(ctx, state, tool::todo_tool_event(name, pick_present_fields(item, shape.result)));
    return;
  }
  if (std::string_view(shape.type) == "fileChange") {
    const Json* changes = member(item, "changes");
    if (!changes || !changes->is_array()) return;
    for (const Json& change : *changes)
      dispatch(ctx, state, tool::tool_event(name, pick_present_fields(change, shape.input)));
    return;
  }
  dispatch(ctx, state, tool::tool_event(name, pick_present_fields(item, shape.input)));
}

void item_event(const RunContext& ctx, reader::StreamState& state, CodexRunState& run, const Json& params,
                bool started) {
  const Json* item = member(params, "item");
  if (!item || !item->is_object()) return;
  const std::string* type = text_at(*item, "type");
  if (!type) return;
  const std::string* id = text_at(*item, "id");
  if (*type == "agentMessage") {
    if (started) return;
    // Only the latest streamed id is kept. After deltas for "m1", a completed "m1" adds no text,
    // while a completed "m2", or a message without an id, is dispatched whole.
    if (!id || *id != run.current_agent_message) {
      const std::string* t = text_at(*item, "text");
      if (t && !text::trim(*t).empty()) dispatch(ctx, state, assistant_event(*t));
    }
    // This stands outside the streamed-text check, so questions are raised even when the message
    // text has already been shown.
    if (const Json* questions = member(*item, "questions"); questions && questions->is_array())
      raise_agent_message_question(ctx, state, run, params, *item);
    return;
  }
  if (*type == "reasoning") {
    if (started) return;
    // Already streamed as deltas; unlike a message, a reasoning item carries nothing else to
    // handle, so the whole item ends here.
    if (id && *id == run.current_reasoning) return;
    std::vector<std::string> parts;
    // Summary parts come before content parts, and blank ones are dropped: summary ["a", " "] with
    // content ["b"] becomes "a", a newline, then "b".
    collect_texts(member(*item, "summary"), parts);
    collect_texts(member(*item, "content"), parts);
    if (parts.empty()) return;
    std::string joined;
    for (const auto& p : parts) {
      if (!joined.empty()) joined += '\n';
      joined += p;
    }
    dispatch(ctx, state, timeline::Thinking{std::move(joined)});
    return;
  }
  if (*type == "plan") {
    // A review is raised from the completed item, since only that is taken as the full plan, and
    // only while the run is in plan mode.
    if (!started && run.plan_mode) raise_plan_review(ctx, state, run, params, *item);
    return;
  }
  for (const ToolShape& shape : kTools) {
    if (*type == shape.type) {
      tool_item(ctx, state, shape, *item, started);
      return;
    }
  }
}

void token_usage(CodexRunState& run, const Json& params) {
  const Json* usage = member(params, "tokenUsage");
  const Json* last = usage ? member(*usage, "last") : nullptr;
  // An update without a "last" object leaves the usage recorded earlier untouched.
  if (!last || !last->is_object()) return;
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"inputTokens", "input_tokens"},
      {"cachedInputTokens", "cached_input_tokens"},
      {"cacheWriteInputTokens", "cache_write_input_tokens"},
      {"outputTokens", "output_tokens"},
      {"reasoningOutputTokens", "reasoning_output_tokens"},
      {"totalTokens", "total_tokens"}};
  Json out = Json::object();
  for (const auto& [from, to] : kKeys)
    if (const Json* v = member(*last, from); v && !v->is_null()) out[to] = *v;
  // The pinned app-server (0.169) sends the window inside "tokenUsage", beside "total" and "last";
  // the params' own member is read first.
  const Json* w = member(params, "modelContextWindow");
  // usage cannot be null here, because "last" was read from it above.
  if (!w || w->is_null()) w = member(*usage, "modelContextWindow");
  if (w && !w->is_null()) out["model_context_window"] = *w;
  // The record is replaced as a whole, not merged, so a key missing from the newest update does
  // not survive from an older one.
  if (!out.empty()) run.last_usage = std::move(out);
}

}  // namespace

// Absent and null members are left out, but false, 0 and "" are kept, so an exitCode of 0 still
// reaches the event. The result may be an empty object.
Json pick_present_fields(const Json& source, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys)
    if (const Json* v = member(source, k); v && !v->is_null()) out[k] = *v;
  return out;
}

// A handled notification also returns ignore unless it ends the turn, so that outcome does not
// mean nothing was dispatched. Unknown methods fall through to it without any effect.
IncomingOutcome handle_notification(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                                    std::string_view method, const Json& params) {
  if (method == "item/agentMessage/delta") {
    stream_delta(ctx, state, params, run.current_agent_message, false);
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    stream_delta(ctx, state, params, run.current_reasoning, true);
  } else if (method == "item/started" || method == "item/completed") {
    item_event(ctx, state, run, params, method == "item/started");
  } else if (method == "item/plan/delta") {
    if (!run.plan_mode) return IncomingOutcome::ignore();
    const std::string* thread = text_at(params, "threadId");
    const std::string* delta = text_at(params, "delta");
    // The thread id is required because the draft's plan id is built from it; raise_plan_review
    // builds the same id, which ties the draft to its review.
    if (!thread || !delta || delta->empty()) return IncomingOutcome::ignore();
    dispatch(ctx, state, timeline::PlanDraft{plan_id_for_thread(*thread), *delta, false});
  } else if (method == "thread/tokenUsage/updated") {
    token_usage(run, params);
  } else if (method == "thread/started") {
    if (const std::string* id = text_at(params, "thread", "id"))
      dispatch(ctx, state, timeline::SessionId{*id});
  } else if (method == "model/rerouted") {
    const std::string* to = text_at(params, "toModel");
    if (to && !text::trim(*to).empty()) dispatch(ctx, state, timeline::Served{*to, std::nullopt});
  } else if (method == "turn/completed" || method == "turn/failed") {
    const Json* turn = member(params, "turn");
    const std::string* status = turn ? text_at(*turn, "status") : nullptr;
    const std::string* message = turn ? text_at(*turn, "error", "message") : nullptr;
    // The status and the error message decide, not the method name, so turn/completed with status
    // "failed" raises an error too.
    if ((status && *status == "failed") || message)
      dispatch(ctx, state, timeline::Error{message ? *message : std::string("codex reported a failed turn")});
    return IncomingOutcome::turn_finished();
  } else if (method == "error") {
    const std::string* message = text_at(params, "error", "message");
    // This is only a warning and leaves the turn running; the turn notifications above are what
    // end it.
    dispatch(ctx, state, timeline::Warn{message ? *message : std::string("codex reported an error")});
  }
  return IncomingOutcome::ignore();
}

}  // namespace quilm::engine::codex_app
