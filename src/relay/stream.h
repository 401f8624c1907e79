// What one agent connection shares with its stream tasks: the outgoing queue and its messages, the
// collected HTTP requests and the items of a socket stream's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/task.h"
#include "relay/client_frame.h"

namespace quilm::relay {

template <class T>
class Sender;
template <class T>
class Receiver;

// A message for the agent connection: a serialised ClientFrame (a text message) or a ping.
struct OutgoingMessage {
  struct Ping {};
  std::variant<std::string, Ping> message;
  // What the message holds, for the queue's bound in bytes.
  std::size_t bytes() const {
    const auto* text = std::get_if<std::string>(&message);
    return text ? text->size() : 0;
  }
};

// An HTTP stream whose request is still arriving.
struct PendingRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One phone message for a local WebSocket.
struct SocketItem {
  std::string bytes;
  bool text = true;
};

// The agent connection's outgoing queue, in messages, and in the bytes of the messages it holds
// (256 data frames of whole body pieces would be some 45 MB).
inline constexpr std::size_t kOutgoingQueue = 256;
inline constexpr std::size_t kOutgoingQueueBytes = 32u << 20;
// A response body is read and sent in pieces of at most this many bytes: every frame costs the
// worker a message, a parse and a decode, so large pieces carry a body faster.
inline constexpr std::size_t kBodyPiece = 128u << 10;

// What one session holds for the phone's streams. The service sends a request's whole body in
// agent messages, and phones that are not paired can make it send them, so every store has a
// bound. Tests pass small ones to reach them without sending hundreds of megabytes.
struct RelayLimits {
  std::size_t agent_message = 96u << 20;     // a larger agent message fails the read: the session ends
  std::size_t pending_body = 64u << 20;      // one request's body before its end frame
  std::size_t session_pending = 256u << 20;  // the bodies of all of a session's pending requests
  std::size_t socket_items = 256;            // a socket stream's queue is full at this many items
  std::size_t socket_bytes = 64u << 20;      // ... or at this many bytes
  std::size_t local_message = 64u << 20;     // a larger message from the local socket ends the stream
  bool operator==(const RelayLimits&) const = default;
};

enum class Push;

// Puts a ping on the outgoing queue without waiting.
Push queue_ping(const Sender<OutgoingMessage>& out);

// Puts the frame on the outgoing queue, waiting for room; false when the queue is closed.
runtime::Task<bool> send_client_frame(const Sender<OutgoingMessage>& out, ClientFrame frame);

// The same for an error frame with `message`, and for a close frame.
runtime::Task<bool> send_error(const Sender<OutgoingMessage>& out, std::uint64_t id,
                               std::string_view message);
runtime::Task<bool> send_close(const Sender<OutgoingMessage>& out, std::uint64_t id);

// The HTTP stream task: replays the request on 127.0.0.1:`port` and streams the answer back.
runtime::Task<void> tunnel_http_stream(std::uint64_t id, PendingRequest request, std::uint16_t port,
                                       Sender<OutgoingMessage> out);

// The socket stream task: bridges the phone's WebSocket to one on 127.0.0.1:`port`; a local
// message larger than `local_message_max` ends it.
runtime::Task<void> tunnel_socket_stream(std::uint64_t id, std::string path,
                                         std::map<std::string, std::string> headers, std::uint16_t port,
                                         Sender<OutgoingMessage> out, Receiver<SocketItem> items,
                                         std::size_t local_message_max = RelayLimits{}.local_message);

// Header rules of the tunnel, shared with its tests.
bool is_dropped_header(std::string_view lower_name);
bool is_method_token(std::string_view text);
bool is_header_value(std::string_view value);  // no control byte other than tab
bool is_visible_path(std::string_view path);   // "/" then visible ASCII only

}  // namespace quilm::relay
