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

constexpr int kMaxDepth = 8;

void decode_steps(std::string_view bytes, int depth, std::vector<StepField>& out) {
  if (depth > kMaxDepth) return;
  std::size_t p = 0;
  while (p < bytes.size()) {
    const std::size_t s = p;
    auto key = read_varint(bytes, p);
    if (!key) return;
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
      if (len->first > bytes.size() - start) {
        p = s + 1;
        continue;
      }
      std::string_view value = bytes.substr(start, static_cast<std::size_t>(len->first));
      if (text::is_valid_utf8(value) && is_printable_text(value) && !text::trim(value).empty())
        out.push_back({std::string(value), field, depth});
      if (value.size() > 8) decode_steps(value, depth + 1, out);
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
      return it == v->end() || it->is_null() ? nullptr : &*it;
    };
    const Json* display = get("display");
    const Json* ts = get("timestamp");
    const Json* conv = get("conversationId");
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
  std::mutex mu;
  std::string path;
  std::optional<std::array<std::int64_t, 4>> stamp;
  std::shared_ptr<const PromptMap> prompts;
};
PromptCache& prompt_cache() {
  static PromptCache c;
  return c;
}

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

std::deque<Prompt> prompts_for(const std::filesystem::path& history_file, const std::string& id) {
  auto map = prompts_of(history_file);
  auto it = map->find(id);
  return it == map->end() ? std::deque<Prompt>() : it->second;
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
  decode_steps(payload, 0, out);
  return out;
}

std::optional<std::string> pick_best_text(const std::vector<std::string>& texts) {
  std::optional<std::string> kept;
  bool kept_cjk = false;
  for (const std::string& t : texts) {
    bool cjk = has_cjk_ideograph(t);
    if (!kept || (cjk && !kept_cjk) || (cjk == kept_cjk && t.size() > kept->size())) {
      kept = t;
      kept_cjk = cjk;
    }
  }
  return kept;
}

std::optional<std::string> conversation_id_of(const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  std::string_view t = text::trim(stem);
  if (t.empty() || !text::is_valid_utf8(t)) return std::nullopt;
  return std::string(t);
}

std::string clean_assistant_text(std::string_view in) {
  std::string fonts;
  for (std::size_t i = 0; i < in.size();) {
    if (in.substr(i).starts_with("<font")) {
      std::size_t gt = in.find('>', i);
      if (gt == std::string_view::npos) break;
      i = gt + 1;
    } else if (in.substr(i).starts_with("</font>")) {
      i += 7;
    } else {
      fonts += in[i++];
    }
  }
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
    out += "<@";
    t = t.substr(at + 2);
  }
  out.append(t);
  return out;
}

std::vector<Message> read_conversation(const std::filesystem::path& db, const std::set<std::string>& accepted,
                                       const std::filesystem::path& history_file) {
  std::deque<Prompt> prompts;
  if (auto id = conversation_id_of(db)) prompts = prompts_for(history_file, *id);
  std::vector<std::pair<std::int64_t, std::string>> steps;
  if (auto conn = sqlite::Connection::open(db.string(), sqlite::open_flags::read_only)) {
    if (auto st = conn->prepare("SELECT step_type, step_payload FROM steps ORDER BY idx")) {
      for (;;) {
        auto more = st->step();
        if (!more) {
          steps.clear();
          break;
        }
        if (!*more) break;
        auto type = st->row().i64(0);
        auto payload = st->row().blob(1);
        if (!type || !payload) {
          steps.clear();
          break;
        }
        steps.emplace_back(*type, std::string(payload->begin(), payload->end()));
      }
    }
  }
  std::vector<Message> out;
  auto next = [&] { return static_cast<std::int64_t>(out.size()) + 1; };
  for (const auto& [type, payload] : steps) {
    if (type == 14) {
      std::string text;
      std::optional<std::int64_t> ts;
      if (!prompts.empty()) {
        text = std::move(prompts.front().display);
        ts = prompts.front().ts;
        prompts.pop_front();
      } else {
        std::vector<std::string> cands;
        for (StepField& f : step_fields(payload))
          if (f.depth == 1 && f.field == 2) cands.push_back(std::move(f.text));
        auto best = pick_best_text(cands);
        if (!best) continue;
        text = std::move(*best);
      }
      out.push_back(agy_message(next(), "user", std::string(extract::cut_at_tail_marker(text)), ts));
    } else if (type == 15) {
      std::vector<std::string> cands;
      for (StepField& f : step_fields(payload)) {
        if (f.depth != 1 || f.field != 1) continue;
        if (!accepted.empty()) f.text = extract::strip_accepted_frames(f.text, accepted);
        if (is_title_candidate(f.text)) cands.push_back(std::move(f.text));
      }
      auto best = pick_best_text(cands);
      if (!best) continue;
      out.push_back(agy_message(next(), "assistant", clean_assistant_text(*best), std::nullopt));
    }
  }
  for (Prompt& p : prompts)
    out.push_back(agy_message(next(), "user", std::string(extract::cut_at_tail_marker(p.display)), p.ts));
  return out;
}

}  // namespace quilm::history::agy
