/*
 * Finds the reply with a given id in an HTTP-style body that is either one JSON object or an event
 * stream with "data:" lines. find_reply searches a complete body, while ReplyScanner does the same
 * on chunks as they arrive: feed appends each chunk, track_object watches for the end of a leading
 * object, and scan_lines tries the finished lines. Both end in the same id check, so messages with
 * other ids are passed over. Once a reply is found, later calls to feed or finish change nothing.
 */
#include "core/mcp_wire.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace quilm::mcp_wire {

bool id_matches(const Json& message, std::int64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return false;
  // Unsigned values are compared as unsigned, since one above the signed range would not survive
  // conversion. The sign test stops an id of -1 from matching 18446744073709551615.
  if (it->is_number_unsigned()) return id >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  return it->get<std::int64_t>() == id;
}

namespace {

std::optional<Json> matching(std::string_view text, std::int64_t id) {
  auto parsed = json::parse(text);
  if (parsed && id_matches(*parsed, id)) return std::move(*parsed);
  return std::nullopt;
}

// One line of an event stream: the message of a "data:" line with that id.
std::optional<Json> data_line(std::string_view line, std::int64_t id) {
  line = text::trim(line);
  if (!line.starts_with("data:")) return std::nullopt;
  line = text::trim(line.substr(5));
  if (line.empty()) return std::nullopt;
  return matching(line, id);
}

}  // namespace

std::optional<Json> find_reply(std::string_view body, std::int64_t id) {
  std::string_view whole = text::trim(body);
  // If the whole text does not parse or has another id, the search falls through to the lines.
  if (!whole.empty() && whole.front() == '{')
    if (auto j = matching(whole, id)) return j;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line =
        body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (auto j = data_line(line, id)) return j;
  }
  return std::nullopt;
}

void ReplyScanner::track_object(std::string_view chunk) {
  // The chunk is already at the end of body_, so this turns a chunk index into a body position:
  // with 10 bytes in body_ and a chunk of 4 it is 6, and a brace closing at i = 1 ends an object
  // text of 8 bytes.
  const std::size_t chunk_start = body_.size() - chunk.size();
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (shape_ == Shape::unknown) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      shape_ = c == '{' ? Shape::object : Shape::other;
      if (shape_ == Shape::other) return;
    }
    if (shape_ != Shape::object || object_checked_) return;
    // Brackets inside strings must not change the depth. The string and escape flags are members
    // because a chunk may end in the middle of a string or right after a backslash.
    if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
      continue;
    }
    if (c == '"')
      in_string_ = true;
    else if (c == '{' || c == '[')
      ++depth_;
    else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        // The outermost object is complete and is taken as it is, without waiting for whatever
        // may follow it on a stream that stays open.
        object_checked_ = true;
        if (auto j = matching(text::trim(std::string_view(body_).substr(0, chunk_start + i + 1)), id_))
          reply_ = std::move(j);
        return;
      }
    }
  }
}

void ReplyScanner::scan_lines(bool at_end) {
  while (!reply_ && line_start_ < body_.size()) {
    std::size_t nl = body_.find('\n', line_start_);
    // An unfinished line waits for its next chunk; only finish() takes it as it is.
    if (nl == std::string::npos && !at_end) return;
    std::size_t end = nl == std::string::npos ? body_.size() : nl;
    if (auto j = data_line(std::string_view(body_).substr(line_start_, end - line_start_), id_))
      reply_ = std::move(j);
    line_start_ = nl == std::string::npos ? body_.size() : nl + 1;
  }
  // An event stream keeps only its unfinished line: a long-lived stream must not pile up.
  if (shape_ == Shape::other && line_start_ > 0) {
    // A body that began as an object is kept whole, because track_object cuts the object text from
    // its start.
    body_.erase(0, line_start_);
    line_start_ = 0;
  }
}

bool ReplyScanner::feed(std::string_view chunk) {
  if (reply_) return true;
  body_.append(chunk);
  track_object(chunk);
  if (!reply_) scan_lines(false);
  return reply_.has_value();
}

bool ReplyScanner::finish() {
  if (reply_) return true;
  scan_lines(true);
  return reply_.has_value();
}

}  // namespace quilm::mcp_wire
