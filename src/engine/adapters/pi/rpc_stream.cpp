// The pi RPC output stream: chunk frames put back together, each event type mapped onto timeline
// events, and the replies that answer the ask bridge's dialogs.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/adapters/pi/pi_family.h"
#include "engine/adapters/pi/records.h"
#include "engine/json_util.h"

namespace quilm::engine {

namespace {

// The warning of a message the agent sent that could not be put back together.
constexpr std::string_view kRpcFrameErrorWarning = "omp 协议帧错误,部分输出可能被截断";

using json_util::member;
using json_util::text_at;

// Gives none for a missing value, a value that is not text and a blank text alike, so callers need
// only one test before they emit an event.
std::optional<std::string> trimmed_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string text_or(const Json& obj, const char* key, std::string_view fallback) {
  const std::string* t = text_at(obj, key);
  return t ? *t : std::string(fallback);
}

// Negative numbers, fractions and texts count as 0. The second test serves a non-negative number
// that is stored as signed: the JSON library keeps the two kinds apart.
std::uint64_t uint_or_zero(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

// A positive integer, or a text of one.
std::optional<std::uint64_t> positive_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // At most 19 digits are taken: the largest such number, 9999999999999999999, still fits 64
    // bits, so stoull cannot throw. Signs, spaces and decimal points are refused, so "200000"
    // passes while "+5" and "1.5" give none.
    if (s.empty() || s.size() > 19 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto n = std::stoull(s);
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  return std::nullopt;
}

// Emits, in this order and each only when known: model, effort, what served the response, usage
// and a warning. A missing or malformed "message" is replaced by an empty object, so the lookups
// that fall back to the event itself still work.
void map_message_end(const Json& obj, std::vector<TimelineEvent>& events,
                     const std::optional<std::filesystem::path>& served_file) {
  const Json* message = member(obj, "message");
  static const Json empty = Json::object();
  const Json& msg = message && message->is_object() ? *message : empty;
  // Model and effort, from the message or the event.
  std::optional<std::string> model =
      trimmed_text(text_at(msg, "model") ? member(msg, "model") : member(obj, "model"));
  if (model) events.emplace_back(timeline::Model{*model});
  std::optional<std::string> effort = trimmed_text(
      text_at(msg, "thinking_effort") ? member(msg, "thinking_effort") : member(obj, "thinking_effort"));
  if (effort) events.emplace_back(timeline::Effort{*effort});
  // The model that really served the response.
  std::optional<std::string> served = trimmed_text(member(msg, "upstreamModel"));
  // The file is consulted only when the message does not name its upstream model. The response id
  // is the lookup key, taken from the first of three spellings that holds a text.
  if (!served && served_file) {
    const std::string* rid = text_at(msg, "responseId");
    if (!rid) rid = text_at(msg, "response_id");
    if (!rid) rid = text_at(msg, "id");
    if (rid) served = pi_family::served_model_for(*served_file, *rid);
  }
  // What served the response (model and effort), when either is known.
  if (served || effort) events.emplace_back(timeline::Served{served, effort});
  // Usage, with the context window under the name the timeline reads.
  if (const Json* usage = member(msg, "usage"); usage && !usage->is_null()) {
    // The event is const, so the window is added to a copy. An existing "model_context_window" is
    // left alone; otherwise {"context_window": "200000"} gains the number 200000, and
    // "contextWindow" is tried when the first name yields no positive integer. Usage that is not
    // an object is passed on unchanged.
    Json copy = *usage;
    if (copy.is_object() && !copy.contains("model_context_window")) {
      std::optional<std::uint64_t> window = positive_integer(member(copy, "context_window"));
      if (!window) window = positive_integer(member(copy, "contextWindow"));
      if (window) copy["model_context_window"] = *window;
    }
    events.emplace_back(timeline::Usage{std::move(copy)});
  }
  // An error the message carries is shown as a warning; the turn goes on.
  if (auto error = pi_family::error_message_of(obj, {"message"})) events.emplace_back(timeline::Warn{*error});
}

// Finds the turn's error, then either ends the run (Done or Error) or reports a PendingError. A
// turn_end never ends the run, because only agent_end may take the terminal branch.
void map_turn_end(const Json& obj, bool agent_end, std::vector<TimelineEvent>& events) {
  const Json* message = member(obj, "message");
  if (!message) {
    if (const Json* list = member(obj, "messages"); list && list->is_array()) {
      // Walks backwards so that the latest assistant message is taken; tool results or user
      // messages after it are passed over.
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        if (const std::string* role = text_at(*it, "role"); role && *role == "assistant") {
          message = &*it;
          break;
        }
      }
    }
  }
  // The search goes from specific to general: texts on the event and its message, then an error
  // object nested in the message, and last a stop reason of "error", which has no text of its own
  // and gets a fixed one.
  std::optional<std::string> error = pi_family::error_message_of(obj, {"message"});
  if (!error && message) error = pi_family::error_message_of(*message, {});
  if (!error && message) {
    if (const std::string* stop = text_at(*message, "stopReason"); stop && *stop == "error")
      error = "Model request failed";
  }
  // With "isTerminal" true the run ends unless "willRetry" is also true; with it false, or not a
  // boolean, the run stays open. So {"isTerminal": true, "willRetry": true} yields a PendingError,
  // not an Error.
  const Json* terminal = member(obj, "isTerminal");
  const Json* retry = member(obj, "willRetry");
  // pi 0.73 sends neither agent_settled nor isTerminal: an agent_end without the member is the end,
  // else its run would never end (pi waits on its open standard input).
  const bool is_terminal = !terminal || (terminal->is_boolean() && terminal->get<bool>() &&
                                         !(retry && retry->is_boolean() && retry->get<bool>()));
  if (agent_end && is_terminal) {
    if (error)
      events.emplace_back(timeline::Error{*error});
    else
      events.emplace_back(timeline::Done{});
    return;
  }
  // Emitted for a turn without an error too, then carrying none.
  events.emplace_back(timeline::PendingError{error});
}

// Turns a dialog the agent opens into a Question event, which answer_question later answers under
// the same request id. A "cancel" settles the earlier question named by "targetId" instead of
// asking a new one.
void map_extension_request(const Json& obj, std::vector<TimelineEvent>& events) {
  const std::string method = text_or(obj, "method", "");
  if (method == "cancel") {
    if (const std::string* target = text_at(obj, "targetId"))
      events.emplace_back(timeline::QuestionSettled{*target});
    return;
  }
  const std::string* id = text_at(obj, "id");
  // Without an id no reply could be matched to the request, so the dialog is not shown.
  if (!id || id->empty()) return;
  std::string question = text_or(obj, "title", "");
  Json options = Json::array();
  if (method == "select") {
    const Json* list = member(obj, "options");
    const Json* details = member(obj, "optionDetails");
    if (details && !details->is_array()) details = nullptr;
    if (list && list->is_array()) {
      // The index passed on is the position in the original list, so descriptions stay with their
      // options even when an entry that is not text is left out.
      for (std::size_t i = 0; i < list->size(); ++i)
        if (auto o = pi_family::select_option(i, (*list)[i], details)) options.push_back(std::move(*o));
    }
    // A selection with nothing to select is not asked; "input" and "editor" go on with an empty
    // list, as they take free text.
    if (options.empty()) return;
  } else if (method == "confirm") {
    if (const std::string* m = text_at(obj, "message"); m && !m->empty()) question += "\n\n" + *m;
    Json yes = Json::object();
    // answer_question compares the chosen label with this exact text to set "confirmed", so the
    // two must change together.
    yes["label"] = "确认";
    Json no = Json::object();
    no["label"] = "取消";
    options.push_back(std::move(yes));
    options.push_back(std::move(no));
  } else if (method != "input" && method != "editor") {
    return;
  }
  Json q = Json::object();
  q["question"] = std::move(question);
  q["header"] = "提问";
  q["multiSelect"] = false;
  q["options"] = std::move(options);
  Json input = Json::object();
  input["questions"] = Json::array({std::move(q)});
  // The dialog's method is kept beside the questions because the form of the reply depends on it:
  // "confirmed" for a confirm dialog, "value" for the others.
  Json route = Json::object();
  route["method"] = method;
  input["extui"] = std::move(route);
  events.emplace_back(timeline::Question{*id, std::nullopt, std::move(input)});
}

// Success yields an event only for get_state, which supplies the session id. A "success" that is
// missing or not a boolean counts as failure.
void map_response(const Json& obj, std::vector<TimelineEvent>& events) {
  const Json* success = member(obj, "success");
  const bool ok = success && success->is_boolean() && success->get<bool>();
  const std::string command = text_or(obj, "command", "");
  if (ok) {
    if (command == "get_state") {
      if (const Json* data = member(obj, "data")) {
        if (const std::string* sid = text_at(*data, "sessionId"); sid && !sid->empty())
          events.emplace_back(timeline::SessionId{*sid});
      }
    }
    return;
  }
  // A failed prompt means the task never started, so it is an Error: {"command": "prompt",
  // "error": "busy"} gives the text ending in "busy". Other commands only warn, and a refused
  // negotiate_protocol is passed over in silence.
  const std::string error = text_or(obj, "error", "未知错误");
  if (command == "prompt")
    events.emplace_back(timeline::Error{"omp 任务下发失败:" + error});
  else if (command != "negotiate_protocol")
    events.emplace_back(timeline::Warn{"omp 命令 " + command + " 失败:" + error});
}

}  // namespace

// Passes whole messages straight to dispatch_rpc_line and collects chunk frames by "chunkId" until
// the last missing part arrives. Frames may come in any order. A joined message goes to dispatch
// directly, not back through this method.
void PiFamilyEngine::parse_line(std::string_view line, std::vector<TimelineEvent>& events) {
  std::optional<std::filesystem::path> served;
  if (served_model_file_) served = std::filesystem::path(*served_model_file_);
  // Most lines are whole messages.
  if (line.find("\"rpc_chunk\"") == std::string_view::npos) {
    pi_family::dispatch_rpc_line(id(), served, line, events);
    return;
  }
  // A chunk frame: one part of a message too long for one line.
  auto parsed = json::parse(line);
  // A line that is not a well-formed frame is ignored without a warning, here and in the checks
  // below.
  if (!parsed || !parsed->is_object()) return;
  const Json& f = *parsed;
  const std::string* type = text_at(f, "type");
  const std::string* chunk_id = text_at(f, "chunkId");
  const Json* index = member(f, "index");
  const Json* count = member(f, "count");
  const std::string* data = text_at(f, "data");
  if (!type || *type != "rpc_chunk" || !chunk_id || !data || !index || !count ||
      !index->is_number_unsigned() || !count->is_number_unsigned())
    return;
  const auto n = count->get<std::uint64_t>();
  const auto i = index->get<std::uint64_t>();
  // Indexes count from zero: with a count of 3, only 0, 1 and 2 are accepted. This also keeps the
  // access to parts[i] below in range once the count is known to match.
  if (n == 0 || i >= n) return;
  std::string joined;
  {
    // Stored under the table's lock.
    std::lock_guard lk(chunks_mu_);
    // Warns once and remembers the id, so that the remaining frames of a given-up message neither
    // open a new assembly nor warn again. The list holds the latest 64 ids; the oldest is
    // forgotten first.
    const auto drop = [&](std::string id) {
      events.emplace_back(timeline::Warn{std::string(kRpcFrameErrorWarning)});
      dropped_chunks_.push_back(std::move(id));
      if (dropped_chunks_.size() > 64) dropped_chunks_.pop_front();
    };
    auto it = chunks_.find(*chunk_id);
    if (it == chunks_.end()) {
      if (std::find(dropped_chunks_.begin(), dropped_chunks_.end(), *chunk_id) != dropped_chunks_.end())
        return;
      // A frame names its own size; nothing is reserved past the limit.
      if (n > kMaxRpcChunkCount) return drop(*chunk_id);
      // When the table is full, the assembly opened longest ago gives way to the new one. The
      // counter "opened" rises with each new assembly, so the smallest value is the oldest.
      if (chunks_.size() >= kMaxOpenRpcAssemblies) {
        auto oldest = std::min_element(chunks_.begin(), chunks_.end(), [](const auto& a, const auto& b) {
          return a.second.opened < b.second.opened;
        });
        // The id is copied first because erasing the entry destroys the key it refers to.
        std::string old_id = oldest->first;
        chunks_.erase(oldest);
        drop(std::move(old_id));
      }
      RpcChunkAssembly fresh;
      fresh.parts.resize(n);
      fresh.opened = ++chunks_opened_;
      it = chunks_.emplace(*chunk_id, std::move(fresh)).first;
    } else if (it->second.parts.size() != n) {
      chunks_.erase(it);
      return;
    }
    RpcChunkAssembly& a = it->second;
    // A part sent twice is ignored and the first copy kept. Therefore "received" counts distinct
    // parts and reaches the size only when none is missing.
    if (!a.parts[i]) {
      // The byte count is of the encoded text. Comparing with the room left avoids an overflowing
      // sum, and the subtraction cannot wrap because "bytes" never passes the limit.
      if (data->size() > kMaxRpcAssemblyBytes - a.bytes) {
        std::string id = it->first;
        chunks_.erase(it);
        return drop(std::move(id));
      }
      a.bytes += data->size();
      a.parts[i] = *data;
      ++a.received;
    }
    if (a.received < a.parts.size()) return;
    // Complete: every part decodes on its own and is UTF-8, or the message is dropped.
    RpcChunkAssembly done = std::move(a);
    // The entry goes before decoding, so a message that fails to decode leaves nothing in the
    // table.
    chunks_.erase(it);
    for (const auto& part : done.parts) {
      if (!part) return;
      auto bytes = ids::base64_decode(*part);
      if (!bytes || !text::is_valid_utf8(*bytes)) return;
      joined += *bytes;
    }
  }
  // Runs after the lock's block has closed, so mapping a large message does not hold up other
  // users of the chunk table.
  pi_family::dispatch_rpc_line(id(), served, joined, events);
}

namespace pi_family {

// Handles the one reply that ends a run by itself, omp's compact response, and leaves everything
// else to map_rpc_event. The two text searches spare most lines a second parse; a hit is only a
// hint, so the parsed type and command decide.
void dispatch_rpc_line(std::string_view engine_id,
                       const std::optional<std::filesystem::path>& served_model_file, std::string_view text,
                       std::vector<TimelineEvent>& events) {
  // omp answers a compaction run with the compact command's response.
  if (engine_id == "omp" && text.find("\"command\"") != std::string_view::npos &&
      text.find("\"compact\"") != std::string_view::npos) {
    auto parsed = json::parse(text);
    if (parsed && parsed->is_object()) {
      const std::string* type = text_at(*parsed, "type");
      const std::string* command = text_at(*parsed, "command");
      if (type && *type == "response" && command && *command == "compact") {
        const Json* success = member(*parsed, "success");
        if (success && success->is_boolean() && success->get<bool>())
          events.emplace_back(timeline::Done{});
        else
          events.emplace_back(timeline::Error{"omp 压缩失败:" + text_or(*parsed, "error", "未知错误")});
        return;
      }
    }
  }
  map_rpc_event(text, events, served_model_file);
}

// Maps one whole message onto zero or more timeline events, chosen by its type. Unparsable text
// and unknown types add nothing.
void map_rpc_event(std::string_view text, std::vector<TimelineEvent>& events,
                   const std::optional<std::filesystem::path>& served_model_file) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& obj = *parsed;
  // The type and the streaming event, when present, must be where they belong; a line whose
  // envelope cannot be read is not ours to show.
  Result<Envelope> envelope = json::read_value<Envelope>(obj);
  if (!envelope) return;
  const std::optional<Delta>& inner = envelope->assistant_message_event;
  const std::string& type = envelope->type;

  if (type == "message_update") {
    // Only deltas with text are passed on; other inner event types, such as the start or end of a
    // block, fall through without an event.
    if (!inner || !inner->delta || inner->delta->empty()) return;
    if (inner->type == "text_delta")
      events.emplace_back(timeline::Delta{*inner->delta});
    else if (inner->type == "thinking_delta")
      events.emplace_back(timeline::Thinking{*inner->delta});
  } else if (type == "message_start") {
    events.emplace_back(timeline::MessageBoundary{true});
  } else if (type == "session") {
    push_session_id(obj, "id", events);
  } else if (type == "thinking_level_changed") {
    // pi names it "level", omp "thinkingLevel".
    auto level = trimmed_text(member(obj, "thinkingLevel"));
    if (!level) level = trimmed_text(member(obj, "level"));
    if (level) {
      // The level is reported twice: as the effort now set and as the effort serving the
      // responses, with the model left unknown.
      events.emplace_back(timeline::Effort{*level});
      events.emplace_back(timeline::Served{std::nullopt, *level});
    }
  } else if (type == "response") {
    map_response(obj, events);
  } else if (type == "rpc_frame_error") {
    events.emplace_back(timeline::Warn{std::string(kRpcFrameErrorWarning)});
  } else if (type == "extension_ui_request") {
    map_extension_request(obj, events);
  } else if (type == "agent_settled") {
    // This closes the stream, whereas the run's result, Done or Error, comes from agent_end.
    events.emplace_back(timeline::EndOfStream{});
  } else if (type == "tool_execution_start") {
    std::optional<std::string> intent;
    if (const std::string* i = text_at(obj, "intent")) intent = *i;
    std::string name = join_with_middle_dot(text_or(obj, "toolName", "tool"), intent);
    std::optional<Json> args;
    if (const Json* a = member(obj, "args")) args = *a;
    std::optional<std::string> call_id;
    if (const std::string* c = text_at(obj, "toolCallId")) call_id = *c;
    events.emplace_back(tool::tool_event_from_input(std::move(name), args, call_id));
  } else if (type == "tool_execution_end") {
    std::optional<Json> result;
    if (const Json* r = member(obj, "result")) result = *r;
    std::optional<std::string> call_id;
    if (const std::string* c = text_at(obj, "toolCallId")) call_id = *c;
    events.emplace_back(tool::todo_tool_event_from_input(text_or(obj, "toolName", ""), result, call_id));
  } else if (type == "message_end") {
    map_message_end(obj, events, served_model_file);
  } else if (type == "auto_compaction_start") {
    events.emplace_back(timeline::Compaction{trimmed_text(member(obj, "reason")), true});
  } else if (type == "auto_compaction_end") {
    events.emplace_back(timeline::Compaction{std::nullopt, false});
  } else if (type == "auto_retry_start") {
    std::string message;
    if (const std::string* m = text_at(obj, "errorMessage")) message = std::string(text::trim(*m));
    events.emplace_back(
        timeline::Retry{std::move(message), uint_or_zero(obj, "attempt"), uint_or_zero(obj, "maxAttempts")});
  } else if (type == "auto_retry_end") {
    // The empty Retry comes first whatever the outcome. Only an explicit "success": false adds the
    // error, with a fixed text when "finalError" is missing or blank.
    events.emplace_back(timeline::Retry{"", 0, 0});
    const Json* success = member(obj, "success");
    if (success && success->is_boolean() && !success->get<bool>()) {
      const std::string* final_error = text_at(obj, "finalError");
      events.emplace_back(timeline::PendingError{final_error && !text::trim(*final_error).empty()
                                                     ? *final_error
                                                     : std::string("Automatic retry failed")});
    }
  } else if (type == "turn_end" || type == "agent_end") {
    map_turn_end(obj, type == "agent_end", events);
  }
}

// Order is priority: the first candidate with visible text wins and is returned trimmed. The
// result is a copy, so it outlives the views passed in.
std::optional<std::string> first_non_blank(const std::vector<std::optional<std::string_view>>& candidates) {
  for (const auto& c : candidates) {
    if (!c) continue;
    if (std::string_view t = text::trim(*c); !t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// With the key "message" the order is message.errorMessage, errorMessage, error.message, then
// message.error. The candidates are views into obj, which stays unchanged until first_non_blank
// has copied the winner.
std::optional<std::string> error_message_of(const Json& obj, const std::vector<std::string>& keys) {
  auto text_of = [](const Json* v) -> std::optional<std::string_view> {
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  };
  std::vector<std::optional<std::string_view>> candidates;
  for (const auto& k : keys) {
    const Json* inner = member(obj, k.c_str());
    candidates.push_back(inner ? text_of(member(*inner, "errorMessage")) : std::nullopt);
  }
  candidates.push_back(text_of(member(obj, "errorMessage")));
  const Json* error = member(obj, "error");
  candidates.push_back(error ? text_of(member(*error, "message")) : std::nullopt);
  for (const auto& k : keys) {
    const Json* inner = member(obj, k.c_str());
    candidates.push_back(inner ? text_of(member(*inner, "error")) : std::nullopt);
  }
  return first_non_blank(candidates);
}

// The name "read" with the intent "check config" becomes "read · check config". A blank intent, or
// one that repeats the name, adds nothing, and the name then returns uncut.
std::string join_with_middle_dot(std::string_view name, const std::optional<std::string>& intent) {
  if (!intent) return std::string(name);
  std::string_view t = text::trim(*intent);
  if (t.empty() || t == name) return std::string(name);
  std::string joined = std::string(name) + " \u00b7 " + std::string(t);
  // Cut to 120 characters, never inside one.
  std::size_t i = 0, count = 0;
  // next_code_point moves i past one whole character, so the cut at i falls on a boundary. The
  // limit of 120 covers name, separator and intent together.
  while (i < joined.size() && count < 120) {
    (void)text::next_code_point(joined, i);
    ++count;
  }
  joined.resize(i);
  return joined;
}

// Gives none for an option that is not text. The description is optional and found by position, so
// a short or missing details list merely leaves it out.
std::optional<Json> select_option(std::size_t index, const Json& option, const Json* details) {
  if (!option.is_string()) return std::nullopt;
  Json o = Json::object();
  o["label"] = option;
  if (details && details->is_array() && index < details->size())
    if (const std::string* d = text_at((*details)[index], "description")) o["description"] = *d;
  return o;
}

// Builds the reply to a dialog from the first answer only, as each dialog is turned into a single
// question. Answers that are absent, empty or not an object become "cancelled": true, so the agent
// still gets a reply.
Json answer_question(std::string_view method, std::string_view request_id,
                     const std::optional<Json>& answers) {
  Json reply = Json::object();
  reply["type"] = "extension_ui_response";
  reply["id"] = std::string(request_id);
  if (answers && answers->is_object() && !answers->empty()) {
    const Json& first = answers->begin().value();
    std::string value;
    if (first.is_string()) {
      value = first.get<std::string>();
    } else if (first.is_array()) {
      bool first_element = true;
      // Several choices are joined into one text: ["a", "b"] gives "a, b". Entries that are not
      // text are skipped without leaving a stray separator.
      for (const auto& e : first) {
        if (!e.is_string()) continue;
        if (!first_element) value += ", ";
        first_element = false;
        value += e.get<std::string>();
      }
    } else {
      value = json::dump(first);
    }
    // Any text other than the confirm label, free text included, gives "confirmed": false.
    if (method == "confirm")
      reply["confirmed"] = value == "确认";
    else
      reply["value"] = std::move(value);
    return reply;
  }
  reply["cancelled"] = true;
  return reply;
}

}  // namespace pi_family
}  // namespace quilm::engine
