/*
 * Turns one ACP "session/update" notification into at most one timeline event.
 * map_session_update() classifies the JSON without touching session state, then apply() dispatches
 * the outcome or, for Qoder, may hold it back as an agent error. The two steps share
 * AcpSessionState: a starting tool call stores its name under the call id, so that a later finish
 * without a name can still be labelled. Notifications of one session must therefore be applied in
 * the order they arrive.
 */
#include "engine/adapters/acp/updates.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"
#include "engine/timeline.h"

namespace quilm::engine {
namespace acp {

std::string content_text(const Json* value) { return value ? content_text(*value) : std::string(); }

// Array entries are joined recursively with no separator, so [{"text":"a"},"b"] gives "ab". In an
// object "text" wins over "thinking".
std::string content_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    if (const std::string* t = json_util::text_at(value, "text")) return *t;
    if (const std::string* t = json_util::text_at(value, "thinking")) return *t;
    return {};
  }
  if (value.is_array()) {
    std::string out;
    for (const Json& e : value) out += content_text(e);
    return out;
  }
  return {};
}

namespace {

// The first present member of `keys`, taken when a string, trimmed; empty is none.
std::optional<std::string> first_text(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* v = json_util::member(obj, key);
    if (!v) continue;
    // The first present key decides alone: a blank or non-string value ends the search instead of
    // falling through to the next spelling.
    if (!v->is_string()) return std::nullopt;
    std::string t(text::trim(v->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

const Json* first_present(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const Json* v = json_util::member(obj, key)) return v;
  return nullptr;
}

acp_update::ToolFinished finished(const Json& u, std::string id, std::optional<std::string> name,
                                  bool failed) {
  acp_update::ToolFinished f;
  f.id = std::move(id);
  f.name = std::move(name);
  // The agent's JSON is kept whole, not reduced to text, and "rawOutput" wins when several keys
  // are present.
  if (const Json* out = first_present(u, {"rawOutput", "output", "content"})) f.output = *out;
  if (failed) {
    std::string err(text::trim(tool_error_text(u)));
    if (!err.empty()) f.error = std::move(err);
  }
  return f;
}

}  // namespace

std::optional<std::string> tool_call_id_of(const Json& update) {
  return first_text(update, {"toolCallId", "toolCallID", "tool_call_id"});
}

std::optional<std::string> tool_name_of(const Json& update) {
  if (const Json* meta = json_util::member(update, "_meta")) {
    if (const Json* q = json_util::member(*meta, "qoder")) {
      // Once "_meta.qoder.toolName" is present it settles the answer. An unusable value there
      // means no name, and "title" is not tried.
      if (const Json* v = json_util::member(*q, "toolName")) {
        if (!v->is_string()) return std::nullopt;
        std::string t(text::trim(v->get_ref<const std::string&>()));
        if (t.empty()) return std::nullopt;
        return t;
      }
    }
  }
  return first_text(update, {"title", "kind", "name"});
}

// Takes the first source with visible text, "content" before "rawOutput", the reverse of the order
// finished() uses for the output. The last source is returned even when blank, so callers trim
// before testing it.
std::string tool_error_text(const Json& update) {
  std::string t = content_text(json_util::member(update, "content"));
  if (!text::trim(t).empty()) return t;
  t = content_text(json_util::member(update, "rawOutput"));
  if (!text::trim(t).empty()) return t;
  return content_text(json_util::member(update, "output"));
}

AcpUpdate map_session_update(const Json& params) {
  const Json* inner = json_util::member(params, "update");
  // Accepts both the full params with a nested "update" and a bare update object.
  const Json& u = inner ? *inner : params;
  const std::string* k = json_util::text_at(u, "sessionUpdate");
  const std::string kind = k ? *k : std::string();
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    std::string t = content_text(json_util::member(u, "content"));
    if (t.empty()) return acp_update::Nothing{};
    if (kind == "agent_message_chunk") return acp_update::Text{std::move(t)};
    return acp_update::Thought{std::move(t)};
  }
  if (kind == "tool_call") {
    const std::string* s = json_util::text_at(u, "status");
    // A call without a status counts as just announced and so becomes a ToolStarted.
    const std::string status = s ? *s : "pending";
    std::optional<std::string> id = tool_call_id_of(u);
    if (!id) return acp_update::Nothing{};
    std::string name = tool_name_of(u).value_or("tool");
    // A call can arrive already finished. It then gives only a result, and since no ToolStarted
    // comes before it, the name is settled here, with "tool" as the last resort.
    if (status == "completed" || status == "failed") return finished(u, *id, name, status == "failed");
    if (status == "pending" || status == "in_progress") {
      acp_update::ToolStarted started{*id, name, std::nullopt};
      if (const Json* in = first_present(u, {"rawInput", "input"})) started.input = *in;
      return started;
    }
    return acp_update::Nothing{};
  }
  if (kind == "tool_call_update") {
    const std::string* s = json_util::text_at(u, "status");
    // Progress reports are dropped, so a running call does not add further timeline entries.
    if (!s || (*s != "completed" && *s != "failed")) return acp_update::Nothing{};
    std::optional<std::string> id = tool_call_id_of(u);
    if (!id) return acp_update::Nothing{};
    // The name stays optional here, unlike for "tool_call": an empty one tells apply() to look up
    // the name stored at the start.
    return finished(u, *id, tool_name_of(u), *s == "failed");
  }
  return acp_update::Nothing{};
}

Json tool_result_value(const acp_update::ToolFinished& f) {
  if (f.output) return *f.output;
  if (f.error) {
    Json v = Json::object();
    v["text"] = *f.error;
    v["isError"] = true;
    return v;
  }
  return Json(nullptr);
}

// A key that already exists is left alone, whatever its value. Otherwise the usage gains the
// window only when it is a positive integer, so {"contextWindow":"200000"} adds 200000, while 0,
// -1 or "200k" add nothing.
Json fill_model_context_window(Json usage) {
  if (!usage.is_object() || usage.contains("model_context_window")) return usage;
  const Json* v = json_util::member(usage, "context_window");
  if (!v) v = json_util::member(usage, "contextWindow");
  if (!v) return usage;
  std::optional<std::uint64_t> window;
  // Unsigned is tested first because is_number_integer() is true for unsigned values too, and
  // reading those above INT64_MAX as signed would turn them negative.
  if (v->is_number_unsigned()) {
    window = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    if (v->get<std::int64_t>() >= 0) window = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // The largest 64-bit value has 20 digits, but not every 20-digit number fits. stoull throws
    // for those, and the catch leaves the window unset.
    if (!s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos) {
      try {
        window = std::stoull(s);
      } catch (...) {
      }
    }
  }
  if (window && *window > 0) usage["model_context_window"] = *window;
  return usage;
}

}  // namespace acp

namespace {

bool announces_error(std::string_view text) { return text::trim_start(text).starts_with("[Error]"); }

void apply(const RunContext& ctx, reader::StreamState& state, AcpSessionState& session, const Json& params,
           bool qoder) {
  AcpUpdate update = acp::map_session_update(params);
  if (auto* t = std::get_if<acp_update::Text>(&update)) {
    // Only the start of this one chunk is tested, after leading blanks: " [Error] x" is held back
    // from the timeline, "see [Error]" is streamed.
    if (qoder && announces_error(t->text)) {
      session.agent_errors.push_back(std::move(t->text));
      return;
    }
    reader::dispatch_run_event(ctx, state, timeline::Delta{std::move(t->text)});
  } else if (auto* th = std::get_if<acp_update::Thought>(&update)) {
    reader::dispatch_run_event(ctx, state, timeline::Thinking{std::move(th->text)});
  } else if (auto* s = std::get_if<acp_update::ToolStarted>(&update)) {
    // Stored before the dispatch moves on, for finishes that carry only the id. A repeated start
    // with the same id replaces the name.
    session.tool_names[s->id] = s->name;
    reader::dispatch_run_event(ctx, state, tool::tool_event(s->name, s->input));
  } else if (auto* f = std::get_if<acp_update::ToolFinished>(&update)) {
    std::string name;
    if (f->name) {
      name = *f->name;
    } else if (auto it = session.tool_names.find(f->id); it != session.tool_names.end()) {
      name = it->second;
    } else {
      name = "tool";
    }
    reader::dispatch_run_event(ctx, state, tool::todo_tool_event(name, acp::tool_result_value(*f)));
  }
}

}  // namespace

namespace acp {
void map_tool_result(const RunContext& ctx, reader::StreamState& state, AcpSessionState& session,
                     const Json& params) {
  apply(ctx, state, session, params, true);
}
}  // namespace acp

namespace grok_acp {
void map_tool_result(const RunContext& ctx, reader::StreamState& state, AcpSessionState& session,
                     const Json& params) {
  apply(ctx, state, session, params, false);
}
}  // namespace grok_acp

}  // namespace quilm::engine
