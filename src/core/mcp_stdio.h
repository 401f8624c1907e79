// The standard-streams side of an MCP server: line framing, message classification, a bounded line
// reader, the queue between reader and session, and the session loop (opening handshake, serving,
// bounded drain after the end of input) behind a small handler interface. The computer-use server
// and the memory server both run on it, so they agree on every protocol detail that is not theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace quilm::mcp_stdio {

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

inline constexpr std::string_view kPreferredRevision = "2025-11-25";
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

// Requests still waiting when input has been closed this long are not started any more.
inline constexpr std::chrono::seconds kDrainLimit{5};
// The line cap of the servers and the probe; callers that relay bigger messages pass their own.
inline constexpr size_t kDefaultMaxLineBytes = 16u << 20;

struct Incoming {
  enum class Kind { request, notification, response, invalid };
  Kind kind = Kind::invalid;
  Json id;  // the request's id; for an invalid message, its id when usable, else null
  std::string method;
  Json params = Json::object();
  std::string rendering;  // the message as received (compact, shortened), for opening errors
};

// One line as received (CR, BOM and empty lines already dealt with). Nothing when the line is to
// be skipped without an answer: not JSON, or malformed with a method outside the MCP names.
std::optional<Incoming> classify(std::string_view line);

// Strips the CR before the line feed and a leading byte-order mark; empty lines give nothing.
std::optional<std::string_view> frame_line(std::string_view raw);

// Messages read ahead of the session, in arrival order. The reader may run ahead while a tool
// works; what it has read is only used to see cancellations early.
class MessageQueue {
 public:
  void push(Incoming m);
  void close(std::chrono::steady_clock::time_point at);
  // The next message; nothing once the input has ended and everything was taken.
  std::optional<Incoming> pop();
  std::optional<std::chrono::steady_clock::time_point> closed_at();
  // A "notifications/cancelled" for this request id has arrived and is still waiting.
  bool cancel_waiting(const Json& id);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Incoming> items_;
  std::optional<std::chrono::steady_clock::time_point> closed_;
};

class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // One message and its line feed.
  virtual Result<void> write_line(std::string_view line) = 0;
};

// Writes each line to standard output, whole.
class StdoutLines final : public LineOutput {
 public:
  Result<void> write_line(std::string_view line) override;
};

// What a server adds to the session: its answers. Each answer is {"result": …} or
// {"error": {"code", "message"[, "data"]}}; `params` is the params object (empty when absent).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Json initialize(const Json& params) = 0;
  virtual Json request(std::string_view method, const Json& params) = 0;
  virtual void notification(std::string_view /*method*/, const Json& /*params*/) {}
};

// Runs one session. `post_session` is told true once the session has started and false when it
// has ended. Errors are "MCP initialize: …" or "MCP serve: …".
Result<void> run_session(MessageQueue& in, LineOutput& out, Handler& handler, const Clock& clock,
                         const std::function<void(bool)>& post_session = {});

// Reads fd until end of input or a read error, framing and classifying each line. A line longer
// than `max_line_bytes` is dropped unread.
void read_messages(int fd, MessageQueue& queue, const Clock& clock,
                   size_t max_line_bytes = kDefaultMaxLineBytes);

// ---- helpers for handlers ----

// The "error" member of a JSON-RPC response wrapped like a handler's answers.
Json error_answer(int code, std::string message);
Json result_answer(Json result);

// The metadata keys a request lacks (or carries malformed), protocol version first, joined by
// ", "; empty when both are there.
std::string missing_meta_keys(const Json& params);

// The revision to answer for a client's requested one: itself when it is a handshake revision,
// else the preferred revision.
std::string negotiate(const Json& requested);
bool known_revision(const Json& v);
Json known_revisions();

// The per-request metadata rules every server shares: a declared revision must be known, and the
// metadata-only revisions (and server/discover) need both keys. An answer when the request is
// refused (or, for such a ping, not served), nothing when it may go on.
std::optional<Json> meta_refusal(std::string_view method, const Json& params);

// Answers of the methods a tools-only server does not serve itself: empty lists for the listings
// and completion, method-not-found (its message the method) for everything else.
Json default_answer(std::string_view method);

}  // namespace quilm::mcp_stdio
