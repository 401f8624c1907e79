// One MCP session over line-delimited JSON-RPC: classifying incoming lines, the opening rules,
// serving until the end of input (with a bounded drain), and the program frame around it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "computer_use/server.h"
#include "core/result.h"

namespace quilm::computer_use {

// Requests still waiting when input has been closed this long are not started any more.
inline constexpr std::chrono::seconds kDrainLimit{5};
// Lines longer than this are dropped unread.
inline constexpr size_t kMaxLineBytes = 16u << 20;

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

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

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

// Runs one session. `post_session` is told true once the session has started and false when it
// has ended. Errors are the texts after "MCP server exited: ".
Result<void> run_session(MessageQueue& in, LineOutput& out, ComputerUseServer& server, Clock& clock,
                         const std::function<void(bool)>& post_session);

// Reads fd until end of input or a read error, framing and classifying each line.
void read_messages(int fd, MessageQueue& queue, Clock& clock);

}  // namespace quilm::computer_use

namespace quilm::computer_use_server {

// The program: one session on the standard streams, the X11 desktop and the overlay client.
// 0 after a session; 1 after "[computer-use] MCP server exited: …" on standard error.
int main();

// The whole session; the error text follows "MCP server exited: ".
Result<void> run();

}  // namespace quilm::computer_use_server
