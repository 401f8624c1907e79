// The api engine's stream decoder on arbitrary body bytes: nothing may crash, read out of bounds or
// overflow, and the items must not depend on where the transport cut the body into pieces.
//
// The first input byte chooses the cuts; the rest is the body. The body is fed whole, in the chosen
// pieces and byte by byte, and each time the items (chunks and in-stream errors, in order) must be
// the same as decode_line gives for every complete line. The tool-call fragments of the chunks are
// accumulated and finished as the turn loop does: the list stays bounded, and every finished call
// has a name, an id and a JSON value as its arguments ({"_raw": text} for unparsable ones).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "engine/adapters/api/stream_decode.h"

namespace {

using namespace quilm::engine::openai_api;

[[noreturn]] void die(const char* what, std::string_view body) {
  std::fprintf(stderr, "%s\nbody (%zu bytes)\n", what, body.size());
  std::abort();
}

// One line per item, comparable across feeds.
std::string describe(const std::vector<StreamItem>& items) {
  std::string out;
  for (const StreamItem& item : items) {
    if (const auto* e = std::get_if<InStreamError>(&item)) {
      out += "error " + e->message + "\n";
      continue;
    }
    const auto& d = std::get<DecodedChunk>(item);
    out += "chunk " + quilm::json::dump(d.raw) + "\n";
  }
  return out;
}

std::vector<StreamItem> feed_in_pieces(std::string_view body, std::size_t step) {
  SseDecoder decoder;
  std::vector<StreamItem> items;
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto got = decoder.feed(body.substr(at, step));
    for (auto& i : got) items.push_back(std::move(i));
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  SseDecoder whole;
  const std::vector<StreamItem> items = whole.feed(body);
  const std::string expected = describe(items);
  if (describe(feed_in_pieces(body, step)) != expected)
    die("pieces gave other items than the whole body", body);
  if (body.size() <= 512 && describe(feed_in_pieces(body, 1)) != expected)
    die("single bytes gave other items than the whole body", body);

  // The same items, line by line: only lines ended by a line feed count, each read as UTF-8 with
  // invalid bytes replaced.
  std::vector<StreamItem> by_line;
  std::size_t start = 0;
  for (std::size_t nl; (nl = body.find('\n', start)) != std::string_view::npos; start = nl + 1)
    if (auto item = decode_line(quilm::text::from_utf8_lossy(body.substr(start, nl - start))))
      by_line.push_back(std::move(*item));
  if (describe(by_line) != expected) die("decode_line disagrees with the decoder", body);

  std::vector<ToolCallAccumulator> accs;
  for (const StreamItem& item : items)
    if (const auto* d = std::get_if<DecodedChunk>(&item)) {
      for (const ToolCallDelta& t : d->chunk.tool_calls) accumulate(accs, t);
      if (accs.size() > 1024) die("more accumulated calls than the decoder allows", body);
    }
  for (const FinishedToolCall& call : finish_tool_calls(accs)) {
    if (call.name.empty()) die("a finished call without a name", body);
    if (call.id.empty()) die("a finished call without an id", body);
    if (call.arguments.is_discarded()) die("arguments that are no JSON value", body);
  }
  return 0;
}
