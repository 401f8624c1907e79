// The summary of a line-based transcript read straight from simdjson's parsed form of each line.
//
// Building a JSON value per line and running the transcript parsers over it costs several times the
// parse itself, while a summary needs only the role, text and time of each message. The readers here
// follow the transcript parsers in summary mode branch by branch, reading the same members:
// - a member is looked up as the general reader keeps it: the last one of a repeated name;
// - a line that the depth-limited parser refuses (an integer beyond 64 bits, invalid UTF-8, deep
//   nesting, anything not JSON) goes the general way, so its value is exactly what `parse_line`
//   gives; so does a line whose integer time reads 0 where the text may hold a -0 (which the
//   general reader makes a double);
// - a line is passed over unparsed only where no message can come from it: its top-level "type"
//   (or for minimax the "message" member) can only have the value a reader wants when the value's
//   text appears in the line as it is, because without "\u" escapes a string's text is its bytes
//   but for escapes of characters that those values do not hold.

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <concepts>
#include <cstring>
#include <filesystem>
#include <span>

#include "core/json.h"
#include "core/json_fast.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "engine/adapters/pi_family.h"
#include "history/extract/line_json.h"
#include "history/extract/line_skim.h"
#include "history/extract/messages.h"
#include "history/extract/summary.h"
#include "history/text.h"

namespace quilm::history::extract {

namespace {

namespace dom = simdjson::dom;
namespace stdfs = std::filesystem;
using El = dom::element;
using OptEl = std::optional<El>;
using dom::element_type;

// The elements the readers read: simdjson's, or the skimming parser's of a plain line.
template <class E>
concept Element = std::same_as<E, dom::element> || std::same_as<E, skim::Element>;

// `a == b` for the short names and values compared here, without a call per comparison.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || (!a.empty() && a[0] != b[0])) return false;
  const std::size_t head = std::min<std::size_t>(a.size(), 16);
  for (std::size_t i = 0; i < head; ++i)
    if (a[i] != b[i]) return false;
  return a.size() == head || a.substr(head) == b.substr(head);
}

// Whether `text` starts with `prefix`, as `same` compares.
[[gnu::always_inline]] inline bool opens_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same(text.substr(0, prefix.size()), prefix);
}

// Copies of the container views (a range over `value_unsafe()` of a temporary result would dangle).
template <Element E>
auto object_of(E v) {
  return v.get_object().value_unsafe();
}
template <Element E>
auto array_of(E v) {
  return v.get_array().value_unsafe();
}

template <Element E>
std::optional<E> at(E v, std::string_view key) {
  if (v.type() != element_type::OBJECT) return std::nullopt;
  std::optional<E> found;
  for (auto kv : object_of(v))
    if (same(kv.key, key)) found = kv.value;
  return found;
}
template <Element E>
std::optional<E> at(const std::optional<E>& v, std::string_view key) {
  return v ? at(*v, key) : std::nullopt;
}

// The members of the given names in one pass (the last of a repeated name).
template <Element E, std::size_t N>
std::array<std::optional<E>, N> members(E v, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<E>, N> out{};
  if (v.type() != element_type::OBJECT) return out;
  for (auto kv : object_of(v))
    for (std::size_t i = 0; i < N; ++i)
      if (same(kv.key, keys[i])) out[i] = kv.value;
  return out;
}

template <Element E>
std::optional<std::string_view> str(const std::optional<E>& v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return v->get_string().value_unsafe();
}
template <Element E>
std::optional<std::string_view> str_at(const std::optional<E>& v, std::string_view key) {
  return str(at(v, key));
}
template <Element E>
std::optional<std::string_view> str_at(E v, std::string_view key) {
  return str(at(v, key));
}

template <Element E>
std::string_view type_of(E v) {
  return str_at(v, "type").value_or(std::string_view());
}
template <Element E>
std::string_view type_of(const std::optional<E>& v) {
  return v ? type_of(*v) : std::string_view();
}

template <Element E>
bool is_array(const std::optional<E>& v) {
  return v && v->type() == element_type::ARRAY;
}
template <Element E>
bool is_object(const std::optional<E>& v) {
  return v && v->type() == element_type::OBJECT;
}
template <Element E>
bool is_true(const std::optional<E>& v) {
  return v && v->type() == element_type::BOOL && v->get_bool().value_unsafe();
}

template <Element E>
auto array_of(const std::optional<E>& v) {
  return array_of(*v);
}

std::string_view name_or_tool(const std::optional<std::string_view>& name) {
  return name && !name->empty() ? *name : std::string_view("tool");
}

// Text built from pieces without a copy while there is only one piece.
class Joined {
 public:
  explicit Joined(std::string& buf) : buf_(buf) { buf_.clear(); }
  void add(std::string_view piece) {
    if (pieces_ == 0) {
      first_ = piece;
    } else {
      if (pieces_ == 1) buf_.assign(first_);
      buf_.append(piece);
    }
    ++pieces_;
  }
  std::string_view view() const { return pieces_ <= 1 ? first_ : std::string_view(buf_); }
  bool empty() const { return pieces_ == 0; }
  void clear() {
    buf_.clear();
    first_ = {};
    pieces_ = 0;
  }

 private:
  std::string& buf_;
  std::string_view first_;
  std::size_t pieces_ = 0;
};

// `join_part_texts`.
template <Element E>
std::string_view join_part_texts(const std::optional<E>& parts, bool only_text, std::string_view sep,
                                 std::string& buf) {
  Joined out(buf);
  if (!is_array(parts)) return {};
  for (E p : array_of(parts)) {
    if (only_text && type_of(p) != "text") continue;
    auto t = str_at(p, "text");
    if (!t) continue;
    if (!out.empty() && !sep.empty()) out.add(sep);
    out.add(*t);
  }
  return out.view();
}

template <Element E>
std::string_view join_text_parts(const std::optional<E>& v, std::string& buf) {
  return is_array(v) ? join_part_texts(v, true, "", buf) : std::string_view();
}

// `content_text`.
template <Element E>
std::string_view content_text(const std::optional<E>& value, std::string& buf) {
  if (!value) return {};
  const E v = *value;
  if (v.type() == element_type::STRING) return v.get_string().value_unsafe();
  Joined out(buf);
  if (v.type() == element_type::ARRAY) {
    for (E e : array_of(v)) {
      if (e.type() == element_type::STRING) {
        out.add(e.get_string().value_unsafe());
        continue;
      }
      if (e.type() != element_type::OBJECT) continue;
      const auto [type, text] = members(e, std::array<std::string_view, 2>{"type", "text"});
      const bool texty = !type || str(type) == std::optional<std::string_view>("text");
      if (!texty) continue;
      if (auto s = str(text)) out.add(*s);
    }
    return out.view();
  }
  if (v.type() == element_type::OBJECT) {
    const auto [parts, text] = members(v, std::array<std::string_view, 2>{"parts", "text"});
    if (is_array(parts)) {
      for (E p : array_of(parts)) {
        if (p.type() == element_type::STRING)
          out.add(p.get_string().value_unsafe());
        else if (p.type() == element_type::OBJECT)
          if (auto s = str_at(p, "text")) out.add(*s);
      }
      return out.view();
    }
    if (auto s = str(text)) return *s;
  }
  return {};
}

// The "summary" of a reasoning item.
template <Element E>
std::string_view summary_text(const std::optional<E>& s, std::string& buf) {
  if (!s) return {};
  if (s->type() == element_type::STRING) return s->get_string().value_unsafe();
  if (s->type() == element_type::ARRAY) return join_part_texts(s, false, "\n", buf);
  return {};
}

bool lacks_all(std::string_view line, std::initializer_list<std::string_view> wanted) {
  for (std::string_view w : wanted)
    if (line.find(w) != std::string_view::npos) return false;
  return line.find("\\u") == std::string_view::npos;
}

enum class Kind { claude, qoder, codebuddy, codex, pi, kimi, grok, minimax, dsh, none };

Kind kind_of(std::string_view engine) {
  if (engine == "claude") return Kind::claude;
  if (engine == "qoder" || engine == "qoder-cn") return Kind::qoder;
  if (engine == "codebuddy") return Kind::codebuddy;
  if (engine == "codex") return Kind::codex;
  if (engine == "pi" || engine == "omp") return Kind::pi;
  if (engine == "kimi") return Kind::kimi;
  if (engine == "grok") return Kind::grok;
  if (engine == "minimax") return Kind::minimax;
  if (engine == "dsh") return Kind::dsh;
  return Kind::none;
}

// The quoted values whose presence in a line lets a message come from it (see the top of the
// file); empty where the kind has none of that form.
std::span<const std::string_view> wanted_values(Kind kind) {
  static constexpr std::string_view claude[] = {"\"user\"", "\"assistant\""};
  static constexpr std::string_view codebuddy[] = {"\"message\"", "\"function_call\""};
  static constexpr std::string_view codex[] = {"\"response_item\""};
  static constexpr std::string_view message[] = {"\"message\""};
  static constexpr std::string_view kimi[] = {"\"turn.prompt\"", "\"context.append_loop_event\""};
  static constexpr std::string_view grok[] = {"\"user\"", "\"assistant\"", "\"reasoning\""};
  switch (kind) {
    case Kind::claude:
    case Kind::qoder:
      return claude;
    case Kind::codebuddy:
      return codebuddy;
    case Kind::codex:
      return codex;
    case Kind::pi:
    case Kind::minimax:
      return message;
    case Kind::kimi:
      return kimi;
    case Kind::grok:
      return grok;
    case Kind::dsh:
    case Kind::none:
      return {};
  }
  return {};
}

// What one pass over a line finds: whether it holds a "type" key and any of the wanted values.
// Each of those texts starts with a quote, so each of their places starts at one of the line's
// quotes, and a pass from quote to quote finds what a search for each of them would.
struct Found {
  bool type = false;
  bool wanted = false;
};

// Whether one of the wanted values starts at the quote `p` (of a text that ends at `end`).
[[gnu::always_inline]] inline bool wanted_at(const char* p, const char* end,
                                             std::span<const std::string_view> wanted) {
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  // (The second byte tells most places apart before a comparison.)
  const char second = rest.size() > 1 ? rest[1] : '\0';
  for (std::string_view w : wanted)
    if (second == w[1] && opens_with(rest, w)) return true;
  return false;
}

// The quotes from the front until the "type" key, then (where no wanted value came before it) the
// quotes after it from the back: every quote is looked at once at most, and a line whose type
// value stands at either end is read only there.
Found scan(std::string_view line, std::span<const std::string_view> wanted) {
  constexpr std::string_view kType = "\"type\"";
  Found f;
  const char* const end = line.data() + line.size();
  for (const char* p = line.data(); p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!p) break;
    if (!f.wanted) f.wanted = wanted_at(p, end, wanted);
    if (p + 1 < end && p[1] == 't' &&
        opens_with(std::string_view(p, static_cast<std::size_t>(end - p)), kType)) {
      f.type = true;
      for (const char* q = end; !f.wanted && !wanted.empty() && q > p + 1;) {
        q = static_cast<const char*>(::memrchr(p + 1, '"', static_cast<std::size_t>(q - (p + 1))));
        if (!q) break;
        f.wanted = wanted_at(q, end, wanted);
      }
      break;
    }
  }
  return f;
}

// Whether no message can come from the line (see the top of the file), for a line that holds a
// "type" key; `found` is what `scan` found in it.
bool passed_over(Kind kind, std::string_view line, const Found& found) {
  switch (kind) {
    case Kind::dsh:
      // "/" may also be written "\/".
      return lacks_all(line, {"message\""});
    case Kind::none:
      return true;
    default:
      return !found.wanted && line.find("\\u") == std::string_view::npos;
  }
}

bool blank(std::string_view s) { return quick_trim(s).empty(); }

// The thread's parser (with the general reader's depth limit): what it accepts, the general reader
// accepts with the same value.
std::optional<El> parse_dom(std::string_view text, bool padded) {
  El root;
  if (!json::parse_root(text, padded, root)) return std::nullopt;
  return root;
}

static_assert(SummaryFeed::kLinePadding >= json::kFastPadding && kJsonBytesPadding >= json::kFastPadding);

}  // namespace

// The readers of one line each, in summary mode; they give their messages to `emit`.
template <class E>
class SummaryFeed::Reader {
  using El = E;
  using OptEl = std::optional<E>;

 public:
  explicit Reader(SummaryFeed& feed) : f_(feed) {}

  // False when the line must be read the general way (nothing was given then).
  bool line(El root, std::string_view text) {
    zero_ = false;
    switch (static_cast<Kind>(f_.kind_)) {
      case Kind::claude:
        claude(root, true);
        return true;
      case Kind::qoder:
        qoder(root);
        return true;
      case Kind::codebuddy:
        return response_item(root, text);
      case Kind::codex:
        codex(root);
        return true;
      case Kind::pi:
        pi(root);
        return true;
      case Kind::kimi:
        return kimi(root, text);
      case Kind::grok:
        grok(root);
        return true;
      case Kind::minimax:
        return minimax(root, text);
      case Kind::dsh:
        return dsh(root, text);
      case Kind::none:
        return true;
    }
    return true;
  }

 private:
  void emit(std::string_view role, std::string_view text, bool images = false) {
    ++produced_;
    f_.add(role, text, ts_, images);
  }
  // A flush that keeps a blank text for what follows (the parsers' `flush_plain`).
  void flush(std::string& pending, std::string_view role) {
    if (blank(pending)) return;
    emit(role, pending);
    pending.clear();
  }
  void flush(Joined& pending, std::string_view role) {
    if (blank(pending.view())) return;
    emit(role, pending.view());
    pending.clear();
  }

  std::optional<std::string_view> str_time(const OptEl& v) { return str(v); }
  // Integers are written in decimal; a 0 may be a -0 that the general reader keeps as a double.
  std::optional<std::string_view> int_time(const OptEl& v, std::string& buf) {
    if (!v) return std::nullopt;
    char digits[24];
    std::to_chars_result r{};
    if (v->type() == element_type::INT64) {
      const std::int64_t i = v->get_int64().value_unsafe();
      zero_ = zero_ || i == 0;
      r = std::to_chars(digits, digits + sizeof digits, i);
    } else if (v->type() == element_type::UINT64) {
      r = std::to_chars(digits, digits + sizeof digits, v->get_uint64().value_unsafe());
    } else {
      return std::nullopt;
    }
    buf.assign(digits, r.ptr);
    return std::string_view(buf);
  }
  bool zero_unsafe(std::string_view text) const { return zero_ && json::may_hold_negative_zero(text); }

  // `parse_claude_entry` in summary mode; `local` runs the local-command state first.
  void claude(El line, bool local) {
    const auto [type_v, ts_v, meta_v, message] =
        members(line, std::array<std::string_view, 4>{"type", "timestamp", "isMeta", "message"});
    const std::string_view type = str(type_v).value_or(std::string_view());
    if (local && type == "user" && message) {
      const OptEl content = at(message, "content");
      const std::string_view text = is_array(content) ? join_part_texts(content, true, "", f_.scratch_)
                                                      : content_text(content, f_.scratch_);
      if (local_command_step(quick_trim(text), is_true(meta_v), f_.local_command_)) return;
    }
    ts_ = str_time(ts_v);
    if (type != "user" && type != "assistant") return;  // a "system" line gives usage only
    if (is_true(meta_v)) return;
    if (!message) return;
    const auto [role_v, content] = members(*message, std::array<std::string_view, 2>{"role", "content"});
    const std::string_view role = str(role_v).value_or(type);
    if (is_array(content)) {
      // (A block's text is read where it lies until a second one joins it.)
      Joined pending(f_.pending_);
      for (El b : array_of(content)) {
        const auto [bt_v, text_v, thinking_v, name_v] =
            members(b, std::array<std::string_view, 4>{"type", "text", "thinking", "name"});
        const std::string_view bt = str(bt_v).value_or(std::string_view());
        if (bt == "thinking") {
          flush(pending, role);
          if (auto t = str(thinking_v)) emit("thinking", *t);
        } else if (bt == "tool_use") {
          flush(pending, role);
          emit("tool", name_or_tool(str(name_v)));
        } else if (bt == "tool_result") {
          ++produced_;  // a result: nothing for the summary
        } else if (bt == "image") {
          continue;
        } else if (auto t = str(text_v)) {
          pending.add(*t);
        }
      }
      if (!blank(pending.view())) emit(role, pending.view());
      return;
    }
    const std::string_view t = content_text(content, f_.scratch_);
    if (!blank(t)) emit(role, t);
  }

  void qoder(El line) {
    const auto [side, type_v, ts_v, result, human] = members(
        line,
        std::array<std::string_view, 5>{"isSidechain", "type", "timestamp", "toolUseResult", "humanInput"});
    if (side && (is_true(side) || str(side) == std::optional<std::string_view>("true"))) return;
    const std::string_view type = str(type_v).value_or(std::string_view());
    if (type != "user" && type != "assistant") return;
    if (type == "user" && result) return;  // tool results only
    produced_ = 0;
    claude(line, false);
    if (produced_ > 0 || type == "user") return;
    ts_ = str_time(ts_v);
    if (auto h = str_at(human, "text")) {
      std::string_view t = quick_trim(*h);
      if (!t.empty()) emit("user", t);
    }
  }

  bool response_item(El line, std::string_view text) {
    const auto [ts_v, ts2_v, type_v, role_v, content, name_v] =
        members(line, std::array<std::string_view, 6>{"timestamp", "ts", "type", "role", "content", "name"});
    ts_ = int_time(ts_v, f_.ts_);
    if (!ts_) ts_ = int_time(ts2_v, f_.ts_);
    if (!ts_) ts_ = str_time(ts_v);
    if (!ts_) ts_ = str_time(ts2_v);
    if (zero_unsafe(text)) return false;
    const std::string_view type = str(type_v).value_or(std::string_view());
    if (type == "message") {
      const auto role = str(role_v);
      if (!role || (*role != "user" && *role != "assistant")) return true;
      if (is_array(content)) {
        std::string& pending = f_.pending_;
        pending.clear();
        auto flush_all = [&] {
          if (!blank(pending)) emit(*role, pending);
          pending.clear();
        };
        for (El p : array_of(content)) {
          const auto [pt_v, text_v, pname_v] =
              members(p, std::array<std::string_view, 3>{"type", "text", "name"});
          const std::string_view pt = str(pt_v).value_or(std::string_view());
          if (pt == "input_text" || pt == "output_text" || pt == "text") {
            if (auto t = str(text_v)) pending += *t;
          } else if (pt == "function_call") {
            flush_all();
            emit("tool", name_or_tool(str(pname_v)));
          } else if (pt == "function_call_output") {
            flush_all();
          }
        }
        flush_all();
        return true;
      }
      const std::string_view t = content_text(content, f_.scratch_);
      if (!blank(t)) emit(*role, t);
    } else if (type == "function_call") {
      emit("tool", name_or_tool(str(name_v)));
    }
    return true;
  }

  void codex(El line) {
    const auto [ts_v, type_v, payload] =
        members(line, std::array<std::string_view, 3>{"timestamp", "type", "payload"});
    ts_ = str_time(ts_v);
    if (str(type_v) != std::optional<std::string_view>("response_item") || !payload) return;
    const auto [pt_v, summary_v, role_v, content] =
        members(*payload, std::array<std::string_view, 4>{"type", "summary", "role", "content"});
    const std::string_view pt = str(pt_v).value_or(std::string_view());
    if (pt == "reasoning") {
      const std::string_view t = summary_text(summary_v, f_.scratch_);
      if (!blank(t)) emit("thinking", t);
    } else if (pt == "message") {
      const auto role = str(role_v);
      if (!role || (*role != "user" && *role != "assistant")) return;
      const std::string_view t = is_array(content) ? join_part_texts(content, false, "", f_.scratch_)
                                                   : content_text(content, f_.scratch_);
      if (!blank(t)) emit(*role, t);
    }
  }

  void pi(El line) {
    const auto [type_v, message, ts_v] =
        members(line, std::array<std::string_view, 3>{"type", "message", "timestamp"});
    if (str(type_v) != std::optional<std::string_view>("message") || !is_object(message)) return;
    ts_ = str_time(ts_v);
    const auto [role_v, content] = members(*message, std::array<std::string_view, 2>{"role", "content"});
    const std::string_view role = str(role_v).value_or(std::string_view());
    if (role == "user") {
      const std::string_view t = is_array(content) ? join_part_texts(content, true, "", f_.scratch_)
                                                   : content_text(content, f_.scratch_);
      if (!blank(t)) emit("user", t);
    } else if (role == "assistant") {
      if (is_array(content)) {
        std::string& pending = f_.pending_;
        pending.clear();
        for (El p : array_of(content)) {
          const auto [pt_v, text_v, thinking_v, name_v, intent_v] =
              members(p, std::array<std::string_view, 5>{"type", "text", "thinking", "name", "intent"});
          const std::string_view pt = str(pt_v).value_or(std::string_view());
          if (pt == "text") {
            if (auto t = str(text_v)) pending += *t;
          } else if (pt == "toolCall") {
            flush(pending, "assistant");
            const auto intent = str(intent_v);
            emit("tool", engine::pi_family::join_with_middle_dot(
                             name_or_tool(str(name_v)),
                             intent ? std::optional<std::string>(std::string(*intent)) : std::nullopt));
          } else if (pt == "thinking") {
            flush(pending, "assistant");
            if (auto t = str(thinking_v)) emit("thinking", *t);
          }
        }
        flush(pending, "assistant");
      } else {
        const std::string_view t = content_text(content, f_.scratch_);
        if (!blank(t)) emit("assistant", t);
      }
    }
  }

  // A prompt with an attachment marker: the text before it, and whether image paths follow it.
  void prompt(std::string_view text, std::string_view marker) {
    bool images = false;
    if (std::size_t m = text.find(marker); m != std::string_view::npos) {
      images = !image_paths(text.substr(m + marker.size())).empty();
      text = text.substr(0, m);
    }
    if (!blank(text) || images) emit("user", text, images);
  }

  bool kimi(El line, std::string_view text) {
    const auto [time_v, type_v, input_v, event] =
        members(line, std::array<std::string_view, 4>{"time", "type", "input", "event"});
    ts_ = int_time(time_v, f_.ts_);
    if (zero_unsafe(text)) return false;
    const std::string_view type = str(type_v).value_or(std::string_view());
    if (type == "turn.prompt") {
      prompt(content_text(input_v, f_.scratch_), "\n\n<!-- quilm:kimi-image-attachments -->\n");
    } else if (type == "context.append_loop_event") {
      if (!event || type_of(event) != "content.part") return true;
      const OptEl part = at(event, "part");
      if (!part) return true;
      const auto [pt_v, text_v, name_v, tool_name_v] =
          members(*part, std::array<std::string_view, 4>{"type", "text", "name", "tool_name"});
      const std::string_view pt = str(pt_v).value_or(std::string_view());
      if (pt == "text") {
        if (auto t = str(text_v); t && !blank(*t)) emit("assistant", *t);
      } else if (pt == "tool_call") {
        auto name = str(name_v);
        if (!name) name = str(tool_name_v);
        emit("tool", name_or_tool(name));
      }
    }
    return true;
  }

  void grok(El line) {
    const auto [t1, t2, t3, type_v, synthetic, content, summary_v, calls] = members(
        line, std::array<std::string_view, 8>{"timestamp", "created_at", "createdAt", "type",
                                              "synthetic_reason", "content", "summary", "tool_calls"});
    ts_ = str_time(t1);
    if (!ts_) ts_ = str_time(t2);
    if (!ts_) ts_ = str_time(t3);
    const std::string_view type = str(type_v).value_or(std::string_view());
    if (type == "user") {
      if (synthetic) return;
      const std::string_view t = content_text(content, f_.scratch_);
      if (!blank(t)) emit("user", t);
    } else if (type == "reasoning") {
      const std::string_view t = summary_text(summary_v, f_.scratch_);
      if (!blank(t)) emit("thinking", t);
    } else if (type == "assistant") {
      const std::string_view t = content_text(content, f_.scratch_);
      if (!blank(t)) emit("assistant", t);
      if (is_array(calls))
        for (El c : array_of(calls)) {
          auto name = str_at(at(c, "function"), "name");
          if (!name) name = str_at(c, "name");
          emit("tool", name_or_tool(name));
        }
    }
  }

  bool minimax(El line, std::string_view text) {
    const OptEl message = at(line, "message");
    if (!is_object(message)) return true;
    const auto [time_v, role_v, content] =
        members(*message, std::array<std::string_view, 3>{"timestamp", "role", "content"});
    ts_ = int_time(time_v, f_.ts_);
    if (zero_unsafe(text)) return false;
    const std::string_view role = str(role_v).value_or(std::string_view());
    if (role == "user") {
      prompt(content ? join_text_parts(content, f_.scratch_) : std::string_view(),
             "\n\n<!-- quilm:minimax-image-attachments -->\n");
    } else if (role == "assistant") {
      std::string& pending = f_.pending_;
      pending.clear();
      if (is_array(content)) {
        for (El p : array_of(content)) {
          const auto [pt_v, text_v, thinking_v, name_v] =
              members(p, std::array<std::string_view, 4>{"type", "text", "thinking", "name"});
          const std::string_view pt = str(pt_v).value_or(std::string_view());
          if (pt == "text") {
            if (auto t = str(text_v)) pending += *t;
          } else if (pt == "thinking") {
            flush(pending, "assistant");
            if (auto t = str(thinking_v)) emit("thinking", *t);
          } else if (pt == "toolCall") {
            flush(pending, "assistant");
            emit("tool", name_or_tool(str(name_v)));
          }
        }
      }
      flush(pending, "assistant");
    }
    return true;
  }

  bool dsh(El line, std::string_view text) {
    const auto [time_v, type_v, data] =
        members(line, std::array<std::string_view, 3>{"time", "type", "data"});
    ts_ = int_time(time_v, f_.ts_);
    if (zero_unsafe(text)) return false;
    const std::string_view type = str(type_v).value_or(std::string_view());
    if (type == "user/message") {
      const std::string_view t = content_text(at(data, "content"), f_.scratch_);
      const std::string_view tt = quick_trim(t);
      if (tt.empty() || tt.starts_with("<system-reminder>") || tt.starts_with("Current runtime context"))
        return true;
      emit("user", t);
    } else if (type == "assistant/message") {
      const OptEl content = at(at(data, "message"), "content");
      const std::string_view t = is_array(content) ? join_part_texts(content, true, "", f_.scratch_)
                                                   : content_text(content, f_.scratch_);
      if (!blank(t)) emit("assistant", t);
    }
    return true;
  }

  SummaryFeed& f_;
  std::optional<std::string_view> ts_;
  bool zero_ = false;
  std::size_t produced_ = 0;
};

SummaryFeed::SummaryFeed(std::string engine, const std::set<std::string>& accepted, Road road)
    : engine_(std::move(engine)),
      kind_(static_cast<int>(kind_of(engine_))),
      road_(road),
      accepted_(accepted) {}

SummaryFeed::~SummaryFeed() = default;

void SummaryFeed::add(std::string_view role, std::string_view text, std::optional<std::string_view> ts,
                      bool images) {
  if (sink_)
    summary_clean(role, text, ts, images, accepted_, *sink_);
  else
    summary_add(acc_, role, text, ts, images, accepted_);
}

void SummaryFeed::general(std::string_view t) {
  auto v = parse_line(t);
  if (!v) return;
  LineParser parser(engine_, true, local_command_);
  for (ParsedMessage& m : parser(*v))
    add(m.role, m.text, m.ts ? std::optional<std::string_view>(*m.ts) : std::nullopt, !m.images.empty());
  local_command_ = parser.local_command();
}

void SummaryFeed::line(std::string_view line) { read(line, false); }

namespace {
// The skimming parser of the thread's feeds.
thread_local skim::Tape t_tape;
}  // namespace

std::optional<std::size_t> SummaryFeed::padded_line_at(std::string_view bytes, std::size_t max_line) {
  if (road_ != Road::fast || static_cast<Kind>(kind_) == Kind::none) return std::nullopt;
  skim::Tape& tape = t_tape;
  const auto line = tape.parse_line(bytes);
  if (!line || line->end > max_line) return std::nullopt;
  // As `read` reads the line that `line->text` trims it to.
  skimmed(tape, line->text);
  return line->end;
}

void SummaryFeed::skimmed(skim::Tape& tape, std::string_view t) {
  // A line without a quoted "type" is not read (by any road).
  if (!tape.quoted_type()) return;
  Reader<skim::Element> reader(*this);
  if (!reader.line(tape.root(), t)) general(t);
}

void SummaryFeed::read(std::string_view line, bool padded) {
  if (road_ == Road::general) {
    const std::string_view t = text::trim(line);
    if (t.find("\"type\"") != std::string_view::npos) general(t);
    return;
  }
  // (A kind without a reader of its own gives nothing from any line.)
  if (static_cast<Kind>(kind_) == Kind::none) return;
  const std::string_view t = quick_trim(line);
  // Most lines are read by the skimming parser, in one pass over the line.
  skim::Tape& tape = t_tape;
  if (tape.parse(t)) return skimmed(tape, t);
  // What it refuses is looked at first and read, where a message can come from it, by simdjson's.
  const Kind kind = static_cast<Kind>(kind_);
  const Found found = scan(t, wanted_values(kind));
  if (!found.type || passed_over(kind, t, found)) return;
  auto root = parse_dom(t, padded);
  if (!root) return general(t);
  Reader<El> reader(*this);
  if (!reader.line(*root, t)) general(t);
}

// ---- OpenCode ----

namespace {

constexpr std::int64_t kOcMaxMessages = 4096;
constexpr std::int64_t kOcMaxParts = 512;
constexpr std::size_t kOcSummaryPartCap = 262144;

std::optional<std::int64_t> oc_int(const OptEl& v, bool& zero) {
  if (!v || v->type() != element_type::INT64) return std::nullopt;  // UINT64 is beyond INT64_MAX
  const std::int64_t i = v->get_int64().value_unsafe();
  zero = zero || i == 0;
  return i;
}

// The parsed form of one stored JSON text, read as the general reader reads it: the thread's parser
// where it accepts the text (and no integer 0 the caller reads may have been a -0), otherwise the
// general reader's value written out and parsed again.
class StoredText {
 public:
  // `zero_of` reads the integers the caller will read and tells whether one was 0. `utf8` says the
  // general road must first find the text valid UTF-8 (as a database column read as text must be).
  template <class ZeroOf>
  std::optional<El> root(std::string_view text, bool padded, bool utf8, ZeroOf&& zero_of) {
    if (auto r = parse_dom(text, padded))
      if (!zero_of(*r) || !json::may_hold_negative_zero(text)) return r;
    if (utf8 && !text::is_valid_utf8(text)) return std::nullopt;
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    written_ = json::dump(*v);
    El r;
    if (general_.parse(written_).get(r) != simdjson::SUCCESS) return std::nullopt;
    return r;
  }

 private:
  dom::parser general_;
  std::string written_;
};

// The messages of one OpenCode message record and its parts, as `parse_opencode_session` makes them
// in summary mode.
class OcMessage {
 public:
  OcMessage(SummaryAccumulator& acc, const std::set<std::string>& accepted, std::string_view role,
            const std::optional<std::string>& ts)
      : acc_(acc), accepted_(accepted), role_(role), ts_(ts) {}

  static bool zero_of(El part) {
    bool zero = false;
    (void)oc_int(at(at(part, "time"), "start"), zero);
    return zero;
  }

  void part(El part) {
    const auto [type_v, time_v, text_v, tool_v] =
        members(part, std::array<std::string_view, 4>{"type", "time", "text", "tool"});
    const std::string_view type = str(type_v).value_or(std::string_view());
    bool zero = false;
    std::optional<std::string_view> pts = ts_;
    if (auto s = oc_int(at(time_v, "start"), zero)) {
      part_ts_ = std::to_string(*s);
      pts = part_ts_;
    }
    if (type == "text") {
      if (auto t = str(text_v)) pending_ += *t;
    } else if (type == "reasoning") {
      flush(pts);
      if (auto t = str(text_v); t && !blank(*t)) emit("thinking", *t, pts);
    } else if (type == "tool") {
      flush(pts);
      emit("tool", str(tool_v).value_or("tool"), pts);
    }
  }

  void finish() {
    if (!blank(pending_)) emit(role_, pending_, ts_);
  }

 private:
  void emit(std::string_view role, std::string_view text, std::optional<std::string_view> ts) {
    summary_add(acc_, role, text, ts, false, accepted_);
  }
  void flush(std::optional<std::string_view> ts) {
    if (blank(pending_)) return;
    emit(role_, pending_, ts);
    pending_.clear();
  }

  SummaryAccumulator& acc_;
  const std::set<std::string>& accepted_;
  std::string_view role_;
  std::optional<std::string_view> ts_;
  std::string pending_, part_ts_;
};

// "user" or "assistant", the roles whose messages are read; none for any other record.
std::optional<std::string_view> oc_role(El record) {
  const auto role = str_at(record, "role");
  if (role == std::optional<std::string_view>("user")) return "user";
  if (role == std::optional<std::string_view>("assistant")) return "assistant";
  return std::nullopt;
}

bool record_zero(El record) {
  bool zero = false;
  (void)oc_int(at(at(record, "time"), "created"), zero);
  return zero;
}

// Copies `text` with room after it for the parser.
std::string_view padded_copy(std::string& buf, const char* p, std::size_t n) {
  buf.reserve(n + SummaryFeed::kLinePadding);
  buf.assign(p, n);
  return buf;
}

struct OcRecord {
  std::string id;
  std::string_view role;
  std::optional<std::string> ts;
};

void oc_from_database(std::string_view db, std::string_view id, SummaryAccumulator& acc,
                      const std::set<std::string>& accepted) {
  auto conn = sqlite::Connection::open(std::string(db), sqlite::open_flags::read_only);
  if (!conn) return;
  auto st =
      conn->prepare("SELECT id, data FROM message WHERE session_id=?1 ORDER BY time_created, id LIMIT ?2");
  if (!st || !st->bind_all(id, kOcMaxMessages)) return;
  ReadSnapshot snapshot(*conn);
  StoredText stored;
  std::string buf;
  std::vector<OcRecord> records;
  // A column the general road reads as text: TEXT holding valid UTF-8 (which the parser checks).
  auto column = [&](sqlite::Statement& s, int i) -> std::optional<std::string_view> {
    if (s.row().type(i) != sqlite::Type::text) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), i));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), i));
    return padded_copy(buf, p ? p : "", p ? n : 0);
  };
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto mid = st->row().get<std::string>(0);
    if (!mid) continue;
    auto data = column(*st, 1);
    if (!data) continue;
    auto root = stored.root(*data, true, true, record_zero);
    if (!root) continue;
    auto role = oc_role(*root);
    if (!role) continue;
    bool zero = false;
    auto created = oc_int(at(at(*root, "time"), "created"), zero);
    records.push_back(
        {std::move(*mid), *role, created ? std::optional(std::to_string(*created)) : std::nullopt});
  }
  auto parts = conn->prepare("SELECT data FROM part WHERE message_id=?1 ORDER BY time_created, id LIMIT ?2");
  for (const OcRecord& r : records) {
    OcMessage m(acc, accepted, r.role, r.ts);
    if (parts) {
      parts->reset();
      if (parts->bind_all(r.id, kOcMaxParts)) {
        for (;;) {
          auto more = parts->step();
          if (!more || !*more) break;
          auto data = column(*parts, 0);
          if (!data) continue;
          if (auto root = stored.root(*data, true, true, OcMessage::zero_of)) m.part(*root);
        }
      }
    }
    m.finish();
  }
}

void oc_from_tree(const stdfs::path& session_file, SummaryAccumulator& acc,
                  const std::set<std::string>& accepted) {
  stdfs::path project = session_file.parent_path();
  stdfs::path session_dir = project.parent_path();
  if (session_dir.filename() != "session") return;
  stdfs::path root = session_dir.parent_path();
  std::string id = session_file.stem().string();
  struct Loaded {
    std::string name;
    std::int64_t created;
    OcRecord record;
    std::optional<std::string> id;
  };
  StoredText stored;
  std::string buf;
  std::vector<Loaded> records;
  const JsonFolder messages(root / "message" / id);
  for (std::string& name : messages.names(kOcMaxMessages)) {
    if (!messages.read(name, false, 0, buf)) continue;
    auto rec = stored.root(buf, true, false, record_zero);
    if (!rec) continue;
    // Records of other roles give nothing; leaving them out keeps the order of the rest.
    auto role = oc_role(*rec);
    if (!role) continue;
    bool zero = false;
    auto created = oc_int(at(at(*rec, "time"), "created"), zero);
    auto mid = str_at(*rec, "id");
    records.push_back({std::move(name), created.value_or(INT64_MAX),
                       OcRecord{{}, *role, created ? std::optional(std::to_string(*created)) : std::nullopt},
                       mid ? std::optional<std::string>(*mid) : std::nullopt});
  }
  // (The files of one folder: their names order them as their paths do.)
  std::stable_sort(records.begin(), records.end(), [](const Loaded& a, const Loaded& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  for (const Loaded& r : records) {
    OcMessage m(acc, accepted, r.record.role, r.record.ts);
    if (r.id) {
      const JsonFolder parts(root / "part" / *r.id);
      for (const std::string& name : parts.names(kOcMaxParts)) {
        if (!parts.read(name, true, kOcSummaryPartCap, buf)) continue;
        if (auto part = stored.root(buf, true, false, OcMessage::zero_of)) m.part(*part);
      }
    }
    m.finish();
  }
}

}  // namespace

SessionSummary summarize_opencode(const std::string& path, const std::set<std::string>& accepted) {
  SummaryAccumulator acc;
  if (auto split = split_compound_path(path))
    oc_from_database(split->first, split->second, acc, accepted);
  else
    oc_from_tree(path, acc, accepted);
  return summary_finish(acc);
}

}  // namespace quilm::history::extract
