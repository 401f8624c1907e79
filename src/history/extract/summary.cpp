#include "history/extract/summary.h"

#include <fmt/format.h>

#include "core/text.h"
#include "history/extract/source.h"
#include "history/text.h"

namespace quilm::history {

namespace {

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string str_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::string type_of(const Json& v) { return str_of(member(v, "type")); }

std::optional<std::string> string_time(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}
std::optional<std::string> integer_time(const Json* v) {
  if (v && v->is_number_integer()) return v->dump();
  return std::nullopt;
}

// The "text" strings of an array's parts (only those of type "text" when asked), joined.
std::string join_texts(const Json& parts, bool only_text, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const Json& p : parts) {
    if (only_text && type_of(p) != "text") continue;
    const Json* t = member(p, "text");
    if (!t || !t->is_string()) continue;
    if (!first) out += sep;
    first = false;
    out += t->get_ref<const std::string&>();
  }
  return out;
}

SummaryMessage msg(std::string role, std::string text, std::optional<std::string> ts, bool images = false) {
  return {std::move(role), std::move(text), std::move(ts), images};
}

void push_text(std::vector<SummaryMessage>& out, const std::string& role, std::string& pending,
               const std::optional<std::string>& ts, bool& images) {
  if (!is_blank(pending)) {
    out.push_back(msg(role, std::move(pending), ts, images));
  } else if (images) {
    out.push_back(msg(role, "", ts, true));
  }
  pending.clear();
  images = false;
}

// Image paths named after an application attachment marker: "<image path=\"…\"".
bool names_images(std::string_view rest) {
  std::size_t i = rest.find("<image path=\"");
  return i != std::string_view::npos && rest.find('"', i + 13) != std::string_view::npos;
}

void split_attachments(std::string text, std::string_view marker, std::vector<SummaryMessage>& out,
                       const std::optional<std::string>& ts) {
  bool images = false;
  if (std::size_t m = text.find(marker); m != std::string::npos) {
    images = names_images(std::string_view(text).substr(m + marker.size()));
    text.resize(m);
  }
  if (!is_blank(text) || images) out.push_back(msg("user", std::move(text), ts, images));
}

std::vector<SummaryMessage> claude_entry(const Json& line) {
  std::vector<SummaryMessage> out;
  std::string type = type_of(line);
  auto ts = string_time(member(line, "timestamp"));
  if (type == "system") {
    if (str_of(member(line, "subtype")) == "compact_boundary") out.push_back(msg("__usage__", "", ts));
    return out;
  }
  if (type != "user" && type != "assistant") return out;
  if (const Json* meta = member(line, "isMeta"); meta && meta->is_boolean() && meta->get<bool>()) return out;
  const Json* message = member(line, "message");
  if (!message) return out;
  std::string role = str_of(member(*message, "role"));
  if (role.empty()) role = type;
  const Json* content = member(*message, "content");
  if (content && content->is_array()) {
    std::string pending;
    bool no_images = false;
    for (const Json& b : *content) {
      std::string bt = type_of(b);
      if (bt == "thinking") {
        push_text(out, role, pending, ts, no_images);
        if (const Json* t = member(b, "thinking"); t && t->is_string()) out.push_back(msg("thinking", t->get<std::string>(), ts));
      } else if (bt == "tool_use") {
        push_text(out, role, pending, ts, no_images);
        std::string name = str_of(member(b, "name"));
        out.push_back(msg("tool", name.empty() ? "tool" : name, ts));
      } else if (bt == "tool_result") {
        out.push_back(msg("__tool_result__", "", ts));
      } else if (bt == "image") {
        // Summary mode builds no image data.
      } else if (const Json* t = member(b, "text"); t && t->is_string()) {
        pending += t->get_ref<const std::string&>();
      }
    }
    push_text(out, role, pending, ts, no_images);
    return out;
  }
  std::string text = content_text(content);
  if (!is_blank(text)) out.push_back(msg(role, std::move(text), ts));
  return out;
}

std::vector<SummaryMessage> tool_call(const Json& item, const std::optional<std::string>& ts) {
  std::string name = str_of(member(item, "name"));
  return {msg("tool", name.empty() ? "tool" : name, ts)};
}

std::vector<SummaryMessage> response_item(const Json& line) {
  std::vector<SummaryMessage> out;
  std::optional<std::string> ts = integer_time(member(line, "timestamp"));
  if (!ts) ts = integer_time(member(line, "ts"));
  if (!ts) ts = string_time(member(line, "timestamp"));
  if (!ts) ts = string_time(member(line, "ts"));
  std::string type = type_of(line);
  if (type == "message") {
    std::string role = str_of(member(line, "role"));
    if (role != "user" && role != "assistant") return out;
    const Json* content = member(line, "content");
    if (content && content->is_array()) {
      std::string pending;
      bool images = false;
      for (const Json& p : *content) {
        std::string pt = type_of(p);
        if (pt == "input_text" || pt == "output_text" || pt == "text") {
          pending += str_of(member(p, "text"));
        } else if (pt == "function_call") {
          push_text(out, role, pending, ts, images);
          auto t = tool_call(p, ts);
          out.insert(out.end(), t.begin(), t.end());
        } else if (pt == "function_call_output") {
          push_text(out, role, pending, ts, images);
          if (member(p, "output") || member(p, "result")) out.push_back(msg("__tool_result__", "", ts));
        }
      }
      push_text(out, role, pending, ts, images);
      return out;
    }
    std::string text = content_text(content);
    if (!is_blank(text)) out.push_back(msg(role, std::move(text), ts));
  } else if (type == "function_call") {
    return tool_call(line, ts);
  } else if (type == "function_call_output") {
    if (member(line, "output") || member(line, "result")) out.push_back(msg("__tool_result__", "", ts));
  }
  return out;
}

std::vector<SummaryMessage> codex_line(const Json& line) {
  std::vector<SummaryMessage> out;
  auto ts = string_time(member(line, "timestamp"));
  std::string type = type_of(line);
  const Json* payload = member(line, "payload");
  if (type == "response_item" && payload) {
    std::string pt = type_of(*payload);
    if (pt == "reasoning") {
      const Json* s = member(*payload, "summary");
      std::string text = s && s->is_string() ? s->get<std::string>() : s && s->is_array() ? join_texts(*s, false, "\n") : "";
      if (!is_blank(text)) out.push_back(msg("thinking", std::move(text), ts));
    } else if (pt == "message") {
      std::string role = str_of(member(*payload, "role"));
      if (role != "user" && role != "assistant") return out;
      const Json* content = member(*payload, "content");
      std::string text = content && content->is_array() ? join_texts(*content, false, "") : content_text(content);
      if (!is_blank(text)) out.push_back(msg(role, std::move(text), ts));
    }
  } else if (type == "event_msg" && payload && type_of(*payload) == "token_count") {
    out.push_back(msg("__usage__", "", ts));
  }
  return out;
}

std::vector<SummaryMessage> qoder_line(const Json& line) {
  const Json* side = member(line, "isSidechain");
  if (side && ((side->is_boolean() && side->get<bool>()) || (side->is_string() && *side == "true"))) return {};
  std::string type = type_of(line);
  if (type != "user" && type != "assistant") return {};
  auto ts = string_time(member(line, "timestamp"));
  if (type == "user" && member(line, "toolUseResult")) return {msg("__tool_result__", "", ts)};
  auto out = claude_entry(line);
  if (!out.empty() || type == "user") return out;
  if (const Json* h = member(line, "humanInput")) {
    std::string t(text::trim(str_of(member(*h, "text"))));
    if (!t.empty()) out.push_back(msg("user", std::move(t), ts));
  }
  return out;
}

std::vector<SummaryMessage> pi_line(const Json& line) {
  std::vector<SummaryMessage> out;
  const Json* message = member(line, "message");
  if (type_of(line) != "message" || !message || !message->is_object()) return out;
  auto ts = string_time(member(line, "timestamp"));
  std::string role = str_of(member(*message, "role"));
  const Json* content = member(*message, "content");
  if (role == "user") {
    std::string text = content && content->is_array() ? join_texts(*content, true, "") : content_text(content);
    if (!is_blank(text)) out.push_back(msg("user", std::move(text), ts));
  } else if (role == "assistant") {
    if (content && content->is_array()) {
      std::string pending;
      bool no_images = false;
      for (const Json& p : *content) {
        std::string pt = type_of(p);
        if (pt == "text") {
          pending += str_of(member(p, "text"));
        } else if (pt == "toolCall") {
          push_text(out, "assistant", pending, ts, no_images);
          std::string name = str_of(member(p, "name"));
          out.push_back(msg("tool", name.empty() ? "tool" : name, ts));
        } else if (pt == "thinking") {
          push_text(out, "assistant", pending, ts, no_images);
          if (const Json* t = member(p, "thinking"); t && t->is_string()) out.push_back(msg("thinking", t->get<std::string>(), ts));
        }
      }
      push_text(out, "assistant", pending, ts, no_images);
    } else {
      std::string text = content_text(content);
      if (!is_blank(text)) out.push_back(msg("assistant", std::move(text), ts));
    }
  } else if (role == "toolResult") {
    out.push_back(msg("__tool_result__", "", ts));
  }
  return out;
}

std::vector<SummaryMessage> kimi_line(const Json& line) {
  std::vector<SummaryMessage> out;
  auto ts = integer_time(member(line, "time"));
  std::string type = type_of(line);
  if (type == "turn.prompt") {
    split_attachments(content_text(member(line, "input")), "\n\n<!-- quilm:kimi-image-attachments -->\n", out, ts);
  } else if (type == "context.append_loop_event") {
    const Json* ev = member(line, "event");
    if (!ev || type_of(*ev) != "content.part") return out;
    const Json* part = member(*ev, "part");
    if (!part) return out;
    std::string pt = type_of(*part);
    if (pt == "text") {
      std::string t = str_of(member(*part, "text"));
      if (!is_blank(t)) out.push_back(msg("assistant", std::move(t), ts));
    } else if (pt == "tool_call") {
      out.push_back(msg("tool", "tool", ts));
    }
  }
  return out;
}

std::vector<SummaryMessage> grok_line(const Json& line) {
  std::vector<SummaryMessage> out;
  std::optional<std::string> ts;
  for (const char* k : {"timestamp", "created_at", "createdAt"})
    if (!ts) ts = string_time(member(line, k));
  std::string type = type_of(line);
  if (type == "user") {
    if (member(line, "synthetic_reason")) return out;
    std::string t = content_text(member(line, "content"));
    if (!is_blank(t)) out.push_back(msg("user", std::move(t), ts));
  } else if (type == "reasoning") {
    const Json* s = member(line, "summary");
    std::string t = s && s->is_string() ? s->get<std::string>() : s && s->is_array() ? join_texts(*s, false, "\n") : "";
    if (!is_blank(t)) out.push_back(msg("thinking", std::move(t), ts));
  } else if (type == "assistant") {
    std::string t = content_text(member(line, "content"));
    if (!is_blank(t)) out.push_back(msg("assistant", std::move(t), ts));
    if (const Json* calls = member(line, "tool_calls"); calls && calls->is_array())
      for (std::size_t i = 0; i < calls->size(); ++i) out.push_back(msg("tool", "tool", ts));
  }
  return out;
}

std::vector<SummaryMessage> minimax_line(const Json& line) {
  std::vector<SummaryMessage> out;
  const Json* message = member(line, "message");
  if (!message || !message->is_object()) return out;
  auto ts = integer_time(member(*message, "timestamp"));
  std::string role = str_of(member(*message, "role"));
  const Json* content = member(*message, "content");
  auto joined = [&] { return content && content->is_array() ? join_texts(*content, true, "") : content_text(content); };
  if (role == "user") {
    split_attachments(joined(), "\n\n<!-- quilm:minimax-image-attachments -->\n", out, ts);
  } else if (role == "assistant") {
    std::string pending;
    bool no_images = false;
    if (content && content->is_array()) {
      for (const Json& p : *content) {
        std::string pt = type_of(p);
        if (pt == "text") {
          pending += str_of(member(p, "text"));
        } else if (pt == "thinking") {
          push_text(out, "assistant", pending, ts, no_images);
          if (const Json* t = member(p, "thinking"); t && t->is_string()) out.push_back(msg("thinking", t->get<std::string>(), ts));
        } else if (pt == "toolCall") {
          push_text(out, "assistant", pending, ts, no_images);
          out.push_back(msg("tool", "tool", ts));
        }
      }
    }
    push_text(out, "assistant", pending, ts, no_images);
  } else if (role == "toolResult") {
    out.push_back(msg("__tool_result__", "", ts));
  }
  return out;
}

std::vector<SummaryMessage> dsh_line(const Json& line) {
  std::vector<SummaryMessage> out;
  auto ts = integer_time(member(line, "time"));
  std::string type = type_of(line);
  const Json* data = member(line, "data");
  if (!data) return out;
  if (type == "user/message") {
    std::string t = content_text(member(*data, "content"));
    std::string_view tt = text::trim(t);
    if (tt.empty() || tt.starts_with("<system-reminder>") || tt.starts_with("Current runtime context")) return out;
    out.push_back(msg("user", std::move(t), ts));
  } else if (type == "assistant/message") {
    const Json* m = member(*data, "message");
    const Json* content = m ? member(*m, "content") : nullptr;
    std::string t = content && content->is_array() ? join_texts(*content, true, "") : content_text(content);
    if (!is_blank(t)) out.push_back(msg("assistant", std::move(t), ts));
  }
  return out;
}

// Removes every "<file …</file>" element (through the next ">" when unclosed, to the end when even
// that is missing).
std::string remove_file_elements(std::string_view t) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t a = t.find("<file ", i);
    if (a == std::string_view::npos) break;
    out.append(t.substr(i, a - i));
    std::size_t close = t.find("</file>", a);
    if (close != std::string_view::npos) {
      i = close + 7;
      continue;
    }
    std::size_t gt = t.find('>', a);
    i = gt == std::string_view::npos ? t.size() : gt + 1;
  }
  if (i < t.size()) out.append(t.substr(i));
  return out;
}

std::string remove_image_placeholders(std::string_view t) {
  static constexpr std::string_view kOpen = "[Image #";
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t a = t.find(kOpen, i);
    if (a == std::string_view::npos) break;
    std::size_t d = a + kOpen.size(), e = d;
    while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
    std::size_t close = e > d ? t.find(']', e) : std::string_view::npos;
    bool remove = false;
    if (close != std::string_view::npos) {
      std::string_view rest = t.substr(e, close - e);
      bool plain = true;
      for (char c : rest) plain = plain && (c == ' ' || c == ',' || c == 'x' || (c >= '0' && c <= '9'));
      remove = plain || (rest.starts_with(": ") && rest.size() > 2);
    }
    if (remove) {
      out.append(t.substr(i, a - i));
      i = close + 1;
    } else {
      out.append(t.substr(i, d - i));
      i = d;
    }
  }
  out.append(t.substr(i));
  return out;
}

}  // namespace

std::string title_text(std::string_view text) {
  std::string t = remove_image_placeholders(remove_file_elements(text));
  std::string s = strip_injected_instructions(t);
  if (starts_with_ide_context(s)) return {};
  return s;
}

void summary_push(SummaryAccumulator& a, const SummaryMessage& m) {
  if (m.role == "__usage__") return;
  if (is_blank(m.text) && !m.has_images) return;
  if (!a.counted_any) a.first_ts = m.ts;
  a.counted_any = true;
  ++a.count;
  a.last_ts = m.ts;
  if (m.role == "user") {
    if (!a.title_candidate) {
      std::string t = title_text(m.text);
      if (!t.empty()) a.title_candidate = truncate_chars(t, 80);
    }
    if (!a.first_user_text) a.first_user_text = m.text;
  } else if (m.role == "assistant") {
    a.last_assistant_text = m.text;
  }
}

SessionSummary summary_finish(const SummaryAccumulator& a) {
  SessionSummary s;
  if (a.title_candidate)
    s.title = *a.title_candidate;
  else if (a.first_user_text)
    s.title = truncate_chars(*a.first_user_text, 80);
  if (a.last_assistant_text) s.preview = truncate_chars(*a.last_assistant_text, 120);
  if (a.first_ts) s.first_ms = parse_timestamp_ms(*a.first_ts);
  if (a.last_ts) s.last_ms = parse_timestamp_ms(*a.last_ts);
  s.message_count = a.count;
  return s;
}

namespace extract {

std::vector<SummaryMessage> SummaryLineParser::claude_line(const Json& line) {
  const Json* message = member(line, "message");
  if (type_of(line) != "user" || !message) return claude_entry(line);
  const Json* content = member(*message, "content");
  std::string text = content && content->is_array() ? join_texts(*content, true, "") : content_text(content);
  std::string_view t = text::trim(text);
  if (t.starts_with("<local-command-caveat>")) {
    local_command_ = true;
    return {};
  }
  static constexpr std::string_view kOut = "<local-command-stdout>", kOutEnd = "</local-command-stdout>";
  if (t.starts_with(kOut) && t.ends_with(kOutEnd) && t.size() >= kOut.size() + kOutEnd.size() &&
      t.substr(kOut.size(), t.size() - kOut.size() - kOutEnd.size()).find(kOutEnd) == std::string_view::npos)
    return {};
  if (local_command_ && !t.empty()) {
    if (slash_command_text(t)) {
      std::string rest(t);
      for (std::string_view tag : {"command-message", "command-name", "command-args"}) {
        std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
        std::size_t a = rest.find(open);
        if (a == std::string::npos) continue;
        std::size_t b = rest.find(close, a);
        if (b == std::string::npos) continue;
        rest.erase(a, b + close.size() - a);
      }
      if (is_blank(rest)) return {};
    }
    const Json* meta = member(line, "isMeta");
    if (meta && meta->is_boolean() && meta->get<bool>()) return {};
    local_command_ = false;
  }
  return claude_entry(line);
}

std::vector<SummaryMessage> SummaryLineParser::parse(const Json& line) {
  if (engine_ == "claude") return claude_line(line);
  if (engine_ == "codebuddy") return response_item(line);
  if (engine_ == "dsh") return dsh_line(line);
  if (engine_ == "kimi") return kimi_line(line);
  if (engine_ == "grok") return grok_line(line);
  if (engine_ == "codex") return codex_line(line);
  if (engine_ == "pi" || engine_ == "omp") return pi_line(line);
  if (engine_ == "qoder" || engine_ == "qoder-cn") return qoder_line(line);
  if (engine_ == "minimax") return minimax_line(line);
  return {};
}

bool summary_supported(std::string_view engine) {
  for (std::string_view e : {"claude", "codebuddy", "dsh", "kimi", "grok", "codex", "pi", "omp", "qoder", "qoder-cn",
                             "minimax"})
    if (e == engine) return true;
  return false;
}

bool clean_summary_message(SummaryMessage& m, const std::set<std::string>& accepted) {
  if (m.role == "assistant") {
    if (!accepted.empty() && m.text.find(kFrameOpen) != std::string::npos) {
      m.text = strip_accepted_frames(m.text, accepted);
      if (is_blank(m.text) && !m.has_images) return false;
    }
    return true;
  }
  if (m.role == "user") {
    std::string t = strip_injected_instructions(cut_at_tail_marker(m.text));
    if (starts_with_ide_context(t)) return false;
    if (t.empty() && !m.has_images) return false;
    m.text = std::move(t);
  }
  return true;
}

Result<SessionSummary> summarize_session_file(std::string_view engine, const std::string& path,
                                              const std::set<std::string>& accepted) {
  if (!summary_supported(engine))
    return fail(fmt::format("summaries of {} sessions are not available in this build", engine));
  auto src = QTRY(ByteSource::open(path, is_compressed_engine(engine)));
  LineReader lines(std::move(src));
  SummaryLineParser parser{std::string(engine)};
  SummaryAccumulator acc;
  std::string line;
  for (;;) {
    auto got = lines.next(line);
    if (got == LineReader::Got::end) break;
    if (got == LineReader::Got::unreadable) continue;
    std::string_view t = text::trim(line);
    if (t.empty() || t.find("\"type\"") == std::string_view::npos) continue;
    auto v = json::parse(t);
    if (!v) continue;
    for (SummaryMessage& m : parser.parse(*v))
      if (clean_summary_message(m, accepted)) summary_push(acc, m);
  }
  return summary_finish(acc);
}

}  // namespace extract
}  // namespace quilm::history
