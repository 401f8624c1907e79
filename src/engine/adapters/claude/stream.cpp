// The stream-json reader shared by the Claude and CodeBuddy engines.
//
// It is tolerant on purpose: the programs add fields and message kinds between versions, so a line
// that is not JSON, a kind it does not know and a field of an unexpected JSON type give no event
// rather than an error.
#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <utility>

#include "core/text.h"
#include "engine/adapters/claude/claude.h"
#include "engine/json_util.h"

namespace quilm::engine {

namespace claude {
namespace {

using json_util::member;
using json_util::text_at;

// Lets a caller go on to member() without checking for null or a wrong type. The empty object is
// static because a reference to it is returned.
const Json& object_or_empty(const Json* v) {
  static const Json empty = Json::object();
  return v && v->is_object() ? *v : empty;
}

// The parser stores a non-negative integer as unsigned; the second branch covers a value held as
// signed. Negative numbers and floats, even 3.0, give none.
std::optional<std::uint64_t> unsigned_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// is_number_integer() is also true for unsigned values, hence the second test. An unsigned value
// above the signed maximum gives none rather than wrapping to a negative number.
std::optional<std::int64_t> signed_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

// A string member, trimmed; blank and missing give none.
std::optional<std::string> trimmed_text(const Json& obj, const char* key) {
  const std::string* t = text_at(obj, key);
  return t ? optional_string(std::string_view(*t)) : std::nullopt;
}

// Unlike trimmed_text this keeps the text exactly as sent, blank included. Ids are read this way
// so that they match as map keys later.
std::optional<std::string> text_of(const Json& obj, const char* key) {
  const std::string* t = text_at(obj, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// ---- system ----

void read_retry(const Json& line, std::vector<TimelineEvent>& events) {
  // Attempt 2 of 10 with a delay of 1500 and an error_status of 529 reads "API error (HTTP 529);
  // retrying (2/10) in 1.5s". Missing numbers count as 0, so the notice still appears.
  const std::uint64_t attempt = unsigned_of(member(line, "attempt")).value_or(0);
  const std::uint64_t max = unsigned_of(member(line, "max_retries")).value_or(0);
  double delay = 0;
  if (const Json* d = member(line, "retry_delay_ms"); d && d->is_number()) delay = d->get<double>() / 1000.0;
  std::string base;
  // A numeric status wins over the error word, and the word "unknown" is dropped because it would
  // add nothing to the plain "API error".
  if (auto status = unsigned_of(member(line, "error_status"))) {
    base = fmt::format("API error (HTTP {})", *status);
  } else if (auto error = trimmed_text(line, "error"); error && *error != "unknown") {
    base = fmt::format("API error: {}", *error);
  } else {
    base = "API error";
  }
  events.emplace_back(timeline::Retry{
      fmt::format("{}; retrying ({}/{}) in {:.1f}s", base, attempt, max, delay), attempt, max});
}

// Both spellings of the list are accepted, the underscore one first. Servers without a name are
// skipped, and if none remains there is no event at all, so the tools are not reported on their
// own either.
void read_init(const Json& line, std::vector<TimelineEvent>& events) {
  const Json* list = member(line, "mcp_servers");
  if (!list) list = member(line, "mcpServers");
  if (!list || !list->is_array()) return;
  timeline::McpInit init;
  for (const Json& server : *list) {
    auto name = trimmed_text(server, "name");
    if (!name) continue;
    Json entry = Json::object();
    entry["name"] = std::move(*name);
    if (auto status = trimmed_text(server, "status")) entry["status"] = std::move(*status);
    init.servers.push_back(std::move(entry));
  }
  if (init.servers.empty()) return;
  if (const Json* tools = member(line, "tools"); tools && tools->is_array())
    for (const Json& t : *tools)
      if (t.is_string()) init.tools.push_back(t.get<std::string>());
  events.emplace_back(std::move(init));
}

// The session id is looked for before the subtype, so a system line of an unknown kind can still
// supply it. Two branches leave a note in `state` for read_result: the stopped background task and
// the token count after a compaction.
void read_system(ClaudeStreamState& state, const Json& line, std::vector<TimelineEvent>& events) {
  push_session_id(line, "session_id", events);
  const std::string* subtype = text_at(line, "subtype");
  if (!subtype) return;
  if (*subtype == "api_retry") {
    read_retry(line, events);
  } else if (*subtype == "init") {
    read_init(line, events);
  } else if (*subtype == "task_notification") {
    if (const std::string* s = text_at(line, "status"); s && *s == "stopped")
      state.background_task_stopped = true;
  } else if (*subtype == "background_tasks_changed") {
    const Json* tasks = member(line, "tasks");
    // A missing or malformed list is reported as 0 tasks, not skipped.
    events.emplace_back(timeline::BackgroundTasks{tasks && tasks->is_array() ? tasks->size() : 0});
  } else if (*subtype == "compact_boundary") {
    const Json& meta = object_or_empty(member(line, "compactMetadata"));
    const Json* post = member(meta, "postTokens");
    if (!post) post = member(meta, "post_tokens");
    auto tokens = signed_of(post);
    if (!tokens) return;
    // Kept for the next result line, whose usage is rewritten with it; the event below shows the
    // new size at once.
    state.pending_compact_tokens = *tokens;
    Json usage = Json::object();
    usage["input_tokens"] = *tokens;
    usage["total_tokens"] = *tokens;
    events.emplace_back(timeline::Usage{std::move(usage)});
  }
}

// ---- stream events ----

void read_stream_event(ClaudeStreamState& state, const Json& line, std::vector<TimelineEvent>& events) {
  // A tool call arrives in pieces: content_block_start opens an entry in `state.blocks` under the
  // block's index, input_json_delta appends to it, and content_block_stop takes it out and parses
  // the whole. The lines must therefore be read in the order they were sent.
  const Json* event = member(line, "event");
  if (!event || !event->is_object()) return;
  const std::string* type = text_at(*event, "type");
  if (!type) return;
  if (*type == "message_start") {
    events.emplace_back(timeline::MessageBoundary{true});
  } else if (*type == "message_stop") {
    events.emplace_back(timeline::MessageBoundary{false});
  } else if (*type == "content_block_delta") {
    const Json* delta = member(*event, "delta");
    if (!delta || !delta->is_object()) return;
    const std::string* kind = text_at(*delta, "type");
    if (!kind) return;
    if (*kind == "text_delta") {
      if (const std::string* t = text_at(*delta, "text")) events.emplace_back(timeline::Delta{*t});
    } else if (*kind == "thinking_delta") {
      if (const std::string* t = text_at(*delta, "thinking"); t && !t->empty())
        events.emplace_back(timeline::Thinking{*t});
    } else if (*kind == "input_json_delta") {
      const std::string* piece = text_at(*delta, "partial_json");
      auto index = unsigned_of(member(*event, "index"));
      if (!piece || piece->empty() || !index) return;
      // Only tool_use blocks are entered in the map, so a piece for any other index is dropped.
      if (auto it = state.blocks.find(*index); it != state.blocks.end()) it->second.partial_input += *piece;
    }
  } else if (*type == "content_block_start") {
    const Json* block = member(*event, "content_block");
    if (!block || !block->is_object()) return;
    if (const std::string* kind = text_at(*block, "type"); !kind || *kind != "tool_use") return;
    std::string name;
    if (const std::string* n = text_at(*block, "name")) {
      name = *n;
    } else if (const std::string* t = text_at(*block, "tool")) {
      name = *t;
    }
    std::optional<Json> input;
    if (const Json* in = member(*block, "input")) input = *in;
    std::optional<std::string> id = text_of(*block, "id");
    if (id) {
      // Remembered by call id because a tool result carries only the id; read_user looks up the
      // name and the key text here when it reports the result or a denial.
      state.tool_names[*id] = name;
      if (input)
        if (auto key = tool::input_key_text(*input)) state.tool_keys[*id] = std::move(*key);
    }
    if (auto index = unsigned_of(member(*event, "index")))
      state.blocks[*index] = ClaudeStreamState::Block{name, {}, id};
    // `name` is moved only here, after the maps above have taken their copies.
    events.emplace_back(tool::tool_event_from_input(std::move(name), input, id));
  } else if (*type == "content_block_stop") {
    auto index = unsigned_of(member(*event, "index"));
    if (!index) return;
    auto it = state.blocks.find(*index);
    if (it == state.blocks.end()) return;
    // Moved out before the erase, which would destroy it. The trimmed view below points into this
    // local block, so it has to live until the parse is done.
    ClaudeStreamState::Block block = std::move(it->second);
    state.blocks.erase(it);
    std::string_view text = text::trim(block.partial_input);
    // No pieces, or pieces that do not form JSON, give no second event; the entry sent at the
    // start of the block then stands.
    if (text.empty()) return;
    auto input = json::parse(text);
    if (!input) return;
    if (block.id)
      if (auto key = tool::input_key_text(*input)) state.tool_keys[*block.id] = std::move(*key);
    // The call entry again, now with the whole input; the timeline replaces the first one by its id.
    events.emplace_back(tool::tool_event_from_input(std::move(block.name), *input, block.id));
  }
}

// ---- assistant ----

// The first of `keys` in `obj` that is a text, trimmed; none when the first present one is blank.
std::optional<std::string> first_text(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const std::string* t = text_at(obj, k)) return optional_string(std::string_view(*t));
  return std::nullopt;
}

void read_assistant(const Json& line, std::vector<TimelineEvent>& events) {
  push_session_id(line, "session_id", events);
  const Json& message = object_or_empty(member(line, "message"));
  // The message decides as soon as it has the field as a string, even a blank one. A message with
  // model " " on a line with model "x" therefore gives no model; the line is asked only when the
  // message lacks the field. Effort follows the same rule.
  std::optional<std::string> model =
      text_at(message, "model") ? first_text(message, {"model"}) : first_text(line, {"model"});
  std::optional<std::string> effort;
  if (text_at(message, "thinking_effort") || text_at(message, "effort"))
    effort = first_text(message, {"thinking_effort", "effort"});
  else
    effort = first_text(line, {"thinking_effort", "effort"});
  // These two events also go out for a made-up model name; only the Served event below leaves such
  // a name out.
  if (model) events.emplace_back(timeline::Model{*model});
  if (effort) events.emplace_back(timeline::Effort{*effort});
  // A model the program made up itself ("<synthetic>") is not the model that served the run.
  if (model && !model->starts_with('<'))
    events.emplace_back(timeline::Served{model, effort});
  else if (effort)
    events.emplace_back(timeline::Served{std::nullopt, effort});
}

// ---- user (tool results) ----

bool is_trim_mark(char c) {
  // Marks that surround a path in running text. They are cut from both ends of a word, never from
  // its middle.
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '.':
    case ';':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The first word of a denial text that reads as a path: "/x…" (two characters at least) or a
// drive path ("C:\…", "C:/…").
std::optional<std::string> path_in_text(std::string_view text) {
  // For "Write to (/etc/hosts), denied" the third word is "(/etc/hosts),"; the marks come off and
  // "/etc/hosts" is returned. `begin` and `end` frame the word, while `i` is where the next round
  // starts.
  std::size_t i = 0;
  while (i < text.size()) {
    // One word: up to the next white space (Unicode's, as the text may be any language).
    std::size_t begin = i, end = i;
    while (i < text.size()) {
      std::size_t next = i;
      const bool space = text::is_white_space(text::next_code_point(text, next));
      if (space) {
        // White space after a word ends it. Before a word it only moves the start along, so runs
        // of spaces give no empty words in between.
        if (end > begin) {
          i = next;
          break;
        }
        begin = end = i = next;
        continue;
      }
      end = i = next;
    }
    std::string_view word = text.substr(begin, end - begin);
    while (!word.empty() && is_trim_mark(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_trim_mark(word.back())) word.remove_suffix(1);
    // At least three characters are needed, so "C:" alone is no path. The cast is there because
    // isalpha is undefined for a negative char, which a byte of non-English text can be.
    const bool drive = word.size() >= 3 && std::isalpha(static_cast<unsigned char>(word[0])) &&
                       word[1] == ':' && (word[2] == '\\' || word[2] == '/');
    if (drive || (word.starts_with('/') && word.size() >= 2)) return std::string(word);
  }
  return std::nullopt;
}

// The first 500 characters (code points) of a text.
std::string first_chars(std::string_view s, std::size_t limit) {
  // `i` advances by whole code points, so the cut does not fall inside a multi-byte character.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < limit) {
    text::next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// No id and an id never seen both give none, so callers need not tell them apart.
std::optional<std::string> lookup(const std::unordered_map<std::string, std::string>& map,
                                  const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto it = map.find(*id);
  return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Two passes over the same blocks, so the denials of a line come before its ordinary results
// whatever their order in it. A failed result that is not a denial gives no event in either pass.
void read_user(ClaudeStreamState& state, const Json& line, std::vector<TimelineEvent>& events) {
  const Json* content = member(object_or_empty(member(line, "message")), "content");
  if (!content || !content->is_array()) return;
  auto is_result = [](const Json& b) {
    const std::string* t = text_at(b, "type");
    return t && *t == "tool_result";
  };
  auto is_error = [](const Json& b) {
    const Json* e = member(b, "is_error");
    return e && e->is_boolean() && e->get<bool>();
  };
  // Failed results that are permission denials.
  for (const Json& block : *content) {
    if (!is_result(block) || !is_error(block)) continue;
    // The cut comes before the test, so a refusal has to show within the first 500 characters; the
    // same shortened text becomes the event's message.
    std::string text = first_chars(text::trim(content_text(block)), 500);
    if (text.empty() || !is_permission_refusal(text)) continue;
    std::optional<std::string> id = text_of(block, "tool_use_id");
    timeline::PermissionDenied denied;
    denied.tool = lookup(state.tool_names, id);
    denied.path = lookup(state.tool_keys, id);
    // The key text noted from the call's own input is preferred; the message is searched only when
    // none was recorded. This has to run before `text` is moved into the event.
    if (!denied.path) denied.path = path_in_text(text);
    denied.tool_use_id = id;
    denied.message = std::move(text);
    events.emplace_back(std::move(denied));
  }
  // Results of calls that went through.
  const Json* top_result = member(line, "toolUseResult");
  for (const Json& block : *content) {
    if (!is_result(block) || is_error(block)) continue;
    // Some refusals arrive without the error flag; they must not be shown as a call that went
    // through.
    if (is_permission_refusal(content_text(block))) continue;
    std::optional<std::string> id = text_of(block, "tool_use_id");
    std::optional<Json> result;
    if (top_result) {
      // The line's own toolUseResult wins over the block's content. It is copied, not moved,
      // because each further result block on the line uses it again.
      result = *top_result;
    } else if (const Json* c = member(block, "content")) {
      result = *c;
    }
    events.emplace_back(
        tool::todo_tool_event_from_input(lookup(state.tool_names, id).value_or(""), result, id));
  }
}

// ---- result ----

void read_result(ClaudeStreamState& state, const Json& line, std::vector<TimelineEvent>& events) {
  const bool failed_flag = [&] {
    const Json* e = member(line, "is_error");
    return e && e->is_boolean() && e->get<bool>();
  }();
  // Read and cleared in one step, so a stopped task affects only the next result line, whether or
  // not that line is dropped below.
  const bool task_stopped = std::exchange(state.background_task_stopped, false);
  if (task_stopped) {
    const Json* turns = member(line, "num_turns");
    const bool zero_turns = turns && turns->is_number_integer() && turns->get<std::int64_t>() == 0;
    // A result with no turns, no error and no text after a stopped task is not the end of the run,
    // so no Done goes out. Returning here, before the compaction count is taken, leaves that count
    // for the next result.
    if (zero_turns && !failed_flag && !trimmed_text(line, "result")) return;
  }

  if (const Json* denials = member(line, "permission_denials"); denials && denials->is_array()) {
    for (const Json& d : *denials) {
      auto tool_name = trimmed_text(d, "tool_name");
      std::optional<std::string> target;
      if (const Json* input = member(d, "tool_input")) target = tool::input_key_text(*input);
      // A denial that names neither a tool nor a target has nothing to show.
      if (!tool_name && !target) continue;
      events.emplace_back(timeline::PermissionDenied{"", tool_name, target, trimmed_text(d, "tool_use_id")});
    }
  }

  std::optional<std::string> session = trimmed_text(line, "session_id");
  std::optional<Json> usage;
  if (const Json* u = member(line, "usage")) usage = *u;

  // After a compaction the count kept from the boundary replaces the reported input. With 12000
  // kept and 300 output tokens the usage becomes input 12000, output 300, total 12300; of the old
  // fields only the output and the context window carry over.
  if (auto post = std::exchange(state.pending_compact_tokens, std::nullopt)) {
    // The mixed conditional yields a temporary copy, which the reference keeps alive, so `old`
    // does not depend on `usage` when that is overwritten below.
    const Json& old = usage ? *usage : Json::object();
    const std::int64_t out = signed_of(member(old, "output_tokens")).value_or(0);
    Json fresh = Json::object();
    fresh["input_tokens"] = *post;
    fresh["output_tokens"] = out;
    fresh["total_tokens"] = *post + out;
    if (const Json* w = member(old, "model_context_window")) fresh["model_context_window"] = *w;
    usage = std::move(fresh);
  }

  // A window already in the usage is kept. Without a usage object there is nowhere to put one, and
  // modelUsage is not looked at.
  if (usage && usage->is_object() && !usage->contains("model_context_window")) {
    if (const Json* models = member(line, "modelUsage"); models && models->is_object()) {
      for (auto it = models->begin(); it != models->end(); ++it) {
        // The first entry with a valid window seeds the search. Those before it had none, so
        // searching from here on misses nothing, and one call covers the rest.
        if (auto first = codebuddy::context_window_field(it.value())) {
          (*usage)["model_context_window"] = claude::largest_context_window(it, models->end(), *first).second;
          break;
        }
      }
    }
  }

  const std::string* subtype = text_at(line, "subtype");
  // Either sign is enough: the flag, or a subtype beginning with "error". A result line ends in
  // Error or Done, never both, so a failed turn passes on neither session nor usage from here.
  if (failed_flag || (subtype && subtype->starts_with("error"))) {
    // A blank text says nothing; the fixed text at least says what failed.
    events.emplace_back(timeline::Error{trimmed_text(line, "result") ? *text_at(line, "result")
                                                                     : std::string("claude turn failed")});
    return;
  }
  events.emplace_back(timeline::Done{std::move(session), std::move(usage)});
}

// ---- control requests ----

void read_control_request(const Json& line, std::vector<TimelineEvent>& events) {
  // Every event below carries this id, as an answer has to name the request it belongs to. Without
  // one there is nothing to answer, so the line is dropped.
  const std::string* request_id = text_at(line, "request_id");
  if (!request_id || request_id->empty()) return;
  const Json& request = object_or_empty(member(line, "request"));
  const std::string subtype = text_of(request, "subtype").value_or("");
  if (subtype == "can_use_tool") {
    const std::string tool_name = text_of(request, "tool_name").value_or("");
    // This tool puts a question to the user, so its whole input is passed on, or a null value when
    // it is missing. Other tools need only a yes or no, for which the name is enough.
    if (tool_name == "AskUserQuestion") {
      const Json* input = member(request, "input");
      events.emplace_back(
          timeline::Question{*request_id, text_of(request, "tool_use_id"), input ? *input : Json()});
    } else {
      events.emplace_back(timeline::ToolPermissionRequest{*request_id, tool_name});
    }
  } else if (subtype == "elicitation") {
    events.emplace_back(timeline::ElicitationRequest{*request_id});
  } else {
    // Unlike an unknown line type, an unknown request is reported, so that whoever handles the
    // events can still respond to it.
    events.emplace_back(timeline::UnsupportedControlRequest{*request_id, subtype});
  }
}

}  // namespace
}  // namespace claude

namespace codebuddy {

// Gives the pair of tokens used and window size, in that order. Counts of 100 input, 50 output,
// 800 cache read and 50 cache creation with a window of 200000 give {1000, 200000}. A missing
// count adds 0, but a missing, zero or negative window gives none.
std::optional<claude::ContextWindow> context_window_field(const Json& entry) {
  using claude::signed_of;
  using json_util::member;
  const Json* window = member(entry, "contextWindow");
  if (!window || !window->is_number_integer()) return std::nullopt;
  const auto w = signed_of(window);
  if (!w || *w <= 0) return std::nullopt;
  std::int64_t total = 0;
  for (const char* k : {"inputTokens", "outputTokens", "cacheReadInputTokens", "cacheCreationInputTokens"})
    total += signed_of(member(entry, k)).value_or(0);
  return claude::ContextWindow{total, *w};
}

}  // namespace codebuddy

namespace claude {

// Compares the token totals, not the windows: of {500, 200000} and {9000, 100000} the second is
// returned. On equal totals the later entry wins, and entries without a valid window are passed
// over.
ContextWindow largest_context_window(Json::const_iterator from, Json::const_iterator end,
                                     ContextWindow start) {
  ContextWindow best = start;
  for (auto it = from; it != end; ++it)
    if (auto v = codebuddy::context_window_field(it.value()); v && v->first >= best.first) best = *v;
  return best;
}

// `value` is null for a line that did not parse. `state` has to be the same object for all lines
// of a run, since tool names, open blocks and the compaction count set by one line are used by
// later ones.
void read_stream_line(ClaudeStreamState& state, const Json* value, std::vector<TimelineEvent>& events) {
  if (!value || !value->is_object()) return;
  const Json& line = *value;
  const std::string* type_text = text_at(line, "type");
  const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
  if (type == "system") {
    read_system(state, line, events);
  } else if (type == "stream_event") {
    read_stream_event(state, line, events);
  } else if (type == "assistant") {
    read_assistant(line, events);
  } else if (type == "user") {
    read_user(state, line, events);
  } else if (type == "result") {
    read_result(state, line, events);
  } else if (type == "control_request") {
    read_control_request(line, events);
  } else if (type == "control_cancel_request") {
    // The id is passed on without checking that a request with it was ever seen, and whatever kind
    // of request it was.
    if (const std::string* id = text_at(line, "request_id"))
      events.emplace_back(timeline::QuestionSettled{*id});
  }
}

}  // namespace claude

// Only the parsed value is used, not the raw text. The state is a member of the engine object, so
// Claude and CodeBuddy share this code but not their state.
void ClaudeStreamEngine::parse_parsed_line(std::string_view, const Json* value,
                                           std::vector<TimelineEvent>& events) {
  claude::read_stream_line(state_, value, events);
}

}  // namespace quilm::engine
