/*
 * Rebuilds a conversation's messages from its SQLite steps and from a history file of prompts
 * shared by all conversations. The database's file name gives the id under which its prompts are
 * looked up, in a map cached process-wide behind a lock. Step payloads are decoded as nested tag
 * and value fields without a schema, and the best text of the wanted field becomes the message.
 * History prompts take precedence over the text of user steps, and they alone remain when the
 * steps cannot be read.
 */
#include "history/agy/conversation.h"

#include <sys/stat.h>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/fs.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "history/text.h"

namespace quilm::history::agy {

namespace {

// Bounds the recursion of `step_fields`; the payload itself is depth 0, so values nested eight
// levels down are still decoded.
constexpr int kMaxDepth = 8;

// Fields at depth d come only from decoding values of depth d - 1, so a reader that keeps fields
// down to `max_depth` need not decode the values found there.
void decode_steps(std::string_view bytes, int depth, int max_depth, std::vector<StepField>& out) {
  if (depth > max_depth) return;
  std::size_t p = 0;
  while (p < bytes.size()) {
    // Start of this field. When its value does not fit, decoding resumes one byte further on, at
    // `s + 1`, to find the next plausible field.
    const std::size_t s = p;
    auto key = read_varint(bytes, p);
    if (!key) return;
    // The low three bits are the wire type and the rest is the field number: key 18 gives wire 2,
    // field 2.
    const std::uint64_t wire = key->first % 8, field = key->first / 8;
    p = key->second;
    if (wire == 0) {
      auto v = read_varint(bytes, p);
      if (!v) return;
      p = v->second;
    } else if (wire == 1 || wire == 5) {
      std::size_t n = wire == 1 ? 8 : 4;
      p = bytes.size() - p >= n ? p + n : s + 1;
    } else if (wire == 2) {
      auto len = read_varint(bytes, p);
      if (!len) return;
      std::size_t start = len->second;
      // `start` is at most `bytes.size()`, so the subtraction cannot wrap, whereas adding a huge
      // length to `start` could.
      if (len->first > bytes.size() - start) {
        p = s + 1;
        continue;
      }
      std::string_view value = bytes.substr(start, static_cast<std::size_t>(len->first));
      // Bytes alone do not tell text from a nested message, so a value may be kept as text here
      // and also decoded below. A parent's text therefore precedes the texts found inside it.
      if (is_printable_text(value) && text::is_valid_utf8(value) && !text::trim(value).empty())
        out.push_back({std::string(value), field, depth});
      if (value.size() > 8 && depth < max_depth) decode_steps(value, depth + 1, max_depth, out);
      p = start + value.size();
    } else {
      p = s + 1;
    }
  }
}

struct Prompt {
  std::optional<std::int64_t> ts;
  std::string display;
};

// Every conversation's prompts of one history file, in file order.
using PromptMap = std::unordered_map<std::string, std::deque<Prompt>>;

// Reads one JSON object per line. A line that does not parse or has a wrongly typed field is
// skipped, and the others still count.
PromptMap read_prompts(const std::string& all) {
  PromptMap out;
  std::string_view rest = all;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    auto get = [&](const char* k) -> const Json* {
      auto it = v->find(k);
      // A null member counts as absent.
      return it == v->end() || it->is_null() ? nullptr : &*it;
    };
    const Json* display = get("display");
    const Json* ts = get("timestamp");
    const Json* conv = get("conversationId");
    // A missing timestamp is accepted, but one above INT64_MAX is not, since it would not fit the
    // signed field.
    if ((display && !display->is_string()) || (conv && !conv->is_string()) ||
        (ts &&
         (!ts->is_number_integer() || (ts->is_number_unsigned() && ts->get<std::uint64_t>() > INT64_MAX))))
      continue;
    if (!conv || !display) continue;
    std::string_view d = text::trim(display->get_ref<const std::string&>());
    if (d.empty()) continue;
    out[conv->get<std::string>()].push_back(
        {ts ? std::optional<std::int64_t>(ts->get<std::int64_t>()) : std::nullopt, std::string(d)});
  }
  return out;
}

// The history file holds the prompts of every conversation, and each conversation read (every
// changed agy session in a scan) needs its own: the file is read and grouped once while its
// device, inode, size and modification time stay the same.
struct PromptCache {
  // Guards the three fields below, which change together.
  std::mutex mu;
  std::string path;
  std::optional<std::array<std::int64_t, 4>> stamp;
  // Shared and const, so a reader can go on using its map after the cache has moved to a newer
  // one.
  std::shared_ptr<const PromptMap> prompts;
};
PromptCache& prompt_cache() {
  static PromptCache c;
  return c;
}

// Empty when the path is missing or not a regular file; `prompts_of` then neither uses nor fills
// the cache.
std::optional<std::array<std::int64_t, 4>> stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::array<std::int64_t, 4>{
      static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<const PromptMap> prompts_of(const std::filesystem::path& history_file) {
  auto stamp = stamp_of(history_file);
  PromptCache& c = prompt_cache();
  if (stamp) {
    std::lock_guard lock(c.mu);
    if (c.prompts && c.path == history_file.native() && c.stamp == stamp) return c.prompts;
  }
  // Read without the lock, so a slow read does not hold up other threads; two of them may read the
  // same file at once. An unreadable file gives an empty map.
  auto all = fs::read_file(history_file);
  auto map = std::make_shared<const PromptMap>(all ? read_prompts(*all) : PromptMap());
  // Kept only when the file did not change while it was read.
  if (stamp && stamp_of(history_file) == stamp) {
    std::lock_guard lock(c.mu);
    c.path = history_file.native();
    c.stamp = stamp;
    c.prompts = map;
  }
  return map;
}

Message agy_message(std::int64_t seq, std::string role, std::string text, std::optional<std::int64_t> ts) {
  Message m;
  m.seq = seq;
  m.role = std::move(role);
  m.text = std::move(text);
  if (ts) m.ts = std::to_string(*ts);
  return m;
}

}  // namespace

// Decodes seven bits per byte, lowest group first, and returns the value with the position after
// it. Bytes 0x96 0x01 give 22 + (1 << 7) = 150. Empty when the input ends early or the tenth byte
// still has its continuation bit set.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view bytes, std::size_t pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(bytes[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return std::pair{v, pos};
  }
  return std::nullopt;
}

std::vector<StepField> step_fields(std::string_view payload) {
  std::vector<StepField> out;
  decode_steps(payload, 0, kMaxDepth, out);
  return out;
}

namespace {

// The index of the text a step shows: one with a CJK ideograph before one without, then the longest,
// then the first.
std::optional<std::size_t> best_text_index(const std::vector<std::string>& texts) {
  std::optional<std::size_t> kept;
  bool kept_cjk = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    bool cjk = has_cjk_ideograph(t);
    // Sizes are in bytes. With a 20-byte text without CJK, then CJK texts of 6 and 9 bytes, the
    // choice moves from 0 to 1 to 2; the strict comparison keeps the earlier of two equals.
    if (!kept || (cjk && !kept_cjk) || (cjk == kept_cjk && t.size() > texts[*kept].size())) {
      kept = i;
      kept_cjk = cjk;
    }
  }
  return kept;
}

}  // namespace

std::optional<std::string> pick_best_text(const std::vector<std::string>& texts) {
  auto i = best_text_index(texts);
  if (!i) return std::nullopt;
  return texts[*i];
}

// The trimmed file name without its extension, so "abc.db" gives "abc". It must equal the history
// file's `conversationId` for the prompts to be found.
std::optional<std::string> conversation_id_of(const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  std::string_view t = text::trim(stem);
  if (t.empty() || !text::is_valid_utf8(t)) return std::nullopt;
  return std::string(t);
}

// Works in two passes: font tags go while the text between them stays, then `<@name>` becomes
// `@name`. So `<font color="red">Hi</font> <@bob>` gives `Hi @bob`.
std::string clean_assistant_text(std::string_view in) {
  std::string fonts;
  fonts.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // Text up to the next tag goes over whole.
    const std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) {
      fonts.append(in.substr(i));
      break;
    }
    fonts.append(in.substr(i, lt - i));
    i = lt;
    if (in.substr(i).starts_with("<font")) {
      std::size_t gt = in.find('>', i);
      // A font tag without its `>` drops the rest of the text.
      if (gt == std::string_view::npos) break;
      i = gt + 1;
    } else if (in.substr(i).starts_with("</font>")) {
      i += 7;
    } else {
      // Any other `<` is ordinary text, as in `a < b`.
      fonts += in[i++];
    }
  }
  if (fonts.find("<@") == std::string::npos) return fonts;
  std::string out;
  std::string_view t = fonts;
  for (;;) {
    std::size_t at = t.find("<@");
    if (at == std::string_view::npos) break;
    out.append(t.substr(0, at));
    std::size_t gt = t.find('>', at + 2);
    if (gt != std::string_view::npos) {
      std::string_view name = text::trim(t.substr(at + 2, gt - at - 2));
      bool ok = !name.empty();
      for (char c : name)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_');
      if (ok) {
        out += '@';
        out.append(name);
        t = t.substr(gt + 1);
        continue;
      }
    }
    // Not a mention: only these two characters are passed over, so a mention further on is still
    // found. `<@a <@bob>` becomes `<@a @bob`.
    out += "<@";
    t = t.substr(at + 2);
  }
  out.append(t);
  return out;
}

namespace {

// A step's texts as far down as a message's texts lie (the step's message, then its fields).
std::vector<StepField> texts_of(std::string_view payload) {
  std::vector<StepField> out;
  // Depth 1 is enough, as `add_step` looks at no deeper fields.
  decode_steps(payload, 0, 1, out);
  return out;
}

}  // namespace

std::vector<Message> read_conversation(const std::filesystem::path& db, const std::set<std::string>& accepted,
                                       const std::filesystem::path& history_file) {
  // The prompts stay in the shared map; each one is copied once, into its message.
  std::shared_ptr<const PromptMap> map;
  // Points into `map`, which must live as long, because another thread may replace the cached map
  // meanwhile.
  const std::deque<Prompt>* prompts = nullptr;
  if (auto id = conversation_id_of(db)) {
    map = prompts_of(history_file);
    if (auto it = map->find(*id); it != map->end()) prompts = &it->second;
  }
  const std::size_t prompt_count = prompts ? prompts->size() : 0;
  std::size_t used = 0;
  std::vector<Message> out;
  // Numbers start at 1 and follow the messages kept, so a step without text leaves no gap.
  auto next = [&] { return static_cast<std::int64_t>(out.size()) + 1; };
  // Steps are turned into messages as they are read; a step that cannot be read drops every step,
  // and the conversation is then its prompts alone.
  auto drop_steps = [&] {
    out.clear();
    // Reset as well, so that the final loop adds the prompts already used by the dropped steps.
    used = 0;
  };
  auto add_step = [&](std::int64_t type, std::string_view payload) {
    if (type == 14) {
      // User steps take the history prompts in order, the first step the first prompt. The
      // payload's own text serves only once the prompts run out.
      if (used < prompt_count) {
        const Prompt& p = (*prompts)[used++];
        out.push_back(agy_message(next(), "user", std::string(extract::cut_at_tail_marker(p.display)), p.ts));
        return;
      }
      std::vector<std::string> cands;
      for (StepField& f : texts_of(payload))
        if (f.depth == 1 && f.field == 2) cands.push_back(std::move(f.text));
      auto best = best_text_index(cands);
      if (!best) return;
      out.push_back(
          agy_message(next(), "user", std::string(extract::cut_at_tail_marker(cands[*best])), std::nullopt));
    } else if (type == 15) {
      std::vector<std::string> cands;
      for (StepField& f : texts_of(payload)) {
        if (f.depth != 1 || f.field != 1) continue;
        // Frames are removed before the texts are compared, so they cannot make a candidate win by
        // its length.
        if (!accepted.empty()) f.text = extract::strip_accepted_frames(f.text, accepted);
        if (is_title_candidate(f.text)) cands.push_back(std::move(f.text));
      }
      auto best = best_text_index(cands);
      if (!best) return;
      out.push_back(agy_message(next(), "assistant", clean_assistant_text(cands[*best]), std::nullopt));
    }
  };
  // If the database cannot be opened or the query prepared, no step is added and the loop at the
  // end supplies the prompts.
  if (auto conn = sqlite::Connection::open(db.string(), sqlite::open_flags::read_only)) {
    if (auto st = conn->prepare("SELECT step_type, step_payload FROM steps ORDER BY idx")) {
      for (;;) {
        auto more = st->step();
        // An empty result is a read error, while a false value is the normal end of the rows.
        if (!more) {
          drop_steps();
          break;
        }
        if (!*more) break;
        auto type = st->row().i64(0);
        auto payload = st->row().blob_view(1);
        if (!type || !payload) {
          drop_steps();
          break;
        }
        add_step(*type, *payload);
      }
    }
  }
  // Prompts that no step took follow the last step: with three prompts and two user steps, the
  // third is added here.
  for (; used < prompt_count; ++used) {
    const Prompt& p = (*prompts)[used];
    out.push_back(agy_message(next(), "user", std::string(extract::cut_at_tail_marker(p.display)), p.ts));
  }
  return out;
}

}  // namespace quilm::history::agy
