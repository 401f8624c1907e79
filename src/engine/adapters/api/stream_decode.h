// Decoding the gateway's streamed chat-completions answer: body bytes into "data:" lines, each
// line into a chunk, and the tool-call fragments of all chunks into finished tool calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace quilm::engine::openai_api {

struct ToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::string name;
  std::string arguments;
};

struct StreamChunk {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<Json> usage;
  std::vector<ToolCallDelta> tool_calls;
};

struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};

struct FinishedToolCall {
  std::string id;
  std::string name;
  Json arguments;
};

StreamChunk parse_stream_chunk(const Json& chunk);
// Names and arguments arrive in pieces and are concatenated in arrival order; the first id wins.
void merge_tool_call_delta(ToolCallAccumulator& acc, const ToolCallDelta& delta);
// Adds the delta to the accumulator at its index, growing the list with empty ones as needed.
void accumulate(std::vector<ToolCallAccumulator>& accs, const ToolCallDelta& delta);
// None for a call without a name; "call-fallback-<position>" for one without an id; arguments
// that are not JSON become {"_raw": text}.
std::optional<FinishedToolCall> finish_tool_call(const ToolCallAccumulator& acc, std::size_t position);
std::vector<FinishedToolCall> finish_tool_calls(const std::vector<ToolCallAccumulator>& accs);

// What one "data:" line of the stream says.
struct InStreamError {
  std::string message;
};
struct DecodedChunk {
  Json raw;  // the whole chunk (the gateway reports the effort in it)
  StreamChunk chunk;
};
using StreamItem = std::variant<DecodedChunk, InStreamError>;

// Splits body pieces into lines; only complete lines come out, a partial last line is dropped
// when the body ends.
class SseDecoder {
 public:
  // Appends a piece of the body and hands back the items of the lines it completed.
  std::vector<StreamItem> feed(std::string_view piece);

 private:
  std::string buffer_;
};

// One line (without its line feed) as an item; none for lines that carry nothing.
std::optional<StreamItem> decode_line(std::string_view line);

}  // namespace quilm::engine::openai_api
