/*
 * Turns the JSON lines of a stored session into numbered messages. An engine-specific parser maps
 * one line to zero or more ParsedMessage values, clean_message trims or drops them, and
 * assemble_messages folds the carrier roles "__tool_result__" and "__usage__" into earlier
 * messages and numbers the rest. Results and usage search backwards, so assembly needs its input
 * in file order. The parse state that crosses lines is the local-command flag in LineParser; the
 * parallel read parses pieces without knowing it and repairs them afterwards. A lighter path keeps
 * texts alone and must arrive at the same numbers.
 */
#include "history/extract/messages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>
#include <unordered_map>

#include "core/fs.h"
#include "core/log.h"
#include "core/record_values.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "engine/adapters/pi_family.h"
#include "engine/resolve.h"
#include "engine/timeline.h"
#include "history/agy/conversation.h"
#include "history/extract/line_json.h"
#include "history/text.h"

namespace quilm::history::extract {

namespace {

// Text that is empty after trimming counts as absent; the flush helpers and has_content decide by
// this whether a message exists.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// Gives null both for a missing key and for a value that is not an object. A key that holds JSON
// null still gives a pointer, so a bare presence test accepts null. The pointer refers into `v`
// and must not outlive it.
const Json* at(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
// Passing null through lets chains such as at(at(line, "message"), "content") run without a check
// at each step.
const Json* at(const Json* v, const char* key) { return v ? at(*v, key) : nullptr; }

// A member of another type, a number for instance, reads the same as a missing one.
const std::string* str_at(const Json* v, const char* key) {
  const Json* m = at(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}
const std::string* str_at(const Json& v, const char* key) { return str_at(&v, key); }

std::optional<std::string> opt_str(const Json* v, const char* key) {
  if (const std::string* s = str_at(v, key)) return *s;
  return std::nullopt;
}

// The JSON value true is required: the string "true" and the number 1 both give false.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// A copy of a present, non-null value.
std::optional<Json> copy_of(const Json* v) {
  // JSON null is folded into absence, so a line with "usage": null leaves its message without
  // usage instead of with a null one.
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// Integer times are written in decimal and read later as seconds or milliseconds; fractions count
// as no time.
std::optional<std::string> int_time(const Json* v) {
  // 1700000000 becomes the text "1700000000", while 1700000000.5 or a quoted number gives none.
  if (v && v->is_number_integer()) return json::dump(*v);
  return std::nullopt;
}
// The text is kept as written; assemble_messages parses it when it works out durations.
std::optional<std::string> str_time(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json* v) { return v ? json::int64_of(*v) : std::nullopt; }

// The name becomes the text of a tool message, and assemble_messages drops messages without text.
// An empty name would therefore lose the call and leave its result without a target, so a
// placeholder stands in.
std::string name_or_tool(const std::string* name) {
  return name && !name->empty() ? *name : std::string("tool");
}

// Text before an attachment marker; the image paths named after it.
void split_marker(std::string text, std::string_view marker, std::string& shown,
                  std::vector<std::string>& images) {
  // The paths are read before the text is cut, because they lie in the tail that resize removes.
  // Without a marker the whole text is shown and `images` stays as it was.
  if (std::size_t m = text.find(marker); m != std::string::npos) {
    images = image_paths(std::string_view(text).substr(m + marker.size()));
    text.resize(m);
  }
  shown = std::move(text);
}

// The marker includes the two line feeds before the comment, so cutting at its start leaves no
// blank line behind. The match is byte for byte.
constexpr std::string_view kKimiMarker = "\n\n<!-- quilm:kimi-image-attachments -->\n";
constexpr std::string_view kMinimaxMarker = "\n\n<!-- quilm:minimax-image-attachments -->\n";

// Ends the text run gathered in `pending`. The metadata is copied, so a block list that flushes
// several runs repeats the same usage on them. Blank text returns without being cleared: a "\n"
// seen before a tool call stays in `pending` and leads the next run, as in "\nDone".
void flush_with_meta(std::vector<ParsedMessage>& out, std::string& pending, const std::string& role,
                     const std::optional<std::string>& ts, const std::optional<Json>& usage,
                     const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  if (blank(pending)) return;
  ParsedMessage m = new_message(role, std::move(pending), ts);
  m.usage = usage;
  m.model = model;
  m.effort = effort;
  out.push_back(std::move(m));
  // A moved-from string has an unspecified value, so it is emptied before the caller appends to it
  // again.
  pending.clear();
}

// Leaves usage, model and effort unset. pi_line gives them to the closing text run through
// flush_with_meta, and minimax_line sets the model afterwards by walking back over its output.
void flush_plain(std::vector<ParsedMessage>& out, std::string& pending, const std::optional<std::string>& ts,
                 const std::string& role) {
  if (blank(pending)) return;
  out.push_back(new_message(role, std::move(pending), ts));
  pending.clear();
}

// Unlike the two flushes above, this one also emits images that have no text, and it clears blank
// text. Both buffers are empty on return, so an image stays with the run in which it appeared.
void flush_text_and_images(const std::string& role, const std::optional<std::string>& ts,
                           std::vector<ParsedMessage>& out, std::string& pending,
                           std::vector<std::string>& images) {
  if (!blank(pending)) {
    ParsedMessage m = new_message(role, std::move(pending), ts);
    m.images = std::move(images);
    out.push_back(std::move(m));
  } else if (!images.empty()) {
    ParsedMessage m = new_message(role, "", ts);
    m.images = std::move(images);
    out.push_back(std::move(m));
  }
  pending.clear();
  images.clear();
}

// Builds a carrier, not a visible message: assemble_messages moves `result` into a tool message
// and discards the rest. With an id it goes to the call of that id; without one it goes to the
// nearest earlier tool message that has no result yet.
ParsedMessage result_message(std::optional<Json> result, std::optional<std::string> id,
                             std::optional<std::string> ts) {
  ParsedMessage m = new_message("__tool_result__", "", std::move(ts));
  m.result = std::move(result);
  m.call_id = std::move(id);
  return m;
}

// Builds a carrier whose usage replaces that of the nearest earlier assistant message during
// assembly.
ParsedMessage usage_message(Json usage, std::optional<std::string> ts) {
  ParsedMessage m = new_message("__usage__", "", std::move(ts));
  m.usage = std::move(usage);
  return m;
}

// ---- the Claude entry family ----

std::optional<std::string> tool_result_id(const Json& block) {
  // The snake-case spelling is tried first; a value there that is not a string falls through to
  // the other one.
  if (auto id = opt_str(&block, "tool_use_id")) return id;
  return opt_str(&block, "toolUseId");
}

// Extends parse_claude_entry for lines of the same family: it drops side chains, reads tool output
// from user lines marked with "toolUseResult", sets the call ids anew from the content blocks, and
// falls back to "humanInput".
std::vector<ParsedMessage> qoder_line(const Json& line, bool summary) {
  const Json* side = at(line, "isSidechain");
  // The flag is accepted as a boolean or as the string "true"; either one drops the line.
  if (side && ((side->is_boolean() && side->get<bool>()) || (side->is_string() && *side == "true")))
    return {};
  std::string type = json_type(line);
  if (type != "user" && type != "assistant") return {};
  auto ts = str_time(at(line, "timestamp"));
  const Json* content = at(at(line, "message"), "content");
  // The mere presence of the key marks the line as tool output, so its text blocks are ignored and
  // its tool_result blocks become carriers.
  if (type == "user" && at(line, "toolUseResult")) {
    std::vector<ParsedMessage> out;
    if (content && content->is_array())
      for (const Json& b : *content)
        if (json_type(b) == "tool_result")
          out.push_back(result_message(copy_of(at(b, "content")), tool_result_id(b), ts));
    return out;
  }
  auto out = parse_claude_entry(line, summary);
  if (type == "assistant") {
    std::vector<std::string> ids;
    if (content && content->is_array())
      for (const Json& b : *content)
        if (json_type(b) == "tool_use")
          if (const std::string* id = str_at(b, "id")) ids.push_back(*id);
    std::size_t k = 0;
    // `out` mixes text, thinking and tool messages, so `k` moves on at tool messages alone. With
    // ids "a" and "b" and an output of thinking, tool, text, tool, the first tool gets "a" and the
    // second "b".
    for (ParsedMessage& m : out) {
      if (m.role != "tool") continue;
      m.call_id = k < ids.size() ? std::optional<std::string>(ids[k]) : std::nullopt;
      ++k;
    }
  }
  if (!out.empty() || type == "user") return out;
  // Reached by assistant lines that gave no message. Their "humanInput" text, trimmed, is then
  // shown as a user message.
  if (const std::string* h = str_at(at(line, "humanInput"), "text")) {
    std::string_view t = text::trim(*h);
    if (!t.empty()) out.push_back(new_message("user", std::string(t), ts));
  }
  return out;
}

// ---- Codex rollouts ----

std::string summary_text(const Json* s) {
  if (!s) return {};
  if (s->is_string()) return s->get<std::string>();
  // Elements need no type "text" here; a string member "text" is enough. Parts "a" and "b" give
  // "a\nb".
  if (s->is_array()) return join_part_texts(*s, false, "\n");
  return {};
}

// Reads two kinds of line. A "response_item" gives thinking or a visible message, and an
// "event_msg" with a token count gives a usage carrier. Other payload types, tool calls included,
// give nothing.
std::vector<ParsedMessage> codex_line(const Json& line, bool summary) {
  std::vector<ParsedMessage> out;
  auto ts = str_time(at(line, "timestamp"));
  std::string type = json_type(line);
  const Json* payload = at(line, "payload");
  if (type == "response_item" && payload) {
    std::string pt = json_type(*payload);
    if (pt == "reasoning") {
      std::string t = summary_text(at(payload, "summary"));
      if (!blank(t)) out.push_back(new_message("thinking", std::move(t), ts));
    } else if (pt == "message") {
      const std::string* role = str_at(payload, "role");
      // A message with another role, or with none, must not show or take a number.
      if (!role || (*role != "user" && *role != "assistant")) return out;
      const Json* content = at(payload, "content");
      std::string t;
      std::vector<std::string> images;
      if (content && content->is_array()) {
        t = join_part_texts(*content, false, "");
        // A summary does not collect image data. A message made of images alone therefore has no
        // content in a summary, though a full read keeps it.
        if (!summary)
          for (const Json& p : *content)
            if (json_type(p) == "input_image")
              if (const std::string* u = str_at(p, "image_url"); u && !u->empty()) images.push_back(*u);
      } else {
        t = content_text(content);
      }
      if (has_content(t, !images.empty())) {
        ParsedMessage m = new_message(*role, std::move(t), ts);
        m.images = std::move(images);
        out.push_back(std::move(m));
      }
    }
  } else if (type == "event_msg" && payload && json_type(*payload) == "token_count") {
    const Json* info = at(payload, "info");
    const Json* usage = at(info, "last_token_usage");
    // The usage of the last step is preferred; the total is read when that key is missing.
    if (!usage) usage = at(info, "total_token_usage");
    if (!usage) return out;
    Json u = *usage;
    // The window size is stored inside the usage so that both travel together; assemble_messages
    // later copies it into a newer usage that lacks it. Setting a member by key needs an object,
    // hence the test.
    if (const Json* w = at(info, "model_context_window"); w && u.is_object()) u["model_context_window"] = *w;
    ParsedMessage m = usage_message(std::move(u), ts);
    // Makes the backward search in assemble_messages stop at a user message. A count that arrives
    // before this turn has a reply is then dropped instead of overwriting the usage of the
    // previous turn.
    m.this_turn_only = true;
    out.push_back(std::move(m));
  }
  return out;
}

// ---- kimi, grok, pi, minimax ----

std::vector<ParsedMessage> kimi_line(const Json& line) {
  std::vector<ParsedMessage> out;
  auto ts = int_time(at(line, "time"));
  std::string type = json_type(line);
  if (type == "turn.prompt") {
    std::string shown;
    std::vector<std::string> images;
    // Image paths travel inside the prompt text behind the marker, so they are split off before
    // the text is shown. Either text or images alone are enough for a message.
    split_marker(content_text(at(line, "input")), kKimiMarker, shown, images);
    if (!blank(shown) || !images.empty()) {
      ParsedMessage m = new_message("user", std::move(shown), ts);
      m.images = std::move(images);
      out.push_back(std::move(m));
    }
  } else if (type == "context.append_loop_event") {
    const Json* ev = at(line, "event");
    if (!ev || json_type(*ev) != "content.part") return out;
    const Json* part = at(ev, "part");
    if (!part) return out;
    std::string pt = json_type(*part);
    if (pt == "text") {
      if (const std::string* t = str_at(part, "text"); t && !blank(*t))
        out.push_back(new_message("assistant", *t, ts));
    } else if (pt == "tool_call") {
      const std::string* name = str_at(part, "name");
      if (!name) name = str_at(part, "tool_name");
      // The first key present wins, even when its value is null; the later names are tried when
      // the earlier ones are missing.
      const Json* args = at(part, "arguments");
      if (!args) args = at(part, "input");
      if (!args) args = at(part, "args");
      out.push_back(tool_message(name_or_tool(name), args, std::nullopt, ts));
    }
  }
  return out;
}

// An assistant line can give a text message followed by one tool message per call, in that order.
std::vector<ParsedMessage> grok_line(const Json& line) {
  std::vector<ParsedMessage> out;
  std::optional<std::string> ts;
  // The first of the three keys that holds a string wins; a number under "timestamp" is passed
  // over.
  for (const char* k : {"timestamp", "created_at", "createdAt"})
    if (!ts) ts = str_time(at(line, k));
  std::string type = json_type(line);
  if (type == "user") {
    // Presence is enough to drop the line, whatever the value of the key.
    if (at(line, "synthetic_reason")) return out;
    std::string t = content_text(at(line, "content"));
    if (!blank(t)) out.push_back(new_message("user", std::move(t), ts));
  } else if (type == "reasoning") {
    std::string t = summary_text(at(line, "summary"));
    if (!blank(t)) out.push_back(new_message("thinking", std::move(t), ts));
  } else if (type == "assistant") {
    std::string t = content_text(at(line, "content"));
    if (!blank(t)) {
      ParsedMessage m = new_message("assistant", std::move(t), ts);
      // Usage rides on the text message, so it is recorded when the line has text.
      m.usage = copy_of(at(line, "usage"));
      out.push_back(std::move(m));
    }
    if (const Json* calls = at(line, "tool_calls"); calls && calls->is_array()) {
      for (const Json& c : *calls) {
        // Name and arguments may be nested under "function" or lie directly on the call. at() and
        // str_at() accept a null `fn`, so one chain of lookups serves both shapes.
        const Json* fn = at(c, "function");
        const std::string* name = str_at(fn, "name");
        if (!name) name = str_at(c, "name");
        const Json* args = at(fn, "arguments");
        if (!args) args = at(c, "arguments");
        if (!args) args = at(c, "input");
        out.push_back(tool_message(name_or_tool(name), args, std::nullopt, ts));
      }
    }
  }
  return out;
}

// Splits an assistant line at its tool calls and thinking blocks so that messages keep block
// order. Usage, model and effort go to the text run that closes the line.
std::vector<ParsedMessage> pi_line(std::string_view engine, const Json& line, bool summary) {
  std::vector<ParsedMessage> out;
  const Json* message = at(line, "message");
  if (json_type(line) != "message" || !message || !message->is_object()) return out;
  auto ts = str_time(at(line, "timestamp"));
  std::string role = str_at(message, "role") ? *str_at(message, "role") : std::string();
  std::optional<Json> usage = copy_of(at(message, "usage"));
  std::optional<std::string> model = opt_str(message, "model");
  std::optional<std::string> effort = opt_str(&line, "effort");
  // An effort on the line itself outranks the two spellings inside the message.
  if (!effort) effort = opt_str(message, "effort");
  if (!effort) effort = opt_str(message, "thinking_effort");
  const Json* content = at(message, "content");
  if (role == "user") {
    std::string t;
    std::vector<std::string> images;
    if (content && content->is_array()) {
      t = join_part_texts(*content, true, "");
      if (!summary)
        for (const Json& p : *content)
          if (auto url = engine::pi_family::image_block_data_url(engine, p))
            images.push_back(std::move(*url));
    } else {
      t = content_text(content);
    }
    if (has_content(t, !images.empty())) {
      ParsedMessage m = new_message("user", std::move(t), ts);
      m.images = std::move(images);
      m.usage = usage;
      out.push_back(std::move(m));
    }
  } else if (role == "assistant") {
    if (content && content->is_array()) {
      std::string pending;
      for (const Json& p : *content) {
        std::string pt = json_type(p);
        if (pt == "text") {
          if (const std::string* t = str_at(p, "text")) pending += *t;
        } else if (pt == "toolCall") {
          // Text gathered so far has to come out before the call. Blocks of text, toolCall, text
          // give assistant, tool, assistant, and the last of these carries the usage.
          flush_plain(out, pending, ts, "assistant");
          std::string name =
              engine::pi_family::join_with_middle_dot(name_or_tool(str_at(p, "name")), opt_str(&p, "intent"));
          out.push_back(tool_message(std::move(name), at(p, "arguments"), opt_str(&p, "id"), ts));
        } else if (pt == "thinking") {
          flush_plain(out, pending, ts, "assistant");
          if (const std::string* t = str_at(p, "thinking")) out.push_back(new_message("thinking", *t, ts));
        }
      }
      flush_with_meta(out, pending, "assistant", ts, usage, model, effort);
    } else {
      std::string t = content_text(content);
      flush_with_meta(out, t, "assistant", ts, usage, model, effort);
    }
  } else if (role == "toolResult") {
    // Parts of a result are joined with line feeds, while the parts of a user message above are
    // joined with nothing between them.
    std::string t =
        content && content->is_array() ? join_part_texts(*content, false, "\n") : content_text(content);
    const Json* details = at(message, "details");
    Json result;
    if (!details || details->is_null()) {
      // The shape of the result depends on the details: a plain string without them, an object
      // with "text" and "details" otherwise. A reader of results has to accept both.
      result = t;
    } else {
      result = Json::object();
      result["text"] = t;
      result["details"] = *details;
    }
    out.push_back(result_message(std::move(result), opt_str(message, "toolCallId"), ts));
  }
  return out;
}

std::vector<ParsedMessage> minimax_line(const Json& line) {
  std::vector<ParsedMessage> out;
  const Json* message = at(line, "message");
  if (!message || !message->is_object()) return out;
  // The time comes from the message object, not from the line around it.
  auto ts = int_time(at(message, "timestamp"));
  std::string role = str_at(message, "role") ? *str_at(message, "role") : std::string();
  const Json* content = at(message, "content");
  if (role == "user") {
    std::string shown;
    std::vector<std::string> images;
    split_marker(content ? join_text_parts(*content) : std::string(), kMinimaxMarker, shown, images);
    if (!blank(shown) || !images.empty()) {
      ParsedMessage m = new_message("user", std::move(shown), ts);
      m.images = std::move(images);
      out.push_back(std::move(m));
    }
  } else if (role == "assistant") {
    std::string pending;
    if (content && content->is_array()) {
      for (const Json& p : *content) {
        std::string pt = json_type(p);
        if (pt == "text") {
          if (const std::string* t = str_at(p, "text")) pending += *t;
        } else if (pt == "thinking") {
          flush_plain(out, pending, ts, "assistant");
          if (const std::string* t = str_at(p, "thinking")) out.push_back(new_message("thinking", *t, ts));
        } else if (pt == "toolCall") {
          flush_plain(out, pending, ts, "assistant");
          out.push_back(
              tool_message(name_or_tool(str_at(p, "name")), at(p, "arguments"), opt_str(&p, "id"), ts));
        }
      }
    }
    flush_plain(out, pending, ts, "assistant");
    // Tool and thinking messages may follow the last text, so the search runs backwards by role.
    // Without an assistant text on this line the model is not recorded.
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if (it->role == "assistant") {
        it->model = opt_str(message, "model");
        break;
      }
    const Json* u = at(message, "usage");
    // The three counts are needed together: one that is missing, negative or fractional means no
    // usage carrier. get_u64 takes a reference, so a null Json stands in for a missing usage and
    // yields none.
    auto in = get_u64(u ? *u : Json(), "input"), outp = get_u64(u ? *u : Json(), "output"),
         total = get_u64(u ? *u : Json(), "totalTokens");
    if (u && u->is_object() && in && outp && total) {
      Json usage = Json::object();
      usage["input_tokens"] = *in;
      usage["output_tokens"] = *outp;
      usage["total_tokens"] = *total;
      auto cache = get_u64(*u, "cacheRead");
      // The key is written even without a count, so null (not given) stays distinct from 0.
      usage["cache_read"] = cache ? Json(*cache) : Json(nullptr);
      // Pushed after the texts of this line, so the backward search in assembly meets them before
      // older replies.
      out.push_back(usage_message(std::move(usage), ts));
    }
  } else if (role == "toolResult") {
    Json result = Json::object();
    result["text"] = content ? join_text_parts(*content) : std::string();
    // The member is written when the flag is true and left out otherwise.
    if (is_true(at(message, "isError"))) result["isError"] = true;
    out.push_back(result_message(std::move(result), opt_str(message, "toolCallId"), ts));
  }
  return out;
}

// ---- the local-command turns of the Claude CLI ----

bool only_stdout_block(std::string_view t) {
  static constexpr std::string_view kOut = "<local-command-stdout>", kOutEnd = "</local-command-stdout>";
  // The size test precedes the subtraction, so the length of the inner text cannot wrap below
  // zero. The search for an inner closing tag refuses two blocks in a row, whose text also starts
  // with the opening tag and ends with the closing one.
  return t.starts_with(kOut) && t.ends_with(kOutEnd) && t.size() >= kOut.size() + kOutEnd.size() &&
         t.substr(kOut.size(), t.size() - kOut.size() - kOutEnd.size()).find(kOutEnd) ==
             std::string_view::npos;
}

// Whether the user line is swallowed as part of a local command; updates the state.
bool local_command_turn(const Json& line, bool& state) {
  const Json* message = at(line, "message");
  // Lines that are not user messages return before the state is looked at, so an assistant line in
  // between does not close an open command turn.
  if (json_type(line) != "user" || !message) return false;
  const Json* content = at(message, "content");
  std::string text =
      content && content->is_array() ? join_part_texts(*content, true, "") : content_text(content);
  // An array without text parts, such as one holding just tool results, gives an empty text. That
  // line is not swallowed and leaves the state alone.
  return local_command_step(text::trim(text), is_true(at(line, "isMeta")), state);
}

}  // namespace

// ---- builders ----

bool local_command_step(std::string_view t, bool is_meta, bool& state) {
  // Works as a small state machine over trimmed user texts, where true means drop the line. The
  // caveat opens a command turn. While it is open, bare slash commands and meta lines are
  // swallowed; the first other text closes it and is kept. Calls must follow file order.
  if (t.starts_with("<local-command-caveat>")) {
    state = true;
    return true;
  }
  // Command output is dropped whether or not a turn is open, and it does not change the state.
  if (only_stdout_block(t)) return true;
  if (state && !t.empty()) {
    if (slash_command_text(t)) {
      std::string rest(t);
      for (std::string_view tag : {"command-message", "command-name", "command-args"}) {
        std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
        std::size_t a = rest.find(open);
        if (a == std::string::npos) continue;
        std::size_t b = rest.find(close, a);
        if (b == std::string::npos) continue;
        // Removes the first occurrence of the element, both tags included: an opening tag at 5 and
        // a closing one at 30 erase 25 bytes plus the length of the closing tag. What is left
        // after the three tags decides whether the user wrote more than the command; text around
        // them keeps the line unless it is meta.
        rest.erase(a, b + close.size() - a);
      }
      if (blank(rest)) return true;
    }
    if (is_meta) return true;
    // Other text ends the turn, so later meta lines and commands are no longer swallowed here.
    state = false;
  }
  return false;
}

ParsedMessage new_message(std::string role, std::string text, std::optional<std::string> ts) {
  ParsedMessage m;
  m.role = std::move(role);
  m.text = std::move(text);
  m.ts = std::move(ts);
  return m;
}

// Empty text stands for a missing type or one that is not a string, so callers can compare the
// result with names directly.
std::string json_type(const Json& v) {
  const std::string* t = str_at(v, "type");
  return t ? *t : std::string();
}

// An empty string counts as found and ends the search, unlike in first_nonempty_string.
std::optional<std::string> first_string(const Json& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const std::string* s = str_at(v, k)) return *s;
  return std::nullopt;
}

// The value is returned trimmed, and a blank one passes the search on to the next key.
std::optional<std::string> first_nonempty_string(const Json& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const std::string* s = str_at(v, k))
      if (std::string_view t = text::trim(*s); !t.empty()) return std::string(t);
  return std::nullopt;
}

// When an item holds both "call_id" and "id", the former wins. Calls and their outputs both go
// through this order, and assembly pairs them by the string it returns, so a change affects both
// sides.
std::optional<std::string> call_id(const Json& v) { return first_string(v, {"call_id", "callId", "id"}); }

std::optional<std::uint64_t> get_u64(const Json& v, const char* key) {
  const Json* m = at(v, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  // Unsigned values are returned first with their full 64-bit range, since one above INT64_MAX
  // does not fit the signed read below. Thus 5 gives 5, while -1 and 5.0 give none.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  auto i = m->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// assemble_messages and number_texts both decide with this test which messages take a number. If
// one of them used another rule, the numbers of a full read and a text read would drift apart.
bool has_content(std::string_view text, bool has_images) { return !blank(text) || has_images; }

// With `only_text`, an element must have the type "text"; without it, a string member "text" is
// enough. A value that is not an array gives empty text.
std::string join_part_texts(const Json& parts, bool only_text, std::string_view sep) {
  std::string out;
  if (!parts.is_array()) return out;
  bool first = true;
  for (const Json& p : parts) {
    if (only_text && json_type(p) != "text") continue;
    const std::string* t = str_at(p, "text");
    if (!t) continue;
    // The flag, not the emptiness of `out`, decides on the separator, so an empty first part still
    // counts: "" and "b" joined with "\n" give "\nb".
    if (!first) out += sep;
    first = false;
    out += *t;
  }
  return out;
}

// A plain string gives empty text here; callers that accept both shapes choose between
// join_part_texts and content_text themselves.
std::string join_text_parts(const Json& v) {
  return v.is_array() ? join_part_texts(v, true, "") : std::string();
}

std::vector<std::string> image_paths(std::string_view text) {
  static constexpr std::string_view kOpen = "<image path=\"";
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t a = text.find(kOpen, i);
    if (a == std::string_view::npos) break;
    std::size_t start = a + kOpen.size();
    std::size_t end = text.find('"', start);
    // An opening without a closing quote ends the scan, and the paths found before it are kept.
    // Paths are copied as they stand, with no unescaping.
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(start, end - start));
    i = end + 1;
  }
  return out;
}

// The name is stored as the message text, and `id` is what a later result is matched by. A null
// `arguments` means the call had none.
ParsedMessage tool_message(std::string name, const Json* arguments, std::optional<std::string> id,
                           std::optional<std::string> ts) {
  ParsedMessage m = new_message("tool", std::move(name), std::move(ts));
  m.args = engine::tool::normalize_tool_input(arguments ? std::optional<Json>(*arguments) : std::nullopt);
  if (m.args) {
    m.path = engine::tool::input_key_text(*m.args);
    m.todos = extract_todos(m.args);
  }
  m.call_id = std::move(id);
  return m;
}

// ---- todos ----

namespace {

// Flattens the phases into one list in their order and tags the items with the name of their
// phase. Phases without an item array, and items that are not strings, are passed over.
std::vector<engine::TodoItem> init_list_items(const Json* list) {
  std::vector<engine::TodoItem> out;
  if (!list || !list->is_array()) return out;
  for (const Json& phase : *list) {
    std::optional<std::string> name = first_string(phase, {"phase", "name"});
    const Json* items = at(phase, "items");
    if (!items || !items->is_array()) continue;
    for (const Json& it : *items)
      if (it.is_string()) out.push_back(engine::todos::map_todo_item(it.get<std::string>(), name));
  }
  return out;
}

}  // namespace

std::optional<engine::TodosPayload> todos_of_input(const Json& input) {
  using engine::TodoItem;
  using engine::TodosPayload;
  // The input is recognised by its shape, since the name of the tool is not known here. These keys
  // rule it out first, even with a null value, before more general ones such as "status" or
  // "description" are tried.
  for (const char* k : {"command", "file_path", "filePath", "pattern"})
    if (at(input, k)) return std::nullopt;
  if (const Json* todos = at(input, "todos"); todos && todos->is_array()) {
    TodosPayload p{.items = {}, .replace = true};
    for (const Json& e : *todos)
      if (auto item = engine::todos::todo_item_from_json(e)) p.items.push_back(std::move(*item));
    return p;
  }
  const std::string* subject_raw = str_at(input, "subject");
  std::string subject = subject_raw ? std::string(text::trim(*subject_raw)) : std::string();
  auto detail = first_string(input, {"description", "detail"});
  const std::string* status = str_at(input, "status");
  bool has_op = at(input, "op") != nullptr;
  // A subject without a task id or an op describes a new task, which adds to the list instead of
  // replacing it.
  if (!subject.empty() && !at(input, "taskId") && !has_op) {
    TodoItem item;
    item.content = subject;
    item.status = engine::todos::normalize_todo_status(status ? std::optional<std::string_view>(*status)
                                                              : std::nullopt);
    item.detail = detail;
    return TodosPayload{.items = {std::move(item)}, .replace = false};
  }
  if (!has_op) {
    const std::string* task_id = str_at(input, "taskId");
    std::string id = task_id ? std::string(text::trim(*task_id)) : std::string();
    if (!id.empty()) {
      TodoItem item;
      item.id = id;
      item.content = subject;
      // An absent status stays empty here, whereas the new task above passes its absence to the
      // normalizer. The test below relies on this to see that an update names no status.
      item.status = status ? engine::todos::normalize_todo_status(*status) : std::string();
      item.detail = detail;
      if (item.content.empty() && item.status.empty() && !item.detail) return std::nullopt;
      return TodosPayload{.items = {std::move(item)}, .replace = false};
    }
  }
  const std::string* op = str_at(input, "op");
  if (!op) return std::nullopt;
  if (*op == "init") return TodosPayload{.items = init_list_items(at(input, "list")), .replace = true};
  if (*op == "append") {
    const Json* items = at(input, "items");
    // Without a plain "items" array, the phased "list" shape of "init" is accepted; the difference
    // is that the result adds to the list.
    if (!items || !items->is_array())
      return TodosPayload{.items = init_list_items(at(input, "list")), .replace = false};
    TodosPayload p{.items = {}, .replace = false};
    for (const Json& it : *items)
      if (it.is_string())
        p.items.push_back(engine::todos::map_todo_item(it.get<std::string>(), std::nullopt));
    return p;
  }
  // Maps an op to the status it sets. For example "done" with the task "write tests" gives one
  // item with that content and the status "complete", merged and not replacing.
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {{"start", "active"},
                                                                           {"done", "complete"},
                                                                           {"block", "blocked"},
                                                                           {"unblock", "pending"},
                                                                           {"drop", "dropped"}};
  for (const auto& [name, st] : kOps) {
    if (*op != name) continue;
    const std::string* task = str_at(input, "task");
    // These ops name their item by its text, so nothing can be updated without it.
    if (!task) return std::nullopt;
    TodoItem item;
    item.content = *task;
    item.status = std::string(st);
    item.phase = opt_str(&input, "phase");
    item.reason = first_string(input, {"reason", "blocker"});
    item.detail = first_string(input, {"detail", "i"});
    return TodosPayload{.items = {std::move(item)}, .replace = false};
  }
  if (*op == "rm" || *op == "clear") return TodosPayload{.items = {}, .replace = true};
  return std::nullopt;
}

std::optional<engine::TodosPayload> extract_todos(const std::optional<Json>& input) {
  if (!input) return std::nullopt;
  return todos_of_input(*input);
}

// ---- the parsers ----

std::vector<ParsedMessage> parse_claude_entry(const Json& line, bool summary) {
  // Walks the content blocks in order and gathers text in `pending` until a thinking or tool_use
  // block forces it out. Images are held back until the end and go with the closing message.
  std::vector<ParsedMessage> out;
  std::string type = json_type(line);
  auto ts = str_time(at(line, "timestamp"));
  if (type == "system") {
    // Of the system lines, the compaction boundary alone is used. Its token count becomes a usage
    // carrier: postTokens 12000 gives input_tokens and total_tokens of 12000, which assembly puts
    // on the last assistant message before it.
    if (const std::string* st = str_at(line, "subtype"); !st || *st != "compact_boundary") return out;
    const Json* meta = at(line, "compactMetadata");
    auto n = as_i64(at(meta, "postTokens"));
    if (!n) n = as_i64(at(meta, "post_tokens"));
    if (!n) return out;
    Json u = Json::object();
    u["input_tokens"] = *n;
    u["total_tokens"] = *n;
    out.push_back(usage_message(std::move(u), ts));
    return out;
  }
  if (type != "user" && type != "assistant") return out;
  if (is_true(at(line, "isMeta"))) return out;
  const Json* message = at(line, "message");
  if (!message) return out;
  // The fallback is "user" or "assistant", since other types have returned by now.
  std::string role = str_at(message, "role") ? *str_at(message, "role") : type;
  std::optional<Json> usage = copy_of(at(message, "usage"));
  std::optional<std::string> model = opt_str(message, "model");
  std::optional<std::string> effort = opt_str(&line, "effort");
  if (!effort) effort = opt_str(message, "effort");
  const Json* content = at(message, "content");
  if (content && content->is_array()) {
    std::string pending;
    std::vector<std::string> images;
    for (const Json& b : *content) {
      std::string bt = json_type(b);
      if (bt == "thinking") {
        // Flushing first keeps the text ahead of the block that follows it.
        flush_with_meta(out, pending, role, ts, usage, model, effort);
        if (const std::string* t = str_at(b, "thinking")) out.push_back(new_message("thinking", *t, ts));
      } else if (bt == "tool_use") {
        flush_with_meta(out, pending, role, ts, usage, model, effort);
        out.push_back(tool_message(name_or_tool(str_at(b, "name")), at(b, "input"), opt_str(&b, "id"), ts));
      } else if (bt == "tool_result") {
        // A result does not flush `pending`: its carrier takes no place among the visible
        // messages, so the text on both sides of it joins into one message.
        out.push_back(result_message(copy_of(at(b, "content")), tool_result_id(b), ts));
      } else if (bt == "image") {
        if (summary) continue;
        const Json* source = at(b, "source");
        const std::string* data = str_at(source, "data");
        if (!data || data->empty()) continue;
        const std::string* media = str_at(source, "media_type");
        // Rebuilds an inline image as a data URL, with PNG assumed when the media type is missing.
        images.push_back(fmt::format("data:{};base64,{}", media ? *media : std::string("image/png"), *data));
      } else if (const std::string* t = str_at(b, "text")) {
        // Reached by blocks of other types too, as long as they hold a string "text".
        pending += *t;
      }
    }
    // Differs from flush_with_meta in that images alone are enough for a message; blank text
    // beside them is reduced to an empty string.
    if (!blank(pending) || !images.empty()) {
      ParsedMessage m = new_message(role, blank(pending) ? std::string() : std::move(pending), ts);
      m.images = std::move(images);
      m.usage = usage;
      m.model = model;
      m.effort = effort;
      out.push_back(std::move(m));
    }
    return out;
  }
  std::string t = content_text(content);
  flush_with_meta(out, t, role, ts, usage, model, effort);
  return out;
}

std::vector<ParsedMessage> parse_response_item(const Json& line, bool summary) {
  std::vector<ParsedMessage> out;
  // Integer times outrank textual ones across both keys: a textual "timestamp" beside an integer
  // "ts" gives the value of "ts".
  std::optional<std::string> ts = int_time(at(line, "timestamp"));
  if (!ts) ts = int_time(at(line, "ts"));
  if (!ts) ts = str_time(at(line, "timestamp"));
  if (!ts) ts = str_time(at(line, "ts"));
  std::string type = json_type(line);
  // Shared by calls that stand on a line of their own and calls embedded in the content of a
  // message, so both get the same id and time.
  auto call = [&](const Json& item) {
    const Json* args = at(item, "arguments");
    if (!args) args = at(item, "input");
    return tool_message(name_or_tool(str_at(item, "name")), args, call_id(item), ts);
  };
  auto output = [&](const Json& item) -> std::optional<ParsedMessage> {
    const Json* r = at(item, "output");
    if (!r) r = at(item, "result");
    // A missing output gives no carrier. A null one is passed on as a present value, unlike with
    // copy_of, so the call counts as answered.
    if (!r) return std::nullopt;
    return result_message(*r, call_id(item), ts);
  };
  if (type == "message") {
    const std::string* role_p = str_at(line, "role");
    if (!role_p || (*role_p != "user" && *role_p != "assistant")) return out;
    const std::string role = *role_p;
    std::optional<Json> usage = copy_of(at(line, "usage"));
    std::optional<std::string> model = opt_str(&line, "model");
    const Json* content = at(line, "content");
    if (content && content->is_array()) {
      std::string pending;
      std::vector<std::string> images;
      for (const Json& p : *content) {
        std::string pt = json_type(p);
        if (pt == "input_text" || pt == "output_text" || pt == "text") {
          if (const std::string* t = str_at(p, "text")) pending += *t;
        } else if (pt == "input_image") {
          if (!summary)
            if (const std::string* u = str_at(p, "image_url")) images.push_back(*u);
        } else if (pt == "function_call") {
          // Text and images seen before the call are emitted first, so the message order follows
          // the part order.
          flush_text_and_images(role, ts, out, pending, images);
          out.push_back(call(p));
        } else if (pt == "function_call_output") {
          flush_text_and_images(role, ts, out, pending, images);
          if (auto r = output(p)) out.push_back(std::move(*r));
        }
      }
      flush_text_and_images(role, ts, out, pending, images);
      // Calls and results may follow the last text, so the message that gets usage and model is
      // found by role from the end, within this line's output.
      for (auto it = out.rbegin(); it != out.rend(); ++it)
        if (it->role == role) {
          it->usage = usage;
          it->model = model;
          break;
        }
      return out;
    }
    std::string t = content_text(content);
    if (!blank(t)) {
      ParsedMessage m = new_message(role, std::move(t), ts);
      m.usage = std::move(usage);
      m.model = std::move(model);
      out.push_back(std::move(m));
    }
  } else if (type == "function_call") {
    out.push_back(call(line));
  } else if (type == "function_call_output") {
    if (auto r = output(line)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<ParsedMessage> parse_dsh_line(const Json& line) {
  std::vector<ParsedMessage> out;
  auto ts = int_time(at(line, "time"));
  std::string type = json_type(line);
  const Json* data = at(line, "data");
  if (type == "user/message") {
    std::string t = content_text(at(data, "content"));
    // `tt` is a view into `t` and must not be used once `t` is moved into the message. It serves
    // the tests alone; the message keeps its untrimmed text.
    std::string_view tt = text::trim(t);
    if (tt.empty() || tt.starts_with("<system-reminder>") || tt.starts_with("Current runtime context"))
      return out;
    out.push_back(new_message("user", std::move(t), ts));
  } else if (type == "assistant/message") {
    const Json* content = at(at(data, "message"), "content");
    std::string t =
        content && content->is_array() ? join_part_texts(*content, true, "") : content_text(content);
    if (!blank(t)) out.push_back(new_message("assistant", std::move(t), ts));
  }
  return out;
}

std::vector<ParsedMessage> extract_messages(std::string_view engine, const Json& line, bool summary) {
  // Works on one line without memory, so local-command turns are not hidden here; LineParser does
  // that. LineParser also handles "dsh", which this chain does not know. An unknown engine gives
  // no messages.
  if (engine == "claude") return parse_claude_entry(line, summary);
  if (engine == "codebuddy") return parse_response_item(line, summary);
  if (engine == "kimi") return kimi_line(line);
  if (engine == "grok") return grok_line(line);
  if (engine == "codex") return codex_line(line, summary);
  if (engine == "pi" || engine == "omp") return pi_line(engine, line, summary);
  if (engine == "qoder" || engine == "qoder-cn") return qoder_line(line, summary);
  if (engine == "minimax") return minimax_line(line);
  return {};
}

std::vector<ParsedMessage> LineParser::operator()(const Json& line) {
  if (engine_ == "claude") {
    // The call also updates the flag for lines it lets through, so the lines have to pass through
    // one parser in file order.
    if (local_command_turn(line, local_command_)) return {};
    return parse_claude_entry(line, summary_);
  }
  if (engine_ == "codebuddy") return parse_response_item(line, summary_);
  if (engine_ == "dsh") return parse_dsh_line(line);
  return extract_messages(engine_, line, summary_);
}

Result<std::unique_ptr<LineReader>> open_session_reader(std::string_view engine, const std::string& path) {
  // The compression flag follows from the engine name, and the returned reader takes over the
  // opened source.
  auto src = QTRY(ByteSource::open(path, is_compressed_engine(engine)));
  return std::make_unique<LineReader>(std::move(src));
}

// ---- cleaning and assembly ----

std::optional<ParsedMessage> clean_message(ParsedMessage m, const std::set<std::string>& accepted) {
  if (m.role == "assistant") {
    // Frames are stripped when the set names accepted ones and the text contains an opening; the
    // search spares other texts the rewrite.
    if (!accepted.empty() && m.text.find(kFrameOpen) != std::string::npos) {
      m.text = strip_accepted_frames(m.text, accepted);
      // A message that consisted of nothing but accepted frames disappears. Images keep it alive.
      if (blank(m.text) && m.images.empty()) return std::nullopt;
    }
    return m;
  }
  if (m.role == "user") {
    // The tail is cut off first, so the stripping sees just the part in front of the marker.
    std::string t = strip_injected_instructions(cut_at_tail_marker(m.text));
    // A message of this kind is dropped whole, its images included.
    if (starts_with_ide_context(t)) return std::nullopt;
    if (t.empty() && m.images.empty()) return std::nullopt;
    m.text = std::move(t);
  }
  // Tool and thinking messages and both carriers pass unchanged.
  return m;
}

std::vector<Message> assemble_messages(std::vector<ParsedMessage> parsed) {
  std::vector<Message> out;
  out.reserve(parsed.size());
  // Holds positions in `out`, not pointers, by call id. When an id occurs again, the later call
  // takes its place.
  std::unordered_map<std::string, std::size_t> calls;
  std::optional<std::int64_t> last_user_ms;
  for (ParsedMessage& p : parsed) {
    if (p.role == "__usage__") {
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        // Usage bound to this turn gives up at the user message that opened it; other usage may
        // reach back past it.
        if (p.this_turn_only && it->role == "user") break;
        if (it->role != "assistant") continue;
        // The newer usage replaces the older one whole, so a window size known from before has to
        // be copied over first or it would be lost.
        if (p.usage && it->usage && p.usage->is_object() && !p.usage->contains("model_context_window"))
          if (const Json* w = at(*it->usage, "model_context_window")) (*p.usage)["model_context_window"] = *w;
        it->usage = std::move(p.usage);
        break;
      }
      // A carrier takes no number, and one that finds no assistant message is dropped.
      continue;
    }
    if (p.role == "__tool_result__") {
      if (!p.result) continue;
      Message* target = nullptr;
      if (p.call_id) {
        // An id that is unknown, or whose call already has a result, leaves no target. The first
        // result stays, and no other call is picked by position.
        if (auto f = calls.find(*p.call_id); f != calls.end() && !out[f->second].result)
          target = &out[f->second];
      } else {
        for (auto it = out.rbegin(); it != out.rend(); ++it)
          if (it->role == "tool" && !it->result) {
            target = &*it;
            break;
          }
      }
      if (!target) continue;
      target->result = std::move(p.result);
      if (auto t = engine::todos::todos_from_tool_call(target->text, *target->result))
        target->todos = std::move(t);
      continue;
    }
    if (!has_content(p.text, !p.images.empty())) continue;
    std::optional<std::int64_t> t = p.ts ? parse_timestamp_ms(*p.ts) : std::nullopt;
    // A user message whose time is missing or unreadable resets this to none. Replies after it
    // then get no duration, instead of one measured from an older prompt.
    if (p.role == "user") last_user_ms = t;
    Message m;
    // A duration given by the parser wins over the computed one and is clamped to the signed
    // range.
    if (p.duration_ms) {
      m.duration_ms = *p.duration_ms > static_cast<std::uint64_t>(INT64_MAX)
                          ? INT64_MAX
                          : static_cast<std::int64_t>(*p.duration_ms);
    } else if (p.role == "assistant" && t && last_user_ms && *t >= *last_user_ms &&
               *t - *last_user_ms < 86400000) {
      // Measured from the last user message, and set if it is not negative and shorter than a day
      // (86400000 ms). A prompt at 1000 and replies at 4500 and 6000 give 3500 and 5000.
      m.duration_ms = *t - *last_user_ms;
    }
    // Counts kept messages from 1, so dropped messages and carriers leave no gaps.
    m.seq = static_cast<std::int64_t>(out.size()) + 1;
    m.role = std::move(p.role);
    m.text = std::move(p.text);
    m.ts = std::move(p.ts);
    m.images = std::move(p.images);
    m.path = std::move(p.path);
    m.model = std::move(p.model);
    m.effort = std::move(p.effort);
    m.args = std::move(p.args);
    m.todos = std::move(p.todos);
    m.usage = std::move(p.usage);
    m.result = std::move(p.result);
    // Has to come before push_back, while out.size() is still the position this message is about
    // to take.
    if (p.call_id) calls[*p.call_id] = out.size();
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// The kept messages of one run of lines, and the parser's cross-line state after it.
struct ParsedRun {
  std::vector<ParsedMessage> kept;
  // Whether a local-command turn is still open after the last line, which decides if the next
  // piece must be parsed again.
  bool local_command = false;
  std::size_t skipped = 0;
  std::size_t max_line = 0;
};

// `user_lines`, when given, gets the 0-based line of each kept user message that shows (the lines
// of the visible user turns).
ParsedRun parse_lines(LineReader& reader, LineParser parser, const std::set<std::string>& accepted,
                      std::vector<std::uint64_t>* user_lines = nullptr) {
  ParsedRun run;
  std::string line;
  // The count also moves on at lines that are skipped, since `continue` still runs the increment;
  // `n` is thus the place of the line among those the reader reports.
  for (std::uint64_t n = 0;; ++n) {
    auto got = reader.next(line);
    if (got == LineReader::Got::end) break;
    if (got == LineReader::Got::unreadable) continue;
    std::string_view t = text::trim(line);
    // A cheap search saves the JSON parse for lines without the quoted word. It applies to all
    // engines read here, even where the parser does not look at the type of the line.
    if (t.empty() || t.find("\"type\"") == std::string_view::npos) continue;
    auto v = parse_line(t);
    // A line that does not parse, such as a half-written last one, is skipped without failing the
    // read.
    if (!v) continue;
    for (ParsedMessage& m : parser(*v))
      if (auto c = clean_message(std::move(m), accepted)) {
        // The same content test as in assembly, so the entries pair up in order with the user
        // messages that get a number. It must run before the message is moved.
        if (user_lines && c->role == "user" && has_content(c->text, !c->images.empty()))
          user_lines->push_back(n);
        run.kept.push_back(std::move(*c));
      }
  }
  run.local_command = parser.local_command();
  run.skipped = reader.skipped_lines();
  run.max_line = reader.max_line();
  return run;
}

Result<ParsedRun> parse_range(std::string_view engine, const std::string& path, std::uint64_t begin,
                              std::uint64_t end, bool local_command, const std::set<std::string>& accepted) {
  // Opens a reader of its own, so several ranges can be parsed at once without sharing a read
  // position. `begin` has to be the start of a line.
  LineReader reader(QTRY(ByteSource::open_range(path, begin, end)));
  return parse_lines(reader, LineParser(std::string(engine), false, local_command), accepted);
}

// Where the piece of a file that starts near `at` begins: just after the first line feed at or
// after it (the file's size when there is none).
std::uint64_t line_start_after(int fd, std::uint64_t at, std::uint64_t size) {
  char buf[1 << 14];
  while (at < size) {
    // pread takes its offset from the call and does not move the position of the descriptor.
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    // An error or an early end of the file answers with the size, which the caller takes as no
    // further piece.
    if (n <= 0) return size;
    // A read at 1000 that finds the line feed at index 24 gives 1025, the byte just after it.
    if (const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n)))
      return at + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf) + 1;
    at += static_cast<std::uint64_t>(n);
  }
  return size;
}

void log_skipped(const std::string& path, std::size_t skipped, std::size_t max_line) {
  if (skipped > 0)
    log::line("history", fmt::format("{}: skipped {} line(s) longer than {} bytes", path, skipped, max_line));
}

}  // namespace

Result<std::vector<Message>> read_session_messages(std::string_view engine, const std::string& path,
                                                   const std::set<std::string>& accepted) {
  return read_session_messages(engine, path, accepted, ParallelRead{});
}

Result<std::vector<Message>> read_session_messages(std::string_view engine, const std::string& path,
                                                   const std::set<std::string>& accepted,
                                                   std::vector<std::uint64_t>& user_turn_lines) {
  user_turn_lines.clear();
  // These engines do not go through the line loop, so `user_turn_lines` stays empty for them.
  if (engine == "agy" || engine == "opencode") return read_session_messages(engine, path, accepted);
  auto reader = QTRY(open_session_reader(engine, path));
  // Runs as a single pass because line numbers count from the start of the file, which a piece in
  // the middle does not know.
  ParsedRun run = parse_lines(*reader, line_kind(engine, false), accepted, &user_turn_lines);
  log_skipped(path, run.skipped, run.max_line);
  return assemble_messages(std::move(run.kept));
}

Result<std::vector<Message>> read_session_messages(std::string_view engine, const std::string& path,
                                                   const std::set<std::string>& accepted, ParallelRead how) {
  if (engine == "agy")
    return agy::read_conversation(path, accepted, engine::antigravity_home() / "history.jsonl");
  if (engine == "opencode") return assemble_messages(parse_opencode_session(path, false, accepted));
  // Opened before the choice of path, so a file that cannot be opened reports its error here; the
  // single pass below then uses this reader.
  auto reader = QTRY(open_session_reader(engine, path));
  std::uint64_t size = 0;
  std::vector<std::uint64_t> starts{0};
  // The cuts are byte offsets into the stored file, and in a compressed one those do not fall on
  // lines of the text.
  if (how.threads > 1 && !is_compressed_engine(engine)) {
    // A failed open gives an empty descriptor. `starts` then keeps its one entry, and the single
    // pass is taken.
    UniqueFd fd = fs::open_placed(path).value_or(UniqueFd());
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<std::uint64_t>(st.st_size);
      // Limits the pieces so that the nominal size does not fall below min_piece: 10 MB with a
      // min_piece of 4 MB and 8 threads gives 2. A file smaller than min_piece gives 0, so no cut
      // is made; a min_piece of 0 lifts the limit and avoids the division.
      const std::uint64_t pieces =
          std::min<std::uint64_t>(how.threads, how.min_piece ? size / how.min_piece : how.threads);
      for (std::uint64_t k = 1; k < pieces; ++k) {
        std::uint64_t at = line_start_after(fd.get(), size / pieces * k, size);
        // One long line can span several nominal cuts, which then move to the same line start.
        // Taking just those beyond the last keeps the starts ascending and the pieces non-empty.
        if (at > starts.back() && at < size) starts.push_back(at);
      }
    }
  }
  if (starts.size() == 1) {
    ParsedRun run = parse_lines(*reader, line_kind(engine, false), accepted);
    log_skipped(path, run.skipped, run.max_line);
    return assemble_messages(std::move(run.kept));
  }
  // Each piece is parsed on its own thread as if no local-command turn were open at its start; a
  // piece whose predecessor did end inside one is parsed again from that state, so the result is
  // always the one a single pass gives.
  starts.push_back(size);
  // With the size appended as an end mark, piece k runs from starts[k] to starts[k + 1], and there
  // is one piece fewer than entries.
  const std::size_t n = starts.size() - 1;
  // Sized before the threads start: the workers write to separate elements and the vector does not
  // grow meanwhile, so no lock is needed.
  std::vector<Result<ParsedRun>> runs(n);
  {
    // A jthread joins when it is destroyed, so leaving this block waits for the workers before
    // `runs` is read.
    std::vector<std::jthread> workers;
    // `k` is captured by value because the loop changes it while the workers run; the rest is
    // captured by reference and outlives them.
    for (std::size_t k = 1; k < n; ++k)
      workers.emplace_back(
          [&, k] { runs[k] = parse_range(engine, path, starts[k], starts[k + 1], false, accepted); });
    // The first piece runs on the calling thread, so n pieces need n - 1 new threads.
    runs[0] = parse_range(engine, path, starts[0], starts[1], false, accepted);
  }
  std::vector<ParsedMessage> kept;
  std::size_t skipped = 0, max_line = 0;
  bool open_turn = false;
  for (std::size_t k = 0; k < n; ++k) {
    // Goes in file order because a second parse can change how a piece ends, and the next decision
    // needs that final state. A piece that failed is not tried again.
    if (runs[k] && open_turn) runs[k] = parse_range(engine, path, starts[k], starts[k + 1], true, accepted);
    // With several failures, the error of the earliest piece is returned.
    if (!runs[k]) return std::unexpected(std::move(runs[k]).error());
    ParsedRun& run = *runs[k];
    open_turn = run.local_command;
    skipped += run.skipped;
    max_line = run.max_line;
    if (kept.empty())
      kept = std::move(run.kept);
    else
      std::move(run.kept.begin(), run.kept.end(), std::back_inserter(kept));
  }
  log_skipped(path, skipped, max_line);
  // Assembly runs once over the joined pieces, since a result or usage may belong to a message in
  // an earlier piece and numbers run through the whole file.
  return assemble_messages(std::move(kept));
}

namespace {

// Only what the numbering needs: a result or usage never takes a number, and a message without text
// counts when it had images.
void keep_light(std::vector<ParsedMessage>& out, ParsedMessage m) {
  if (m.role == "__usage__" || m.role == "__tool_result__") return;
  ParsedMessage light = new_message(std::move(m.role), std::move(m.text), std::move(m.ts));
  // One empty string is enough for has_content to see that there was an image, without keeping its
  // data.
  if (!m.images.empty()) light.images.emplace_back();
  out.push_back(std::move(light));
}

std::vector<MessageText> number_texts(std::vector<ParsedMessage> parsed) {
  std::vector<MessageText> out;
  for (ParsedMessage& p : parsed) {
    // Has to pass over the same messages as assemble_messages, so that a number names the same
    // message in both reads.
    if (!has_content(p.text, !p.images.empty())) continue;
    out.push_back(
        {static_cast<std::int64_t>(out.size()) + 1, std::move(p.role), std::move(p.text), std::move(p.ts)});
  }
  return out;
}

}  // namespace

Result<std::vector<MessageText>> read_session_texts(std::string_view engine, const std::string& path,
                                                    const std::set<std::string>& accepted) {
  if (engine == "agy" || engine == "opencode") {
    std::vector<MessageText> out;
    // The numbers are taken over from the full read, so they agree with it directly.
    for (Message& m : QTRY(read_session_messages(engine, path, accepted)))
      out.push_back({m.seq, std::move(m.role), std::move(m.text), std::move(m.ts)});
    return out;
  }
  auto reader = QTRY(open_session_reader(engine, path));
  // Parses in full and not as a summary, since a summary leaves out images and messages with
  // images alone would then lose their numbers.
  LineParser parser = line_kind(engine, false);
  std::vector<ParsedMessage> kept;
  std::string line;
  for (;;) {
    auto got = reader->next(line);
    if (got == LineReader::Got::end) break;
    if (got == LineReader::Got::unreadable) continue;
    std::string_view t = text::trim(line);
    // Must filter lines as parse_lines does; a line accepted by one and refused by the other would
    // shift the numbers after it.
    if (t.empty() || t.find("\"type\"") == std::string_view::npos) continue;
    auto v = parse_line(t);
    if (!v) continue;
    for (ParsedMessage& m : parser(*v))
      if (auto c = clean_message(std::move(m), accepted)) keep_light(kept, std::move(*c));
  }
  return number_texts(std::move(kept));
}

}  // namespace quilm::history::extract
