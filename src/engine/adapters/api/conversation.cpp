/*
 * Keeps a session's chat messages in a JSON file and shapes what goes into a request.
 * append_api_history loads the file, adds a turn, lets trim_stored cut the list to context_budget
 * and writes it back, all under one process-wide mutex. trim_history works on the caller's list
 * and never touches the file. Both trims weigh a message by its dumped JSON bytes and use role_is
 * and is_trim_notice to tell the first prompt from a notice.
 */
#include "engine/adapters/api/conversation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "platform/image_decode.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::engine::openai_api {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kKeepNewest = 40;    // a request always keeps this many after its head
constexpr std::size_t kStoredNewest = 20;  // the stored list always keeps this many
constexpr std::uint64_t kMaxImageBytes = 8 * 1024 * 1024;

// False for anything but an object with a string role, as load_from does not check the elements it
// returns. The string test must precede get_ref, which throws on another type.
bool role_is(const Json& m, std::string_view role) {
  auto it = m.is_object() ? m.find("role") : m.end();
  return m.is_object() && it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// Two turns of one session may end at the same time; their read-append-write must not interleave.
std::mutex& history_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::string> read_whole_file(const stdfs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO opens at once and is then refused instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fs::errno_text(errno));
  UniqueFd owned(fd);
  struct stat st {};
  // Opening a folder read-only succeeds on POSIX systems, so it is caught here to give the
  // system's own text. If fstat fails, read_regular decides.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(fs::errno_text(EISDIR));
  auto read = fs::read_regular(fd, max_bytes);
  if (!read)
    return fail(read.error().kind == fs::PathError::Kind::not_regular
                    ? read.error().text
                    : fs::errno_text(read.error().error_number));
  return std::move(read->bytes);
}

stdfs::path api_history_dir() { return paths::app_home() / "api_history"; }

std::optional<stdfs::path> api_history_path(std::string_view session_id) {
  // Explicit ASCII ranges keep the locale out of it, and dots and slashes fail: "../x" is refused
  // at its first character.
  for (char c : session_id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return api_history_dir() / (std::string(session_id) + ".json");
}

namespace {
std::vector<Json> load_from(const stdfs::path& path) {
  // A missing history is a new conversation; one that cannot be read starts it anew as well.
  auto text = fs::read_file_if_present(path);
  if (!text || !*text) return {};
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Json> out;
  out.reserve(parsed->size());
  for (auto& m : *parsed) out.push_back(std::move(m));
  return out;
}
}  // namespace

std::vector<Json> load_api_history(std::string_view session_id) {
  auto path = api_history_path(session_id);
  if (!path) return {};
  return load_from(*path);
}

std::uint64_t budget_for_tokens(std::uint64_t tokens) { return tokens * 3; }

std::uint64_t context_budget() {
  auto s = settings::load_settings();
  return budget_for_tokens(settings::context_length_tokens(s ? std::string_view(s->contextLength) : ""));
}

std::uint64_t message_size(const Json& message) {
  try {
    return json::dump(message).size();
  } catch (...) {
    // A message that cannot be dumped weighs nothing in the totals instead of ending the turn.
    return 0;
  }
}

std::uint64_t messages_size(const std::vector<Json>& messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) n += message_size(m);
  return n;
}

bool is_trim_notice(const Json& message) {
  if (!role_is(message, "user")) return false;
  auto it = message.find("content");
  return it != message.end() && it->is_string() &&
         it->get_ref<const std::string&>().starts_with(kTrimNoticePrefix);
}

// The floor of kKeepNewest wins over the budget. Take 50 messages of 100 bytes with no head and
// extra 0: a budget of 4500 drops 5, while a budget of 1000 stops the loop after 10.
void trim_history(std::vector<Json>& messages, std::uint64_t extra, std::uint64_t budget) {
  if (extra + messages_size(messages) <= budget) return;
  std::vector<Json> head;
  std::size_t start = 0;
  if (start < messages.size() && role_is(messages[start], "system"))
    head.push_back(std::move(messages[start++]));
  // A notice also has the role user, so it must not be taken for the first prompt, which the new
  // notice refers back to.
  if (start < messages.size() && role_is(messages[start], "user") && !is_trim_notice(messages[start]))
    head.push_back(std::move(messages[start++]));
  // Steps over the notice of an earlier trim, so that notices do not pile up.
  if (start < messages.size() && is_trim_notice(messages[start])) ++start;

  // Entries before start were moved out or skipped, so their size comes from head and the loop
  // begins at start.
  std::uint64_t total = extra + messages_size(head);
  for (std::size_t i = start; i < messages.size(); ++i) total += message_size(messages[i]);
  std::size_t dropped = 0;
  while (total > budget && messages.size() - start > kKeepNewest) {
    const std::uint64_t size = message_size(messages[start]);
    total = total > size ? total - size : 0;
    ++start;
    ++dropped;
  }
  if (dropped > 0) {
    // A tool result without the call that asked for it would be refused by the gateway.
    while (start < messages.size() && role_is(messages[start], "tool")) {
      ++start;
      ++dropped;
    }
    // The text must go on starting with kTrimNoticePrefix, or a later trim would not recognise it.
    // It follows the head, where the gap is.
    Json notice = Json::object();
    notice["role"] = "user";
    notice["content"] = fmt::format(
        "（系统提示：为控制上下文长度，中间较早的 {} "
        "条历史消息已省略。请以第一条用户消息中的原始任务目标为准继续"
        "完成；必要时先向用户确认当前进度。",
        dropped);
    head.push_back(std::move(notice));
  }
  for (std::size_t i = start; i < messages.size(); ++i) head.push_back(std::move(messages[i]));
  messages = std::move(head);
}

// Adds sizes from the newest message backwards and cuts where the budget breaks, once
// kStoredNewest are counted. With a first prompt, 30 more messages of 100 bytes each and a budget
// of 2500, the 25th from the end makes 2600: it and the 5 older ones go, 24 and the prompt stay.
void trim_stored(std::vector<Json>& list, std::uint64_t budget) {
  if (list.size() <= kStoredNewest) return;
  std::optional<Json> first;
  // Taken out so that the cut cannot reach it; its size is still charged, and it returns to the
  // front last.
  if (role_is(list.front(), "user") && !is_trim_notice(list.front())) {
    first = std::move(list.front());
    list.erase(list.begin());
  }
  std::uint64_t total = first ? message_size(*first) : 0;
  std::size_t counted = 0;
  std::optional<std::size_t> cut;  // the newest message that is dropped with all older ones
  for (std::size_t i = list.size(); i-- > 0;) {
    total += message_size(list[i]);
    if (total > budget && counted >= kStoredNewest) {
      cut = i;
      break;
    }
    ++counted;
  }
  if (cut) {
    // The message at cut goes too, hence the + 1. Tool results then left in front have lost their
    // call and follow it.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(*cut + 1));
    while (!list.empty() && role_is(list.front(), "tool")) list.erase(list.begin());
  }
  if (first) list.insert(list.begin(), std::move(*first));
}

void append_api_history(std::string_view session_id, const std::vector<Json>& messages) {
  if (messages.empty()) return;
  auto path = api_history_path(session_id);
  if (!path) return;
  // Held from load to write: a turn that loaded in between would write back a list without these
  // messages.
  std::lock_guard lk(history_mutex());
  std::vector<Json> list = load_from(*path);
  list.insert(list.end(), messages.begin(), messages.end());
  trim_stored(list, context_budget());
  std::error_code ec;
  quilm::fs::create_dirs(path->parent_path(), ec);
  Json array = Json::array();
  for (auto& m : list) array.push_back(std::move(m));
  std::string text;
  try {
    text = json::dump(array);
  } catch (...) {
    return;
  }
  (void)fs::write_file_atomic(*path, text, fs::WriteOptions{.mode = 0600});
}

std::string strip_internal_tail_blocks(std::string_view text) {
  std::string out(text);
  // Peels blocks off the end one at a time. "fix", a system-tail block and a request-tail block
  // lose the request block first, then the system block, leaving "fix".
  for (;;) {
    const auto at = out.rfind("\n[QUILM internal ");
    if (at == std::string::npos) break;
    std::string_view rest = std::string_view(out).substr(at);
    // Another marker of the same family ends the loop, so a tail block standing before it stays in
    // the text.
    if (!rest.starts_with("\n[QUILM internal system-tail]") &&
        !rest.starts_with("\n[QUILM internal request-tail]"))
      break;
    out.resize(at);
    while (!out.empty() &&
           (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
  }
  return out;
}

Result<std::string> image_part(const stdfs::path& path) {
  // One byte more than allowed is asked for: exactly 8388608 bytes pass, and a longer file shows
  // itself without being read whole.
  auto read = read_whole_file(path, kMaxImageBytes + 1);
  if (!read) return fail(fmt::format("读取图片 {} 失败: {}", path.string(), read.error()));
  const std::string& bytes = *read;
  if (bytes.size() > kMaxImageBytes) return fail("图片超过 8MB，聚合网关可能拒绝");
  // Only image data goes out as an image: a text file (notes, keys, a config) named like a picture
  // is refused rather than uploaded. The type sent still follows the name.
  if (!image::detect_format(bytes))
    return fail(fmt::format("读取图片 {} 失败: not an image file (PNG, JPEG, GIF, WebP, BMP, TIFF or AVIF)",
                            path.string()));
  const std::string ext = text::ascii_lower(path.extension().string());
  std::string mime = "image/png";
  if (ext == ".jpg" || ext == ".jpeg")
    mime = "image/jpeg";
  else if (ext == ".gif")
    mime = "image/gif";
  else if (ext == ".webp")
    mime = "image/webp";
  return fmt::format("data:{};base64,{}", mime, ids::base64_encode(bytes));
}

std::optional<std::string> effort_value(std::string_view effort) {
  const std::string e = text::ascii_lower(text::trim(effort));
  if (e == "low" || e == "medium") return e;
  if (e == "high" || e == "xhigh" || e == "max" || e == "ultra") return std::string("high");
  return std::nullopt;
}

std::string clip_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte left out; while it is a UTF-8 continuation byte, the cut would
  // split a character and moves back. "aé" has 3 bytes, so a limit of 2 falls back to 1 and gives
  // "a…". The ellipsis comes on top of the limit.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string session_title(const std::vector<Json>& turn_messages) {
  for (const auto& m : turn_messages) {
    if (!role_is(m, "user")) continue;
    auto it = m.find("content");
    if (it == m.end() || !it->is_string()) return "api 会话";
    const std::string prompt = strip_internal_tail_blocks(it->get_ref<const std::string&>());
    std::string_view rest = prompt;
    while (true) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!text::trim(line).empty()) {
        std::string title;
        // i counts bytes and chars counts code points. A line of 60 characters gets no ellipsis
        // because i has reached its end; one of 61 does.
        std::size_t i = 0, chars = 0;
        while (i < line.size() && chars < 60) {
          text::append_utf8(title, text::next_code_point(line, i));
          ++chars;
        }
        if (i < line.size()) title += "…";
        return title;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return "";
  }
  return "api 会话";
}

void record_session(db::Db& db, std::string_view session_id, std::string_view workspace,
                    const std::vector<Json>& turn_messages) {
  const std::string title = session_title(turn_messages);
  auto path = api_history_path(session_id);
  const std::string file = path ? path->string() : std::string();
  // One clock value, never negative, fills all three time columns. On a later turn the row keeps
  // its created_at, workspace_path and preview, while title and message_count follow the list
  // handed in.
  const std::int64_t now = std::max<std::int64_t>(0, util::now_ms());
  auto writer = db.writer();
  (void)writer->execute(
      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, "
      "preview, created_at, updated_at, message_count) VALUES('api', ?1, ?2, ?3, 0, ?4, ?5, '', ?4, ?4, ?6) "
      "ON CONFLICT(engine, session_id) DO UPDATE SET file_path=?3, file_mtime_ms=?4, title=?5, "
      "updated_at=?4, "
      "message_count=?6",
      std::string(session_id), std::string(workspace), file, now, title,
      static_cast<std::int64_t>(turn_messages.size()));
}

}  // namespace quilm::engine::openai_api
