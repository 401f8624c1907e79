// The pieces of an OpenCode run that need no server: request bodies, the reading of OpenCode's
// records (configuration limits, usage, errors, tool parts, questions), the answer body of a
// question, and the framing of the server's event stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/images.h"
#include "engine/run_events.h"

namespace quilm::engine::opencode_session {

// The first `n` characters (code points) of a text.
std::string first_chars(std::string_view text, std::size_t n);

// A loopback port that was free a moment ago (bound on 127.0.0.1:0 and released again; nothing
// holds it in between). "no free port for opencode serve: <system error>".
Result<std::uint16_t> free_port();

// Model context limits by "<provider key>/<model key>", from the body of GET "/config": every
// model whose "/limit/context" is a non-negative integer.
using ContextWindows = std::map<std::string, std::uint64_t, std::less<>>;
ContextWindows context_windows(const Json& config);

// The usage with "model_context_window" from the limits of the message's "providerID" and
// "modelID", unless it has one already or the limits do not know the model.
Json fill_context_window(Json usage, const Json& info, const ContextWindows& windows);

// The first non-blank text (trimmed) of "/error/data/message", "/error/message", "/data/message",
// then "error" itself.
std::optional<std::string> error_text(const Json& record);

// The reply to every permission request of the run: "always" for "bypass", else "once".
std::string permission_reply(const std::optional<std::string>& permission);

// One OpenCode question as the user sees it: {"question", "header" ("提问" when missing),
// "multiSelect", "options" ([] when missing)}.
Json parse_question(const Json& question);
// The request's "questions", each through parse_question; empty when it is not a list.
Json parse_questions(const Json& request);

// The answers list of a question request: per question of the request, in order, the answers
// under its question text (a list keeps its texts, a text becomes a list of one, anything else an
// empty list). None when the answers are not an object or the request has no question list.
std::optional<Json> answer_question(const Json& request, const Json& answers);

// A tool part ("type": "tool") onto the timeline: a started tool entry while "pending" or
// "running", a finished one on "completed" or "error" (whose result is {"text": error or "tool
// error", "isError": true}); nothing for other states.
void map_tool_part(const RunContext& ctx, reader::StreamState& state, const Json& part);

// A "question.asked" request: shows the question (request id from "id", no tool-use id) and, while
// the run is registered, parks it for the answer as {"opencode": {"origin", "directory",
// "requestId", "request"}}. Nothing without an id or without questions.
void park_question(const RunContext& ctx, reader::StreamState& state, const Json& request,
                   const std::string& origin, const std::string& directory);

// The body of a session creation: {"title": the first 40 characters of the trimmed prompt}, or
// {} for a blank prompt.
Json session_create_body(std::string_view prompt);

// The body of a prompt: "parts" (the text, then one data-URL file part per image), "model" when
// the model has a "/" (split at the first one), "agent": "plan" for plan runs, "variant" for a
// non-blank effort.
Json prompt_body(const std::string& prompt, const std::vector<images::ImageAttachment>& images,
                 const std::optional<std::string>& model, const std::optional<std::string>& permission,
                 const std::optional<std::string>& effort);

// Cuts the server's event stream into events: blocks end at a blank line; within a block each
// "data:" line is a JSON event, passed on only when its "/properties/sessionID" is the session's.
// Bytes are kept until a block is complete, so a character split between two reads stays whole.
class EventFramer {
 public:
  // Bytes of one block beyond which the stream counts as broken.
  static constexpr std::size_t kMaxBlockBytes = 32u << 20;

  explicit EventFramer(std::string session_id) : session_id_(std::move(session_id)) {}
  // The events of the blocks completed by `bytes`; an error once a block grows past the limit.
  Result<std::vector<Json>> feed(std::string_view bytes);

 private:
  void take_block(std::string_view block, std::vector<Json>& out) const;
  std::string session_id_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

}  // namespace quilm::engine::opencode_session
