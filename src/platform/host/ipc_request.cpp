#include "platform/host/ipc_request.h"

#include "core/json.h"

namespace quilm::host {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that opens at `at` (just past its closing quote), or npos.
size_t string_end(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// The end of the JSON value that starts at `at`, found by its brackets and strings alone: a
// number or word is not read, so one the parser refuses (1e400) still has an end.
size_t value_end(std::string_view s, size_t at) {
  size_t depth = 0;
  for (size_t i = at; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      ++depth, ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth, ++i;
    } else if (c == ',' && depth == 0) {
      return i;
    } else {
      ++i;
    }
    if (depth == 0 && i < s.size() && (s[i] == ',' || s[i] == '}' || s[i] == ']' || is_space(s[i]))) return i;
  }
  return depth == 0 ? s.size() : std::string_view::npos;
}

// The top-level "id" of a line the parser refused for another member, when that id itself reads:
// the caller then learns which of its requests failed.
Json readable_id(std::string_view s) {
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  skip();
  if (i >= s.size() || s[i] != '{') return nullptr;
  ++i;
  for (;;) {
    skip();
    if (i >= s.size() || s[i] != '"') return nullptr;
    const size_t key_end = string_end(s, i);
    if (key_end == std::string_view::npos) return nullptr;
    auto key = json::parse(s.substr(i, key_end - i));
    i = key_end;
    skip();
    if (i >= s.size() || s[i] != ':') return nullptr;
    ++i;
    skip();
    const size_t start = i;
    const size_t end = value_end(s, i);
    if (end == std::string_view::npos) return nullptr;
    if (key && key->is_string() && *key == "id") {
      auto id = json::parse(s.substr(start, end - start));
      return id ? std::move(*id) : Json(nullptr);
    }
    i = end;
    skip();
    if (i >= s.size() || s[i] != ',') return nullptr;
    ++i;
  }
}

}  // namespace

std::expected<Request, RequestError> read_request(std::string_view line) {
  auto parsed = json::parse_detailed(line);
  if (!parsed) {
    if (parsed.error().too_deep)
      return std::unexpected(RequestError{nullptr, "invalid request: the request nests deeper than " +
                                                       std::to_string(json::kMaxDepth) + " levels"});
    return std::unexpected(
        RequestError{readable_id(line), "invalid request: expected one JSON object per line"});
  }
  Json& msg = *parsed;
  if (!msg.is_object())
    return std::unexpected(RequestError{nullptr, "invalid request: expected one JSON object per line"});
  Request r;
  if (auto id = msg.find("id"); id != msg.end()) r.id = std::move(*id);
  auto cmd = msg.find("cmd");
  auto host_name = msg.find("host");
  if (cmd != msg.end() && cmd->is_string()) {
    r.cmd = cmd->get<std::string>();
    if (auto w = msg.find("window"); w != msg.end() && w->is_string()) r.window = w->get<std::string>();
  } else if (host_name != msg.end() && host_name->is_string()) {
    r.host = host_name->get<std::string>();
  } else {
    return std::unexpected(RequestError{std::move(r.id), "invalid request: missing \"cmd\""});
  }
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) r.args = std::move(*a);
  return r;
}

}  // namespace quilm::host
