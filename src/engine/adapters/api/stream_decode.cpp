/*
 * Turns the bytes of a server-sent event stream into text, reasoning, usage and tool calls.
 * SseDecoder::feed collects bytes and passes each full line to decode_line, which yields a chunk,
 * an in-stream error or nothing. Tool calls arrive in fragments: accumulate must see them in order
 * of arrival, and finish_tool_calls belongs after the last one, since arguments are parsed only
 * there.
 */
#include "engine/adapters/api/stream_decode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace quilm::engine::openai_api {

namespace {

// "#" stands for the first element of an array, so {"choices", "#", "delta"} reads
// choices[0].delta. A wrong type or missing key gives null; the result points into v and must not
// outlive it.
const Json* at_pointer(const Json& v, std::initializer_list<const char*> path) {
  const Json* cur = &v;
  for (const char* key : path) {
    if (key[0] == '#') {
      if (!cur->is_array() || cur->empty()) return nullptr;
      cur = &(*cur)[0];
      continue;
    }
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

StreamChunk parse_stream_chunk(const Json& chunk) {
  StreamChunk out;
  out.content = text_of(at_pointer(chunk, {"choices", "#", "delta", "content"}));
  out.reasoning = text_of(at_pointer(chunk, {"choices", "#", "delta", "reasoning_content"}));
  if (chunk.is_object()) {
    if (auto it = chunk.find("usage"); it != chunk.end() && !it->is_null()) out.usage = *it;
  }
  const Json* calls = at_pointer(chunk, {"choices", "#", "delta", "tool_calls"});
  if (calls && calls->is_array()) {
    for (const Json& c : *calls) {
      ToolCallDelta d;
      if (c.is_object()) {
        // A missing, negative or non-numeric index leaves the delta's default in place.
        if (auto it = c.find("index"); it != c.end() && it->is_number_unsigned())
          d.index = it->get<std::uint64_t>();
        d.id = text_of(at_pointer(c, {"id"}));
        d.name = text_of(at_pointer(c, {"function", "name"})).value_or("");
        d.arguments = text_of(at_pointer(c, {"function", "arguments"})).value_or("");
      }
      out.tool_calls.push_back(std::move(d));
    }
  }
  return out;
}

// The first id wins, while name and arguments grow by joining: {"a" and then :1} make {"a":1}.
void merge_tool_call_delta(ToolCallAccumulator& acc, const ToolCallDelta& delta) {
  if (delta.id && acc.id.empty()) acc.id = *delta.id;
  acc.name += delta.name;
  acc.arguments += delta.arguments;
}

void accumulate(std::vector<ToolCallAccumulator>& accs, const ToolCallDelta& delta) {
  // A gateway could name any index; a call list this long is not a real answer.
  constexpr std::uint64_t kMaxCalls = 1024;
  if (delta.index >= kMaxCalls) return;
  // Index 2 arriving first makes three entries; those never filled have no name and are dropped by
  // finish_tool_call.
  if (accs.size() <= delta.index) accs.resize(static_cast<std::size_t>(delta.index) + 1);
  merge_tool_call_delta(accs[static_cast<std::size_t>(delta.index)], delta);
}

std::optional<FinishedToolCall> finish_tool_call(const ToolCallAccumulator& acc, std::size_t position) {
  std::string name(text::trim(acc.name));
  if (name.empty()) return std::nullopt;
  FinishedToolCall out;
  out.name = std::move(name);
  // The position counts unfilled entries too, so fallback ids within one list differ: the third
  // entry gets call-fallback-2.
  out.id = acc.id.empty() ? fmt::format("call-fallback-{}", position) : acc.id;
  if (text::trim(acc.arguments).empty()) {
    out.arguments = Json::object();
  } else if (auto parsed = json::parse(acc.arguments)) {
    out.arguments = std::move(*parsed);
  } else {
    out.arguments = Json::object();
    // Text that does not parse is kept whole under _raw instead of being lost.
    out.arguments["_raw"] = acc.arguments;
  }
  return out;
}

std::vector<FinishedToolCall> finish_tool_calls(const std::vector<ToolCallAccumulator>& accs) {
  std::vector<FinishedToolCall> out;
  for (std::size_t i = 0; i < accs.size(); ++i)
    if (auto call = finish_tool_call(accs[i], i)) out.push_back(std::move(*call));
  return out;
}

std::optional<StreamItem> decode_line(std::string_view raw) {
  std::string_view line = text::trim(raw);
  if (!line.starts_with("data:")) return std::nullopt;
  std::string_view payload = text::trim(line.substr(5));
  if (payload == "[DONE]") return std::nullopt;
  auto parsed = json::parse(payload);
  if (!parsed) return std::nullopt;
  // Tested before choices, because an error payload without choices would otherwise be skipped
  // silently.
  if (const Json* msg = at_pointer(*parsed, {"error", "message"}); msg && msg->is_string())
    return StreamItem(InStreamError{msg->get<std::string>()});
  if (!parsed->is_object() || !parsed->contains("choices")) return std::nullopt;
  DecodedChunk d;
  d.chunk = parse_stream_chunk(*parsed);
  // Moved only after parse_stream_chunk has read from it.
  d.raw = std::move(*parsed);
  return StreamItem(std::move(d));
}

std::vector<StreamItem> SseDecoder::feed(std::string_view piece) {
  buffer_.append(piece);
  std::vector<StreamItem> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = buffer_.find('\n', start);
    if (nl == std::string::npos) break;
    // Decoded by the full line, so a character split between two pieces is whole again before
    // invalid UTF-8 is replaced.
    const std::string line = text::from_utf8_lossy(std::string_view(buffer_).substr(start, nl - start));
    if (auto item = decode_line(line)) out.push_back(std::move(*item));
    start = nl + 1;
  }
  // Keeps the unfinished last line for the next call; without a newline it is never decoded.
  buffer_.erase(0, start);
  return out;
}

}  // namespace quilm::engine::openai_api
